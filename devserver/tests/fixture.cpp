/*
 * Builds small, repeatable test builds and drives a spawned server through the ServerTest
 * fixture's helpers. make_build seeds random chunk bytes, so one seed always yields the same
 * manifest, and the build's id is the hash of that manifest's encoded bytes. start and restart
 * both launch a ServerProcess on dir/"data" with the test accounts plus the caller's arguments,
 * which are kept in args_ so a restart reuses them. The request helpers send each call through
 * client with a bearer token, and push uploads the chunks before the manifest that names them.
 */
#include "fixture.hpp"

#include <fmt/format.h>

#include "kovra/api.hpp"

namespace kovra::devserver::testing {

// Chunk sizes and random seeds depend on seed, file and part. For seed 1, file 1, part 0, the size
// is 1010 bytes and the seed is 110. Since file*10+part is at most 11, different build seeds never
// share a chunk seed. size sums the four lengths: 1000+1001+1010+1011 = 4022.
TestBuild make_build(std::uint64_t seed) {
  TestBuild build;
  for (int file = 0; file < 2; ++file) {
    // The file name carries the seed, so two builds also differ in their paths. Its chunk list
    // starts empty.
    manifest::FileEntry entry{fmt::format("dir/file-{}-{}.bin", seed, file), {}};
    for (int part = 0; part < 2; ++part) {
      Bytes chunk = kovra::testing::random_bytes(1000 + 10 * file + part, seed * 100 + file * 10 + part);
      entry.chunks.push_back({ChunkHash::of(chunk), static_cast<std::uint32_t>(chunk.size())});
      build.size += chunk.size();
      build.chunks.push_back(std::move(chunk));
    }
    build.manifest.files.push_back(std::move(entry));
  }
  // The manifest is encoded only after every file is added, and the id hashes exactly those bytes.
  // push later uploads the manifest under that id.
  build.bytes = build.manifest.to_bytes();
  build.id = ChunkHash::of(build.bytes);
  return build;
}

std::string as_string(std::span<const std::uint8_t> bytes) { return std::string(as_text(bytes)); }

void ServerTest::start(std::vector<std::string> args) {
  // args_ is rebuilt rather than appended to, so a second start does not pile up arguments from
  // the first.
  args_ = account_args();
  args_.insert(args_.end(), args.begin(), args.end());
  server = std::make_unique<ServerProcess>(dir / "data", args_);
  // A zero port counts as a failed start. A failed ASSERT here returns only from this helper, not
  // from the calling test.
  ASSERT_NE(server->port(), 0);
  client = server->client();
}

void ServerTest::restart() {
  // The old client is dropped before its server is stopped.
  client.reset();
  ASSERT_EQ(server->stop(), 0);
  // This uses the same data folder and args_, so anything the server stored there is present for
  // the restarted process.
  server = std::make_unique<ServerProcess>(dir / "data", args_);
  ASSERT_NE(server->port(), 0);
  client = server->client();
}

httplib::Result ServerTest::get(const std::string& path, const std::string& token) {
  return client->Get(path, bearer(token));
}

httplib::Result ServerTest::put(const std::string& path, const std::string& body, const std::string& token,
                                const char* type) {
  return client->Put(path, bearer(token), body, type);
}

httplib::Result ServerTest::patch(const std::string& path, const std::string& json, const std::string& token) {
  return client->Patch(path, bearer(token), json, "application/json");
}

httplib::Result ServerTest::post(const std::string& path, const std::string& body, const std::string& token,
                                 const char* type) {
  return client->Post(path, bearer(token), body, type);
}

void ServerTest::push(const TestBuild& build, const std::string& query, const std::string& token) {
  for (const auto& chunk : build.chunks) {
    // Each chunk is put at its own hash. Any status other than 200 prints the server's body.
    auto res = put("/chunks/" + ChunkHash::of(chunk).fmt(), as_string(chunk), token);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
  }
  // The manifest goes last, after its chunks. query is appended after '?' as given.
  auto res = put("/manifests/" + build.id.fmt() + "?" + query, as_string(build.bytes), token);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
}

void ServerTest::set_stream(const std::string& name, const std::string& game, const std::string& platform,
                            const ChunkHash& id) {
  // The stream name is percent-encoded into the path. The request is always made as Alice,
  // whatever token other helpers were using.
  auto res = put("/streams/" + encode(name), api::SetStream{game, platform, id.fmt()}.serialize(), kAliceToken,
                 "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
}

}  // namespace kovra::devserver::testing
