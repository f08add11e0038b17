#include "entries.hpp"

namespace kovra::store {

// Sums as it walks: no list of the chunks is made, so the walk's memory
// does not grow with the store.
Result<StoreUsage> LocalStore::usage() const {
  StoreUsage usage;
  KOVRA_TRY(detail::walk_chunks(file_system(), root, [&](const ChunkInfo& chunk, const Path&) -> Status {
    ++usage.chunks;
    usage.chunk_bytes += chunk.size;
    return {};
  }));
  auto manifests = detail::list_manifests(file_system(), root);
  if (!manifests) return fail(manifests.error());
  for (const auto& manifest : *manifests) {
    auto info = file_system().stat(manifest.path);
    if (!info) return fail(info.error());
    usage.manifest_bytes += info->size;
  }
  usage.manifests = manifests->size();
  auto temporaries = detail::temporaries_held(file_system(), root);
  if (!temporaries) return fail(temporaries.error());
  usage.temporaries = temporaries->files;
  usage.temporary_bytes = temporaries->bytes;
  return usage;
}

}  // namespace kovra::store
