// Builds made up for transfer tests, and the stores and clients they use.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kovra/bytes.hpp"
#include "kovra/manifest.hpp"
#include "kovra/remote.hpp"
#include "kovra/store.hpp"
#include "support/fixtures.hpp"

namespace kovra::remote::test {

struct TestBuild {
  std::vector<Bytes> chunks;  // the distinct chunks, each of its own length
  Manifest manifest;
  ChunkHash id;
  std::uint64_t bytes = 0;  // sum of the distinct chunks' lengths
};

// File i of the build is made of the chunks whose indexes `files[i]` lists.
TestBuild make_build(std::size_t chunk_count, const std::vector<std::vector<std::size_t>>& files, std::uint64_t seed);
// `chunk_count` chunks, one file each.
TestBuild make_build(std::size_t chunk_count, std::uint64_t seed);
// These distinct chunks, one file each.
TestBuild build_of(std::vector<Bytes> chunks);

using kovra::testing::open_store;
// Stores the chunks (all, or the first `chunks` of them) and the manifest.
void put_build(const store::LocalStore& store, const TestBuild& build,
               std::optional<std::size_t> chunks = std::nullopt);
std::size_t chunks_in_store(const store::LocalStore& store, const TestBuild& build);

// A client with time limits short enough for the tests' stalls.
Remote test_remote(const std::string& url, std::optional<std::string> token = std::nullopt,
                   std::chrono::milliseconds deadline = std::chrono::seconds(20));

}  // namespace kovra::remote::test
