#include "entries.hpp"

namespace kovra::store {

Result<StoreUsage> LocalStore::usage() const {
  auto chunks = detail::list_chunks(file_system(), root);
  if (!chunks) return fail(chunks.error());
  auto manifests = detail::list_manifests(file_system(), root);
  if (!manifests) return fail(manifests.error());

  StoreUsage usage;
  for (const auto& manifest : *manifests) {
    auto info = file_system().stat(manifest.path);
    if (!info) return fail(info.error());
    usage.manifest_bytes += info->size;
  }
  usage.chunks = chunks->size();
  for (const auto& chunk : *chunks) usage.chunk_bytes += chunk.info.size;
  usage.manifests = manifests->size();
  return usage;
}

}  // namespace kovra::store
