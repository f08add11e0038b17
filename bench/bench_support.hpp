// Helpers shared by the benchmark programs.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "kovra/store.hpp"

namespace kovra::bench {

// The flags of the programs that run against the development server; each
// program's usage line names those it reads.
struct Options {
  std::filesystem::path dir = std::filesystem::temp_directory_path();
  std::uint64_t scale = 1;
  int rounds = 3;
#ifdef KOVRA_DEVSERVER_PATH
  std::string devserver = KOVRA_DEVSERVER_PATH;
#else
  std::string devserver = "devserver";
#endif
  std::uint64_t delay_ms = 40;
};

// Takes the Options flags out of argv, leaving the benchmark library's.
inline Options take_options(int& argc, char** argv) {
  Options options;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--dir=")) options.dir = std::string(arg.substr(6));
    else if (arg.starts_with("--scale="))
      options.scale = std::max<std::uint64_t>(1, std::stoull(std::string(arg.substr(8))));
    else if (arg.starts_with("--rounds=")) options.rounds = std::max(1, std::stoi(std::string(arg.substr(9))));
    else if (arg.starts_with("--devserver=")) options.devserver = std::string(arg.substr(12));
    else if (arg.starts_with("--delay-ms=")) options.delay_ms = std::stoull(std::string(arg.substr(11)));
    else argv[kept++] = argv[i];
  }
  argc = kept;
  return options;
}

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

// The build both transfer benchmarks move: one large archive, a hundred
// mid-sized levels (one of them twice), a thousand small assets; about
// 1 GiB, divided by `scale`. False when a file could not be written.
inline bool write_build_tree(const std::filesystem::path& tree, std::uint64_t scale) {
  std::uint64_t seed = 1;
  bool ok = write_random_file(tree / "content.pak", (512ull << 20) / scale, seed++);
  for (int i = 0; i < 100; ++i)
    ok = ok && write_random_file(tree / "levels" / fmt::format("level{:03}.pak", i), (4ull << 20) / scale, seed++);
  ok = ok && write_random_file(tree / "levels" / "level000-copy.pak", (4ull << 20) / scale, 2);
  for (int i = 0; i < 1000; ++i)
    ok = ok && write_random_file(tree / "assets" / fmt::format("{:02}", i % 20) / fmt::format("a{:04}.bin", i),
                                 (100ull << 10) / scale, seed++);
  return ok;
}

// Turns the tree write_build_tree wrote into the next build of the same
// game: one file in twenty changes (every twentieth level and asset is
// written anew, and a twentieth of the archive, in its middle), so most of
// its chunks are those of the first. False when a file could not be written.
inline bool change_build_tree(const std::filesystem::path& tree, std::uint64_t scale) {
  std::uint64_t seed = 1'000'000;
  const std::filesystem::path patch = tree / "patch.tmp";
  const std::uint64_t archive = (512ull << 20) / scale;
  bool ok = write_random_file(patch, archive / 20, seed++);
  {
    std::ifstream in(patch, std::ios::binary);
    std::fstream out(tree / "content.pak", std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(archive / 2));
    out << in.rdbuf();
    ok = ok && static_cast<bool>(out);
  }
  std::filesystem::remove(patch);
  for (int i = 0; i < 100; i += 20)
    ok = ok && write_random_file(tree / "levels" / fmt::format("level{:03}.pak", i), (4ull << 20) / scale, seed++);
  for (int i = 0; i < 1000; i += 20)
    ok = ok && write_random_file(tree / "assets" / fmt::format("{:02}", i % 20) / fmt::format("a{:04}.bin", i),
                                 (100ull << 10) / scale, seed++);
  return ok;
}

// The distinct chunks of a stored build with their lengths, in the order of
// a hash map filled from the manifest.
inline Result<std::unordered_map<chunker::ChunkHash, std::uint64_t>> unique_chunks(const store::LocalStore& store,
                                                                                   const chunker::ChunkHash& id) {
  auto manifest = store.read_manifest(id);
  if (!manifest) return fail(std::move(manifest).error());
  std::unordered_map<chunker::ChunkHash, std::uint64_t> unique;
  for (const auto& file : manifest->files)
    for (const auto& chunk : file.chunks) unique[chunk.hash] = chunk.len;
  return unique;
}

}  // namespace kovra::bench
