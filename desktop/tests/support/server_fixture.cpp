/*
 * Builds the JSON argument texts of fetch and publish, and sets up fixtures that start a
 * development server and wire an AppState and a TestHost to it. Members are made in declaration
 * order, so the server runs and KOVRA_STORE is set before the state is made. The host dispatching
 * on that state comes last. push_build goes from a commit in a separate builder store, to a push,
 * to an optional stream move, so builds arrive the way another machine would send them.
 * restart_server keeps the session pointed at the server's new address. digest and tree_of give
 * comparable summaries of folder contents.
 */
#include "server_fixture.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "kovra/commit.hpp"
#include "kovra/progress.hpp"
#include "kovra/transfer.hpp"

namespace kovra_desktop::testing {

namespace stdfs = std::filesystem;
using kovra::json::quote;

namespace {

// An absent value becomes JSON null; a present one becomes a quoted string.
std::string optional_json(const std::optional<std::string>& text) { return text ? quote(*text) : "null"; }

}  // namespace

// Two contents compare equal only if both the size and the hash match. A 5-byte file gives "5
// bytes, " followed by the hash's text.
std::string digest(std::string_view content) {
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
  return fmt::format("{} bytes, {}", content.size(), kovra::chunker::ChunkHash::of(bytes).fmt());
}

// The doubled braces are fmt's escape for literal ones. The output is therefore
// {"request":{"buildId":...,"platform":...,"stream":...}}, with each value quoted.
std::string fetch_args(std::string_view build_id, std::string_view platform, std::string_view stream) {
  return fmt::format(R"({{"request":{{"buildId":{},"platform":{},"stream":{}}}}})", quote(build_id), quote(platform),
                     quote(stream));
}

// Every field is always written, absent ones as null, and pinned as a bare JSON boolean.
std::string PublishArgs::json() const {
  return fmt::format(R"({{"request":{{"buildId":{},"platform":{},"version":{},"rev":{},"config":{},)"
                     R"("stream":{},"note":{},"pinned":{}}}}})",
                     quote(build_id), quote(platform), optional_json(version), optional_json(rev),
                     optional_json(config), optional_json(stream), optional_json(note), pinned ? "true" : "false");
}

// server_ is declared before state_, so the session callback receives a server that is already
// running.
HostOnServer::HostOnServer(std::vector<std::string> server_args,
                           const std::function<Session(const kovra::testing::DevServer&)>& session)
    : server_(KOVRA_DEVSERVER_PATH, std::move(server_args)), state_(session(server_), home_.options()), host_(state_) {}

// dir_ is made first, so both KOVRA_STORE and the session's root can name folders below it. The
// session takes the server's URL and token.
ServerCommands::ServerCommands(std::vector<std::string> server_args)
    : server_(KOVRA_DEVSERVER_PATH, std::move(server_args)),
      store_env_("KOVRA_STORE", (dir_ / "store").native()),
      state_(Session{server_.url(), server_.token(), (dir_ / "root").native(), std::string(kGame), {}},
             home_.options()),
      host_(state_) {}

std::string ServerCommands::push_build(const stdfs::path& folder, std::string_view platform,
                                       std::optional<std::string> stream) {
  // The builder's store is kept apart from the one KOVRA_STORE names, so a build reaches the
  // commands' side only through the server. EXPECT_TRUE reports a failed step without stopping the
  // function.
  auto store = kovra::store::LocalStore::open(dir_ / "builder");
  EXPECT_TRUE(store);
  kovra::Progress progress;
  auto summary = kovra::commit_dir(*store, folder, kovra::chunker::FastCdc(), progress);
  EXPECT_TRUE(summary) << summary.error().message;
  auto remote = client();
  // Only the game and the platform are given; the other three metadata fields stay empty.
  kovra::api::BuildMeta meta{std::string(kGame), std::string(platform), std::nullopt, std::nullopt, std::nullopt};
  auto pushed = kovra::remote::push(*store, remote, summary->id, meta, progress);
  EXPECT_TRUE(pushed) << pushed.error().message;
  if (stream) {
    auto moved = remote.set_stream(std::string(kGame), *stream, std::string(platform), summary->id);
    EXPECT_TRUE(moved) << moved.error().message;
  }
  return summary->id.fmt();
}

void ServerCommands::restart_server(std::vector<std::string> args) {
  // A restart may bring a new port. The session in the shared state is updated under its lock, so
  // later commands reach the new address.
  server_.restart(std::move(args));
  (*state_.session.lock())->server = server_.url();
}

// Opens the store that KOVRA_STORE names, where the commands under test keep their data.
kovra::store::LocalStore ServerCommands::local_store() const {
  auto store = kovra::store::LocalStore::open(dir_ / "store");
  EXPECT_TRUE(store);
  return std::move(*store);
}

kovra::remote::Remote ServerCommands::client() const {
  return kovra::remote::Remote::create(server_.url(), server_.token());
}

stdfs::path ServerCommands::checkout(std::string_view name) const { return root() / "Space_Game" / "win64" / name; }

// Copies the session's target list while holding the session lock.
std::vector<LocalTarget> ServerCommands::targets() {
  auto session = state_.session.lock();
  EXPECT_TRUE(session);
  return (*session)->targets;
}

// The walk stops quietly at the first error, so a missing folder gives an empty list rather than a
// throw. Sorting makes the result comparable between runs.
std::vector<std::pair<std::string, std::string>> tree_of(const stdfs::path& folder) {
  std::vector<std::pair<std::string, std::string>> files;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(folder, ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file())
      files.emplace_back(stdfs::relative(it->path(), folder).native(), digest(kovra::testing::read_file(it->path())));
  }
  std::ranges::sort(files);
  return files;
}

}  // namespace kovra_desktop::testing

// OpenSSL keeps a small per-thread record for every thread that made a TLS-
// capable client, freed only when that thread ends; the command layer's
// workers live until the process exits, so the leak checker reports it.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so\n"; }
