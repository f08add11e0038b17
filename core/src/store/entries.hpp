// The store's listings with the path each entry was found at. Whole-store
// operations act on that path rather than on one re-derived from the hash,
// since a name in upper or mixed case lists under the same hash but is a
// different file on a case-sensitive file system.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/store.hpp"

namespace kovra::store::detail {

struct ManifestEntry {
  ManifestInfo info;
  Path path;
};

struct ChunkEntry {
  ChunkInfo info;
  Path path;
};

Result<std::vector<ManifestEntry>> list_manifests(fs::FileSystem& fs, const Path& root);
Result<std::vector<ChunkEntry>> list_chunks(fs::FileSystem& fs, const Path& root);

// The whole-store walks visit the chunks one fan-out folder at a time, so
// that they hold one folder's names at most, whatever the store's size.
// A failure of `visit` ends the walk with that failure.
using ChunkVisit = std::function<Status(const ChunkInfo& info, const Path& path)>;
// The names of the fan-out folders below objects (entries that are folders).
Result<std::vector<std::string>> fan_out_folders(fs::FileSystem& fs, const Path& root);
Status walk_fan_out(fs::FileSystem& fs, const Path& root, const std::string& name, const ChunkVisit& visit);
Status walk_chunks(fs::FileSystem& fs, const Path& root, const ChunkVisit& visit);

// write_atomic, also making the destination's folder when it is missing
// and `make_parent` allows it.
Status write_file_atomically(const LocalStore& store, fs::FileSystem& fs, const Path& destination,
                             std::span<const std::uint8_t> bytes, bool make_parent);

// The bytes of the manifest file at `path`; a failure keeps the system's
// kind and reads "manifest {id}: {reason}".
Result<Bytes> read_manifest_bytes(fs::FileSystem& fs, const Path& path, const ChunkHash& id);

// A fresh name in the store's tmp folder, unique between the threads of one
// process and the processes sharing one store.
Path next_temporary(const Path& root);

// Whether `name` has the form of next_temporary's names: "{pid}-{counter}".
bool is_temporary_name(std::string_view name);

// A new temporary file in tmp, open for writing and, where the file system
// keeps locks, holding its lock until it is closed, so that a sweep of the
// files that ended runs left passes it over (sweep_temporaries).
struct Temporary {
  Path path;
  std::unique_ptr<fs::WritableFile> file;
};
Result<Temporary> open_temporary(const LocalStore& store, fs::FileSystem& fs);

// The temporary files in tmp: with `remove`, those that no open holds
// locked are removed (a run that ended left them); without it, only
// counted. Names of another form, folders and links are passed over, and
// so is a file whose lock cannot be tried (a file system that keeps no
// locks), since nothing then tells a live writer's file from a leftover.
struct TemporarySweep {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};
Result<TemporarySweep> sweep_temporaries(fs::FileSystem& fs, const Path& root, bool remove);

// Every regular file in tmp, whatever its name, as the store's usage counts it.
Result<TemporarySweep> temporaries_held(fs::FileSystem& fs, const Path& root);

}  // namespace kovra::store::detail
