// Helpers shared by the benchmark programs.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

namespace kovra::bench {

inline std::uint64_t mix64(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Writes `size` pseudo-random bytes that neither compress nor repeat between
// seeds: each seed starts the generator at a mixed point, so nearby seeds do
// not give one stream shifted (which chunking would deduplicate). Creates
// missing parent folders. False when the file could not be written.
inline bool write_random_file(const std::filesystem::path& path, std::uint64_t size, std::uint64_t seed) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  std::uint64_t x = mix64(seed + 0x6A09E667F3BCC908ull);
  while (size > 0 && out) {
    for (auto& word : block) {
      x += 0x9E3779B97F4A7C15ull;
      word = mix64(x);
    }
    const std::uint64_t n = std::min<std::uint64_t>(size, block.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    size -= n;
  }
  return static_cast<bool>(out);
}

}  // namespace kovra::bench
