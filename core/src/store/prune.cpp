#include <algorithm>
#include <unordered_set>

#include "entries.hpp"

namespace kovra::store {
namespace {

using detail::ChunkEntry;
using detail::ManifestEntry;

void sort_newest_first(std::vector<ManifestEntry>& manifests) {
  std::stable_sort(manifests.begin(), manifests.end(),
                   [](const ManifestEntry& a, const ManifestEntry& b) { return a.info.modified > b.info.modified; });
}

// Every chunk a kept manifest references. A damaged one (its bytes do not
// hash to its name, or do not decode) protects nothing; it stays, being
// kept, but its chunks go unless another keeps them. Any other failure to
// read one (too many open files, a permission or I/O error) says nothing
// about the manifest, so it ends the prune before anything is deleted.
Result<std::unordered_set<ChunkHash>> live_chunks(fs::FileSystem& fs, std::span<const ManifestEntry> kept) {
  std::unordered_set<ChunkHash> live;
  for (const ManifestEntry& entry : kept) {
    auto bytes = detail::read_manifest_bytes(fs, entry.path, entry.info.id);
    if (!bytes) return fail(std::move(bytes).error());
    if (ChunkHash::of(*bytes) != entry.info.id) continue;
    auto manifest = manifest::Manifest::from_bytes(*bytes);
    if (!manifest) continue;
    for (const auto& file : manifest->files)
      for (const auto& chunk : file.chunks) live.insert(chunk.hash);
  }
  return live;
}

// Manifests go before any chunk, so a failure part way leaves every kept
// manifest that could be read complete.
Status sweep(fs::FileSystem& fs, std::span<const ManifestEntry> removed, std::span<const ChunkEntry* const> garbage) {
  for (const ManifestEntry& entry : removed) KOVRA_TRY(fs.remove_file(entry.path));
  for (const ChunkEntry* chunk : garbage) KOVRA_TRY(fs.remove_file(chunk->path));
  return {};
}

}  // namespace

Result<PruneReport> LocalStore::prune(std::uint64_t keep, bool dry_run) const {
  auto manifests = detail::list_manifests(file_system(), root);
  if (!manifests) return fail(manifests.error());
  sort_newest_first(*manifests);
  std::size_t kept_count = static_cast<std::size_t>(std::min<std::uint64_t>(keep, manifests->size()));
  std::span<const ManifestEntry> kept(manifests->data(), kept_count);
  std::span<const ManifestEntry> removed(manifests->data() + kept_count, manifests->size() - kept_count);

  auto live = live_chunks(file_system(), kept);
  if (!live) return fail(std::move(live).error());
  auto chunks = detail::list_chunks(file_system(), root);
  if (!chunks) return fail(chunks.error());

  PruneReport report;
  std::vector<const ChunkEntry*> garbage;
  for (const ChunkEntry& chunk : *chunks) {
    if (live->contains(chunk.info.hash)) {
      report.bytes_kept += chunk.info.size;
    } else {
      report.bytes_freed += chunk.info.size;
      garbage.push_back(&chunk);
    }
  }
  report.manifests_removed = removed.size();
  report.chunks_removed = garbage.size();
  if (!dry_run) KOVRA_TRY(sweep(file_system(), removed, garbage));
  return report;
}

}  // namespace kovra::store
