// Helpers shared by the store's tests: a store in a fresh folder and small
// builds put into it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kovra/store.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace kovra::store::testing {

using kovra::testing::TempDir;
namespace stdfs = std::filesystem;

using kovra::testing::open_store;

inline ChunkHash hash_of(std::string_view text) { return ChunkHash::of(as_bytes(text)); }

inline ChunkHash put_chunk(const LocalStore& store, std::string_view text) {
  auto put = store.put_chunk(hash_of(text), as_bytes(text));
  EXPECT_TRUE(put) << put.error().message;
  return hash_of(text);
}

// A build whose files hold the given chunk texts; its chunks go in first.
inline ChunkHash put_build(const LocalStore& store,
                           const std::vector<std::pair<std::string, std::vector<std::string>>>& files) {
  manifest::Manifest m;
  for (const auto& [path, chunks] : files) {
    manifest::FileEntry entry{path, {}};
    for (const auto& text : chunks)
      entry.chunks.push_back({put_chunk(store, text), static_cast<std::uint32_t>(text.size())});
    m.files.push_back(std::move(entry));
  }
  auto id = store.put_manifest(m);
  EXPECT_TRUE(id) << id.error().message;
  return *id;
}

inline void set_mtime(const Path& path, std::int64_t seconds, std::int64_t nanoseconds = 0) {
  struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Names of the entries of a folder (empty when it cannot be listed).
inline std::set<std::string> names_in(const Path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator(folder, ec)) names.insert(entry.path().filename().string());
  return names;
}

// The two ways the store writes a file: through a file without a name, on
// the real file system, or through a named temporary file, on a double of
// it (which cannot make unnamed files).
struct WriteWay {
  const char* name;
  bool unnamed;
};
inline constexpr WriteWay kWriteWays[] = {{"unnamed file", true}, {"named temporary file", false}};

inline LocalStore open_store_writing(const Path& root, const WriteWay& way, fs::FileSystem& named) {
  return open_store(root, way.unnamed ? fs::real() : named);
}

inline std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace kovra::store::testing
