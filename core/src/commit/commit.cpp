#include "kovra/commit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <unordered_set>

#include "buffered_io.hpp"
#include "kovra/text.hpp"
#include "parallel.hpp"
#include "walk.hpp"

namespace kovra {
namespace {

using manifest::ChunkRef;
using manifest::FileEntry;

struct FileResult {
  FileEntry entry;
  std::uint64_t new_chunks = 0;
  std::uint64_t new_bytes = 0;
};

// The chunks this commit wrote. Two files holding the same chunk may both
// see put_chunk report it as newly written (the store takes no lock); the
// summary counts it once.
class NewChunks {
 public:
  bool first_time(const chunker::ChunkHash& hash) {
    std::lock_guard lock(mutex_);
    return seen_.insert(hash).second;
  }

 private:
  std::mutex mutex_;
  std::unordered_set<chunker::ChunkHash> seen_;
};

std::string shown(const fs::Path& path) { return utf8_lossy(path.string()); }

// The manifest decoder refuses paths holding ':' or '\\', so a build
// committed with one could never be read back; refuse it here instead,
// before anything is stored.
Status check_names(const std::vector<files::WalkedFile>& files) {
  for (const files::WalkedFile& file : files) {
    const std::string& relative = file.relative.native();
    if (relative.find_first_of(":\\") != std::string::npos)
      return fail_general(
          fmt::format("unsupported file name (':' or '\\' cannot be checked out): {}", shown(file.path)));
  }
  return {};
}

// The manifest's '/'-joined path, or "non-UTF-8 path: {}".
Result<std::string> entry_path(const files::WalkedFile& file) {
  std::string joined;
  for (const fs::Path& component : file.relative) {
    const std::string& name = component.native();
    if (!is_valid_utf8(name)) return fail_general(fmt::format("non-UTF-8 path: {}", shown(file.path)));
    if (!joined.empty()) joined += '/';
    joined += name;
  }
  return joined;
}

Result<std::vector<std::uint64_t>> file_sizes(fs::FileSystem& fs, const std::vector<files::WalkedFile>& files) {
  std::vector<std::uint64_t> sizes;
  sizes.reserve(files.size());
  for (const files::WalkedFile& file : files) {
    auto info = fs.stat(file.path);
    if (!info) return fail(info.error());
    sizes.push_back(info->size);
  }
  return sizes;
}

Result<FileResult> commit_file(const store::LocalStore& store, const chunker::Chunker& chunker,
                               Progress& progress, NewChunks& new_chunks, const files::WalkedFile& file) {
  auto opened = store.file_system().open_read(file.path);
  if (!opened) return fail(opened.error());
  files::BufferedReader reader(**opened);
  FileResult result;
  auto sink = [&](const chunker::Chunk& chunk) -> Status {
    if (progress.is_cancelled()) return fail_general("operation cancelled");
    auto written = store.put_chunk(chunk.hash, chunk.data);
    if (!written) return fail(written.error());
    auto len = static_cast<std::uint32_t>(chunk.data.size());
    if (*written && new_chunks.first_time(chunk.hash)) {
      result.new_chunks += 1;
      result.new_bytes += len;
    }
    result.entry.chunks.push_back(ChunkRef{chunk.hash, len});
    progress.add_done(len);
    return {};
  };
  KOVRA_TRY(chunker.chunk(reader, sink));
  auto path = entry_path(file);
  if (!path) return fail(path.error());
  result.entry.path = std::move(*path);
  return result;
}

CommitSummary summarize(const std::vector<std::optional<FileResult>>& results) {
  CommitSummary summary;
  for (const auto& result : results) {
    summary.files += 1;
    summary.chunks += result->entry.chunks.size();
    for (const ChunkRef& ref : result->entry.chunks) summary.bytes += ref.len;
    summary.new_chunks += result->new_chunks;
    summary.new_bytes += result->new_bytes;
  }
  return summary;
}

}  // namespace

Result<CommitSummary> commit_dir(const store::LocalStore& store, const fs::Path& dir,
                                 const chunker::Chunker& chunker, Progress& progress) {
  fs::FileSystem& fs = store.file_system();
  auto files = files::walk(fs, dir);
  if (!files) return fail(files.error());
  KOVRA_TRY(check_names(*files));
  auto sizes = file_sizes(fs, *files);
  if (!sizes) return fail(sizes.error());
  progress.begin_phase(std::accumulate(sizes->begin(), sizes->end(), std::uint64_t{0}));

  std::vector<std::optional<FileResult>> results(files->size());
  NewChunks new_chunks;
  auto order = files::largest_first(*sizes);
  KOVRA_TRY(files::run_each(order, [&](std::size_t i) -> Status {
    auto result = commit_file(store, chunker, progress, new_chunks, (*files)[i]);
    if (!result) return fail(result.error());
    results[i] = std::move(*result);
    return {};
  }));

  CommitSummary summary = summarize(results);
  manifest::Manifest manifest;
  manifest.files.reserve(results.size());
  for (auto& result : results) manifest.files.push_back(std::move(result->entry));
  std::stable_sort(manifest.files.begin(), manifest.files.end(),
                   [](const FileEntry& a, const FileEntry& b) { return a.path < b.path; });
  auto id = store.put_manifest(manifest);
  if (!id) return fail(id.error());
  summary.id = *id;
  return summary;
}

}  // namespace kovra
