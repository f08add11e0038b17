// An in-process build server holding chunks and manifests in memory, for
// transfer tests that need to see every request or to answer one oddly.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kovra/bytes.hpp"
#include "kovra/chunker.hpp"
#include "support/http_fixture.hpp"

namespace kovra::remote::test {

using chunker::ChunkHash;

class FakeBuildServer {
 public:
  // Answers a request in place of the server when it returns true.
  using Intercept = std::function<bool(const testing::HttpRequest&, testing::HttpConnection&)>;

  FakeBuildServer();

  std::string url() const { return http_.url(); }

  void add_chunk(std::span<const std::uint8_t> bytes);
  void add_manifest(std::span<const std::uint8_t> bytes);
  bool has_chunk(const ChunkHash& hash) const;
  bool has_manifest(const ChunkHash& id) const;
  std::size_t chunk_count() const;

  // Set before the transfer starts: read from the server's threads.
  Intercept intercept;
  // The raw /have reply body to send instead of the true one.
  std::optional<std::string> have_reply;

  std::vector<testing::HttpRequest> requests() const { return http_.requests(); }
  std::size_t connections() const { return http_.connections(); }
  // Requests with this method whose path starts with `prefix`.
  std::size_t count(std::string_view method, std::string_view prefix) const;

 private:
  void handle(const testing::HttpRequest& request, testing::HttpConnection& conn);
  std::pair<int, std::string> answer(const testing::HttpRequest& request);
  std::string have(const std::string& body) const;

  mutable std::mutex mutex_;
  std::map<std::string, std::string> chunks_;     // by hash text
  std::map<std::string, std::string> manifests_;  // by id text
  testing::HttpFixture http_;                     // last: stops before the maps go
};

}  // namespace kovra::remote::test
