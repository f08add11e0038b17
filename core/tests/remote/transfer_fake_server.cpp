/*
 * Serves chunks and manifests from two in-memory maps keyed by hash text, behind an HttpFixture
 * that calls handle() on its own threads. handle() offers each request to intercept first, then
 * replies with what answer() picks. POST /have reports missing chunks, PUT under /chunks/ or
 * /manifests/ stores the body, and other methods read it back. mutex_ guards both maps.
 */
#include "transfer_fake_server.hpp"

namespace kovra::remote::test {

FakeBuildServer::FakeBuildServer()
    : http_([this](const testing::HttpRequest& request, testing::HttpConnection& conn) { handle(request, conn); }) {}

void FakeBuildServer::add_chunk(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  chunks_[ChunkHash::of(bytes).fmt()] = std::string(as_text(bytes));
}

void FakeBuildServer::add_manifest(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  manifests_[ChunkHash::of(bytes).fmt()] = std::string(as_text(bytes));
}

bool FakeBuildServer::has_chunk(const ChunkHash& hash) const {
  std::lock_guard lock(mutex_);
  return chunks_.contains(hash.fmt());
}

bool FakeBuildServer::has_manifest(const ChunkHash& id) const {
  std::lock_guard lock(mutex_);
  return manifests_.contains(id.fmt());
}

std::size_t FakeBuildServer::chunk_count() const {
  std::lock_guard lock(mutex_);
  return chunks_.size();
}

// Counts over a snapshot from requests(), so it takes no lock.
std::size_t FakeBuildServer::count(std::string_view method, std::string_view prefix) const {
  std::size_t n = 0;
  for (const auto& request : requests())
    if (request.method == method && request.path().starts_with(prefix)) ++n;
  return n;
}

std::string FakeBuildServer::have(const std::string& body) const {
  std::lock_guard lock(mutex_);
  std::string missing;
  // The body is raw 16-byte hashes back to back; a shorter trailing piece is dropped, so a 40-byte
  // body checks two hashes. Misses come back in request order.
  for (std::size_t at = 0; at + 16 <= body.size(); at += 16) {
    ChunkHash hash;
    std::copy_n(body.begin() + static_cast<std::ptrdiff_t>(at), 16, hash.bytes.begin());
    if (!chunks_.contains(hash.fmt())) missing += body.substr(at, 16);
  }
  return missing;
}

void FakeBuildServer::handle(const testing::HttpRequest& request, testing::HttpConnection& conn) {
  // An intercept that returns true has already answered on conn.
  if (intercept && intercept(request, conn)) return;
  auto [status, body] = answer(request);
  conn.reply(status, body);
}

std::pair<int, std::string> FakeBuildServer::answer(const testing::HttpRequest& request) {
  const std::string path = request.path();
  // have() locks mutex_ itself, so it runs outside the lambda's lock.
  if (request.method == "POST" && path == "/have") return {200, have_reply ? *have_reply : have(request.body)};
  auto serve = [&](std::map<std::string, std::string>& items, std::string_view prefix) -> std::pair<int, std::string> {
    const std::string name = path.substr(prefix.size());
    std::lock_guard lock(mutex_);
    // A PUT stores the body under the path name, unchecked against its hash; any other method
    // reads.
    if (request.method == "PUT") {
      items[name] = request.body;
      return {200, ""};
    }
    if (auto found = items.find(name); found != items.end()) return {200, found->second};
    return {404, "unknown " + name};
  };
  if (path.starts_with("/chunks/")) return serve(chunks_, "/chunks/");
  if (path.starts_with("/manifests/")) return serve(manifests_, "/manifests/");
  return {404, "no such endpoint"};
}

}  // namespace kovra::remote::test
