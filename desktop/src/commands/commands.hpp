// The command table's internals: argument kinds, the read arguments, the
// table entries, and every command's body. Each group of commands lives in
// its own file (session_commands.cpp, fetch_commands.cpp, ...).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kovra/error.hpp"
#include "kovra/remote.hpp"
#include "kovra_desktop/host.hpp"
#include "kovra_desktop/records.hpp"
#include "kovra_desktop/state.hpp"

namespace kovra_desktop {

// What an argument must hold.
enum class Arg { none, text, login_request, p4_login_request, fetch_request, publish_request };

struct ArgSpec {
  std::string_view key;  // exactly as the page spells it
  Arg kind = Arg::none;
};

// The arguments of one call, read in table order.
class Args {
 public:
  using Value = std::variant<std::string, LoginRequest, P4LoginRequest, FetchRequest, PublishRequest>;
  explicit Args(std::vector<Value> values) : values_(std::move(values)) {}

  const std::string& text(std::size_t index) const { return std::get<std::string>(values_.at(index)); }
  template <typename Record>
  const Record& record(std::size_t index) const {
    return std::get<Record>(values_.at(index));
  }

 private:
  std::vector<Value> values_;
};

// Reads one argument's JSON value; the failure is the reader's description
// without a position.
std::expected<Args::Value, std::string> read_argument(Arg kind, std::string_view value_json);

enum class Runs {
  dispatcher,  // at once, on the caller's thread
  task,        // on a worker of the command layer's pool
};

using Handler = Answer (*)(const Args& args, AppState& state, AppHandle& app);

struct CommandEntry {
  std::string_view name;
  Runs runs;
  ArgSpec args[2];  // unused places have no key
  Handler run;
};

// All twenty commands, in table order.
std::span<const CommandEntry> command_table();
// The entry named exactly `name`, or null.
const CommandEntry* find_command(std::string_view name);

// A client of `server` for one command; its calls end when the window has
// closed (AppState::closing), so that no server holds a command past it.
kovra::remote::Remote server_client(const AppState& state, std::string_view server, std::optional<std::string> token);

// ---- answers

Answer answer_null();
Answer answer_text(std::string_view text);
Answer answer_number(std::uint64_t value);
Answer answer_error(const kovra::Error& error);
Answer answer_error(std::string_view text);
template <typename Record>
Answer answer_record(const Record& record) {
  return to_json(record);
}

// ---- command bodies

// session_commands.cpp
Answer session_info(const Args&, AppState&, AppHandle&);
Answer set_game(const Args&, AppState&, AppHandle&);
Answer set_build_root(const Args&, AppState&, AppHandle&);
// op.cpp
Answer cancel_op(const Args&, AppState&, AppHandle&);
// signin_commands.cpp
Answer logout(const Args&, AppState&, AppHandle&);
Answer login(const Args&, AppState&, AppHandle&);
Answer resume(const Args&, AppState&, AppHandle&);
Answer p4_login(const Args&, AppState&, AppHandle&);
// checkout_commands.cpp
Answer destination(const Args&, AppState&, AppHandle&);
Answer open_checkout(const Args&, AppState&, AppHandle&);
Answer delete_checkout(const Args&, AppState&, AppHandle&);
// fetch_commands.cpp, stage and publish beside it
Answer fetch(const Args&, AppState&, AppHandle&);
Answer stage(const Args&, AppState&, AppHandle&);
Answer publish(const Args&, AppState&, AppHandle&);
// server_commands.cpp
Answer list_games(const Args&, AppState&, AppHandle&);
Answer refresh(const Args&, AppState&, AppHandle&);
Answer describe_stream(const Args&, AppState&, AppHandle&);
Answer preflight(const Args&, AppState&, AppHandle&);
// storage_commands.cpp
Answer storage(const Args&, AppState&, AppHandle&);
Answer clear_cache(const Args&, AppState&, AppHandle&);

}  // namespace kovra_desktop
