// A small build folder for the command tests: a few files of different
// sizes, one of them twice, written from seeded random bytes.
//
// Threads: free functions, safe on any thread for distinct folders.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"

namespace kovra_desktop::testing {

// Relative path and content of each file, sorted by path.
using Files = std::vector<std::pair<std::string, std::string>>;

inline std::string random_text(std::size_t size, std::uint64_t seed) {
  auto bytes = kovra::testing::random_bytes(size, seed);
  return std::string(bytes.begin(), bytes.end());
}

// Writes the build below `folder`; `big` is the size of its largest file.
inline Files make_build(const std::filesystem::path& folder, std::uint64_t seed, std::size_t big = 3 << 20) {
  Files files = {
      {"bin/game.exe", random_text(100 << 10, seed)},
      {"data/level.pak", random_text(big, seed + 1)},
      {"data/level-copy.pak", ""},
      {"readme.txt", fmt::format("build {}\n", seed)},
  };
  files[2].second = files[1].second;
  for (const auto& [path, content] : files) kovra::testing::write_file(folder / path, content);
  std::ranges::sort(files);
  return files;
}

}  // namespace kovra_desktop::testing
