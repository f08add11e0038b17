// Committing a folder: every regular file cut into chunks, the chunks the
// store lacks written to it, and a manifest listing the files stored last.
// The manifest's ChunkHash is the new build id.
//
// Threads: CommitSummary is a plain value. commit_dir may run on any thread
// and fans out on the process-wide pool itself; its Progress is shared as
// that header says.
#pragma once

#include <cstdint>
#include <vector>

#include "kovra/chunker.hpp"
#include "kovra/error.hpp"
#include "kovra/fs.hpp"
#include "kovra/progress.hpp"
#include "kovra/store.hpp"

namespace kovra {

struct CommitSummary {
  chunker::ChunkHash id;         // of the stored manifest: the build id
  std::uint64_t files = 0;       // files committed
  std::uint64_t bytes = 0;       // sum of all chunk lengths: the build's size
  std::uint64_t chunks = 0;      // chunk references; a chunk used twice counts twice
  std::uint64_t new_chunks = 0;  // chunks this commit wrote that were not there before
  std::uint64_t new_bytes = 0;   // their total length
  bool operator==(const CommitSummary&) const = default;
};

// The regular files below `dir` (dir joined with the names found), sorted
// component by component. Names beginning with '.' are skipped with
// everything below them; symbolic links and special files are ignored.
Result<std::vector<fs::Path>> walk_files(const fs::Path& dir, fs::FileSystem& fs = fs::real());

// Commits `dir` into `store`, one file per task on the process-wide pool
// (a file larger than the largest chunk is cut and stored by several), as
// the phase "chunk" of `progress` (total = sum of the file sizes). Each
// file is opened through the folder the walk opened, never through a
// symbolic link, and read only when it is a regular file.
// Errors: those of the walk, the file system and the store, "chunker error:
// {}", "operation cancelled", "non-UTF-8 path: {}", "no longer a regular
// file: {}" for a name that became a link, a pipe or anything else but a
// regular file after the walk, and "unsupported file name (':' or '\\'
// cannot be checked out): {}" for a name the manifest could not be read
// back with. After any failure no manifest is stored.
Result<CommitSummary> commit_dir(const store::LocalStore& store, const fs::Path& dir, const chunker::Chunker& chunker,
                                 Progress& progress);

}  // namespace kovra
