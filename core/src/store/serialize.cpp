#include "kovra/json.hpp"
#include "kovra/store.hpp"

namespace kovra::store {

std::string StoreUsage::serialize() const {
  json::Writer out;
  out.begin_object()
      .key("chunks").u64(chunks)
      .key("chunk_bytes").u64(chunk_bytes)
      .key("manifests").u64(manifests)
      .key("manifest_bytes").u64(manifest_bytes)
      .end_object();
  return out.take();
}

std::string PruneReport::serialize() const {
  json::Writer out;
  out.begin_object()
      .key("manifests_removed").u64(manifests_removed)
      .key("chunks_removed").u64(chunks_removed)
      .key("bytes_freed").u64(bytes_freed)
      .key("bytes_kept").u64(bytes_kept)
      .end_object();
  return out.take();
}

}  // namespace kovra::store
