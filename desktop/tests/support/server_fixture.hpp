// Commands against the development server on loopback: a state signed in to
// a fresh server, a build root and a local store of the test's own, and a
// builder's store from which builds reach the server the way another
// machine would put them there.
//
// Threads: a fixture is made and torn down on the test's thread; its state
// and host are then shared with the command layer's workers as the
// application's are. The free helpers keep no state.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devserver_fixture.hpp"
#include "kovra/chunker.hpp"
#include "kovra/json.hpp"
#include "kovra/remote.hpp"
#include "kovra/store.hpp"
#include "kovra_desktop/host.hpp"
#include "model/state.hpp"
#include "support/env.hpp"
#include "support/http_fixture.hpp"
#include "support/temp_dir.hpp"
#include "test_host.hpp"

namespace kovra_desktop::testing {

inline constexpr std::string_view kGame = "Space Game";

// A JSON text answer, as the dispatcher writes it.
inline Answer text_answer(std::string_view text) { return kovra::json::quote(text); }
inline Answer error_answer(std::string_view text) { return std::unexpected(std::string(text)); }
// An answer as readable text for comparisons: "answer: {json}" or "error: {text}".
inline std::string show(const Answer& answer) { return answer ? "answer: " + *answer : "error: " + answer.error(); }
inline std::string show(const std::optional<Answer>& answer) { return answer ? show(*answer) : "no answer"; }

// {"request":{...}} of a fetch.
std::string fetch_args(std::string_view build_id, std::string_view platform, std::string_view stream);

struct PublishArgs {
  std::string build_id;
  std::string platform = "win64";
  std::optional<std::string> version = std::nullopt;
  std::optional<std::string> rev = std::nullopt;
  std::optional<std::string> config = std::nullopt;
  std::optional<std::string> stream = std::nullopt;
  std::optional<std::string> note = std::nullopt;
  bool pinned = false;
  std::string json() const;
};

// A command host on a development server of its own, started with
// `server_args`; `session` makes the state's session from the server.
class HostOnServer : public ::testing::Test {
 protected:
  HostOnServer(std::vector<std::string> server_args,
               const std::function<Session(const kovra::testing::DevServer&)>& session);

  kovra::testing::DevServer server_;
  TestHome home_;
  AppState state_;
  TestHost host_;
};

class ServerCommands : public ::testing::Test {
 protected:
  explicit ServerCommands(std::vector<std::string> server_args = {});

  // Commits `folder` in the builder's store and pushes it for `platform`;
  // moves `stream` to it when given. Answers the build id.
  std::string push_build(const std::filesystem::path& folder, std::string_view platform = "win64",
                         std::optional<std::string> stream = std::nullopt);

  // Restarts the server on its data with `args`; the session follows it to
  // its new port.
  void restart_server(std::vector<std::string> args);

  kovra::store::LocalStore local_store() const;
  kovra::remote::Remote client() const;
  std::filesystem::path root() const { return dir_ / "root"; }
  // Where a checkout of the selected game for win64 lies.
  std::filesystem::path checkout(std::string_view name) const;
  std::vector<LocalTarget> targets();

  kovra::testing::TempDir dir_;
  TestHome home_;
  kovra::testing::DevServer server_;
  kovra::testing::ScopedEnv store_env_;
  AppState state_;
  TestHost host_;
};

// A file's content in short: its size and hash.
std::string digest(std::string_view content);

// Files below `folder`, each relative path with the digest of its content
// (the marker file included), sorted.
std::vector<std::pair<std::string, std::string>> tree_of(const std::filesystem::path& folder);

}  // namespace kovra_desktop::testing
