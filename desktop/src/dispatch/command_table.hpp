// The command table's shape: the argument kinds, the arguments of one call
// read in table order, the table entries and the answers a command gives.
// The table itself (command_table) is defined with the command bodies; the
// dispatcher only reads it.
//
// Threads: the table is constant and may be read from any thread; an `Args`
// belongs to the one call it was read for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kovra/error.hpp"
#include "kovra_desktop/host.hpp"
#include "model/records.hpp"
#include "model/state.hpp"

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

// A command's body; table.cpp declares each with this type.
using CommandBody = Answer(const Args& args, AppState& state, AppHandle& app);
using Handler = CommandBody*;

struct CommandEntry {
  std::string_view name;
  Runs runs;
  ArgSpec args[2];  // unused places have no key
  Handler run;
};

// Every command of the page, in table order.
std::span<const CommandEntry> command_table();
// The entry named exactly `name`, or null.
const CommandEntry* find_command(std::string_view name);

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

}  // namespace kovra_desktop
