// Shared fixtures of the tests that work on a store.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

#include "kovra/store.hpp"
#include "support/temp_dir.hpp"

namespace kovra::testing {

// A small chunker configuration, so that a few hundred KiB give several chunks.
inline constexpr std::uint32_t kSmallMin = 4'096, kSmallAvg = 16'384, kSmallMax = 65'536;

// random_bytes of nearby seeds gives the same stream shifted by a few
// bytes; spreading the seeds keeps the files of one test unrelated.
inline std::string random_text(std::size_t size, std::uint64_t seed) {
  Bytes bytes = random_bytes(size, seed << 40);
  return std::string(as_text(bytes));
}

// The store at `root`. A store that does not open fails the test: the
// exception ends it, with the message, before anything uses the store.
inline store::LocalStore open_store(const std::filesystem::path& root, fs::FileSystem& fs = fs::real()) {
  auto store = store::LocalStore::open(root, fs);
  if (!store) throw std::runtime_error("cannot open the store " + root.string() + ": " + store.error().message);
  return std::move(*store);
}

// The manifest's files put together from the store's chunks, by path.
inline std::map<std::string, std::string> contents_of(const store::LocalStore& store,
                                                      const manifest::Manifest& manifest) {
  std::map<std::string, std::string> files;
  for (const auto& entry : manifest.files) {
    std::string& content = files[entry.path];
    for (const auto& ref : entry.chunks) {
      auto bytes = store.read_chunk(ref.hash);
      if (!bytes) throw std::runtime_error(bytes.error().message);
      EXPECT_EQ(bytes->size(), ref.len);
      content += as_text(*bytes);
    }
  }
  return files;
}

// Every regular file below `dir` (dot names included), by '/'-joined path.
inline std::map<std::string, std::string> tree_of(const std::filesystem::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    files[entry.path().lexically_relative(dir).generic_string()] = read_file(entry.path());
  }
  return files;
}

inline std::size_t count_entries(const std::filesystem::path& dir) {
  std::size_t n = 0;
  for (auto it = std::filesystem::recursive_directory_iterator(dir); it != decltype(it)(); ++it)
    if (it->is_regular_file()) ++n;
  return n;
}

}  // namespace kovra::testing
