#include <algorithm>
#include <unordered_set>

#include "entries.hpp"

namespace kovra::store {
namespace {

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

}  // namespace

// The chunks are weighed and swept as the walk meets them, one fan-out
// folder at a time, so that clearing a large store holds no list of it.
// Manifests go before any chunk, so a failure part way never leaves a kept
// manifest that could be read without its chunks; a failure to list the
// manifests or the objects folder deletes nothing.
Result<PruneReport> LocalStore::prune(std::uint64_t keep, bool dry_run) const {
  fs::FileSystem& fs = file_system();
  auto manifests = detail::list_manifests(fs, root);
  if (!manifests) return fail(manifests.error());
  sort_newest_first(*manifests);
  std::size_t kept_count = static_cast<std::size_t>(std::min<std::uint64_t>(keep, manifests->size()));
  std::span<const ManifestEntry> kept(manifests->data(), kept_count);
  std::span<const ManifestEntry> removed(manifests->data() + kept_count, manifests->size() - kept_count);

  auto live = live_chunks(fs, kept);
  if (!live) return fail(std::move(live).error());
  auto folders = detail::fan_out_folders(fs, root);
  if (!folders) return fail(folders.error());

  PruneReport report;
  report.manifests_removed = removed.size();
  if (!dry_run)
    for (const ManifestEntry& entry : removed) KOVRA_TRY(fs.remove_file(entry.path));
  auto sweep = [&](const ChunkInfo& chunk, const Path& path) -> Status {
    if (live->contains(chunk.hash)) {
      report.bytes_kept += chunk.size;
      return {};
    }
    report.bytes_freed += chunk.size;
    ++report.chunks_removed;
    return dry_run ? Status{} : fs.remove_file(path);
  };
  for (const std::string& name : *folders) KOVRA_TRY(detail::walk_fan_out(fs, root, name, sweep));
  auto temporaries = detail::sweep_temporaries(fs, root, !dry_run);
  if (!temporaries) return fail(temporaries.error());
  report.temporaries_removed = temporaries->files;
  report.temporary_bytes_freed = temporaries->bytes;
  return report;
}

}  // namespace kovra::store
