/*
 * Makes synthetic builds for transfer tests: random chunks, a manifest of files that list chunk
 * hashes and lengths, and an id that is the hash of the manifest's bytes. put_build writes a build
 * into a LocalStore, chunks_in_store counts which of its chunks are present, and test_remote
 * creates a remote with given time limits.
 */
#include "support/transfer_helpers.hpp"
#include "remote/client_limits.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/temp_dir.hpp"

namespace kovra::remote::test {

TestBuild make_build(std::size_t chunk_count, const std::vector<std::vector<std::size_t>>& files, std::uint64_t seed) {
  TestBuild build;
  for (std::size_t i = 0; i < chunk_count; ++i) {
    // Lengths differ from chunk to chunk, so that a byte sum that takes the
    // wrong chunk shows.
    build.chunks.push_back(testing::random_bytes(3000 + 97 * i, seed * 1000 + i));
    build.bytes += build.chunks.back().size();
  }
  for (std::size_t f = 0; f < files.size(); ++f) {
    manifest::FileEntry entry{fmt::format("dir/file{}.bin", f), {}};
    for (std::size_t index : files[f]) {
      // at throws for an index not below chunk_count; files may repeat a chunk or share chunks
      // with other files.
      const Bytes& chunk = build.chunks.at(index);
      entry.chunks.push_back({ChunkHash::of(chunk), static_cast<std::uint32_t>(chunk.size())});
    }
    build.manifest.files.push_back(std::move(entry));
  }
  // Taken after every file is added, so any change to the manifest changes the id.
  build.id = ChunkHash::of(build.manifest.to_bytes());
  return build;
}

TestBuild make_build(std::size_t chunk_count, std::uint64_t seed) {
  std::vector<std::vector<std::size_t>> files;
  // One file per chunk: file i holds only chunk i.
  for (std::size_t i = 0; i < chunk_count; ++i) files.push_back({i});
  return make_build(chunk_count, files, seed);
}

// Uses the given chunks as they are, one file per chunk in order; equal chunks give files with the
// same hash.
TestBuild build_of(std::vector<Bytes> chunks) {
  TestBuild build;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const ChunkHash hash = ChunkHash::of(chunks[i]);
    build.manifest.files.push_back(
        {fmt::format("dir/file{}.bin", i), {{hash, static_cast<std::uint32_t>(chunks[i].size())}}});
    build.bytes += chunks[i].size();
  }
  build.chunks = std::move(chunks);
  build.id = ChunkHash::of(build.manifest.to_bytes());
  return build;
}

void put_build(const store::LocalStore& store, const TestBuild& build, std::optional<std::size_t> chunks) {
  // A count lower than the number of chunks stores only the first chunks, while the manifest is
  // always stored, giving a build whose chunks are partly missing.
  const std::size_t count = chunks.value_or(build.chunks.size());
  for (std::size_t i = 0; i < count; ++i) {
    auto put = store.put_chunk(ChunkHash::of(build.chunks[i]), build.chunks[i]);
    // ASSERT_TRUE returns from this function on failure, so the later puts and the manifest are
    // skipped.
    ASSERT_TRUE(put) << put.error().message;
  }
  auto id = store.put_manifest(build.manifest);
  ASSERT_TRUE(id) << id.error().message;
  // The id the store gives the manifest must equal the one make_build or build_of computed.
  ASSERT_EQ(*id, build.id);
}

std::size_t chunks_in_store(const store::LocalStore& store, const TestBuild& build) {
  std::size_t count = 0;
  for (const Bytes& chunk : build.chunks) count += store.has_chunk(ChunkHash::of(chunk)) ? 1 : 0;
  return count;
}

Remote test_remote(const std::string& url, std::optional<std::string> token, std::chrono::milliseconds deadline) {
  internal::ClientLimits limits;
  // One value bounds both the whole request and the sending of the body.
  limits.deadline = deadline;
  limits.send_body = deadline;
  return internal::create_remote(url, std::move(token), limits);
}

}  // namespace kovra::remote::test
