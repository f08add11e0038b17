/*
 * Writes StoreUsage and PruneReport as compact JSON objects; each key list and value list are
 * given in the same order, so every key pairs with the value in its position.
 */
#include "kovra/json_fields.hpp"
#include "kovra/store.hpp"

namespace kovra::store {

std::string StoreUsage::serialize() const {
  return json::compact_object(
      {"chunks", "chunk_bytes", "manifests", "manifest_bytes", "temporaries", "temporary_bytes"}, chunks, chunk_bytes,
      manifests, manifest_bytes, temporaries, temporary_bytes);
}

std::string PruneReport::serialize() const {
  return json::compact_object({"manifests_removed", "chunks_removed", "bytes_freed", "bytes_kept",
                               "temporaries_removed", "temporary_bytes_freed"},
                              manifests_removed, chunks_removed, bytes_freed, bytes_kept, temporaries_removed,
                              temporary_bytes_freed);
}

}  // namespace kovra::store
