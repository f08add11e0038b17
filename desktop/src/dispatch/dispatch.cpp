// The dispatcher: finds the command, reads its arguments in table order and
// runs it at once or as a task on the worker pool.
#include <fmt/format.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "dispatch/command_table.hpp"
#include "dispatch/op.hpp"
#include "dispatch/pool.hpp"
#include "kovra/json.hpp"
#include "kovra_desktop/app.hpp"

namespace kovra_desktop {
namespace {

using kovra::Result;
using kovra::json::Reader;

// Every member of the arguments object with its value's text; a repeated key
// keeps its last value. Anything but an object holds no keys.
std::map<std::string, std::string, std::less<>> members(std::string_view args_json) {
  std::map<std::string, std::string, std::less<>> found;
  Reader reader(args_json);
  auto read = reader.object([&](const std::string& key) -> kovra::Status {
    auto raw = reader.raw();
    if (!raw) return std::unexpected(std::move(raw).error());
    found.insert_or_assign(key, std::string(*raw));
    return {};
  });
  if (!read) return {};
  return found;
}

// The reader's text without the position it appends: the value was taken
// out of the arguments object, so a line and column would point nowhere.
std::string without_position(std::string message) {
  std::size_t at = message.rfind(" at line ");
  if (at == std::string::npos) return message;
  std::string_view tail = std::string_view(message).substr(at + 9);
  std::size_t digits = tail.find_first_not_of("0123456789");
  if (digits == 0 || digits == std::string_view::npos || !tail.substr(digits).starts_with(" column ")) return message;
  std::string_view column = tail.substr(digits + 8);
  if (column.empty() || column.find_first_not_of("0123456789") != std::string_view::npos) return message;
  message.resize(at);
  return message;
}

template <typename Record>
Result<Args::Value> read_record(Reader& reader) {
  auto record = Record::deserialize(reader);
  if (!record) return std::unexpected(std::move(record).error());
  return Args::Value(std::move(*record));
}

Result<Args::Value> read_value(Arg kind, std::string_view text) {
  return kovra::json::read_all<Args::Value>(text, [kind](Reader& reader) -> Result<Args::Value> {
    switch (kind) {
      case Arg::text: {
        auto value = reader.string();
        if (!value) return std::unexpected(std::move(value).error());
        return Args::Value(std::move(*value));
      }
      case Arg::login_request: return read_record<LoginRequest>(reader);
      case Arg::p4_login_request: return read_record<P4LoginRequest>(reader);
      case Arg::fetch_request: return read_record<FetchRequest>(reader);
      case Arg::publish_request: return read_record<PublishRequest>(reader);
      case Arg::none: break;
    }
    return std::unexpected(reader.error("no such argument kind"));
  });
}

std::string arg_error(std::string_view key, std::string_view command, std::string_view description) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, description);
}

// The command's arguments, or the argument error of the first one, in
// table order, that cannot be read.
std::expected<Args, std::string> read_args(const CommandEntry& entry, std::string_view args_json) {
  std::vector<Args::Value> values;
  if (entry.args[0].key.empty()) return Args(std::move(values));
  auto given = members(args_json);
  for (const ArgSpec& spec : entry.args) {
    if (spec.key.empty()) break;
    auto found = given.find(spec.key);
    if (found == given.end())
      return std::unexpected(
          arg_error(spec.key, entry.name, fmt::format("command {} missing required key {}", entry.name, spec.key)));
    auto value = read_argument(spec.kind, found->second);
    if (!value) return std::unexpected(arg_error(spec.key, entry.name, value.error()));
    values.push_back(std::move(*value));
  }
  return Args(std::move(values));
}

// Reads the arguments and runs the command; an exception that escapes it
// becomes an answer that describes it.
Answer run_command(const CommandEntry& entry, std::string_view args_json, AppState& state, AppHandle& app) {
  try {
    auto args = read_args(entry, args_json);
    if (!args) return std::unexpected(std::move(args).error());
    return entry.run(*args, state, app);
  } catch (...) {
    return std::unexpected(
        fmt::format("command {} ended abnormally: {}", entry.name, describe_failure(std::current_exception())));
  }
}

}  // namespace

std::expected<Args::Value, std::string> read_argument(Arg kind, std::string_view value_json) {
  auto value = read_value(kind, value_json);
  if (!value) return std::unexpected(without_position(std::move(value).error().message));
  return std::move(*value);
}

bool dispatch(Call call, AppState& state, AppHandle& app) {
  const CommandEntry* entry = find_command(call.command);
  if (!entry) return false;

  if (entry->runs == Runs::dispatcher) {
    call.answer(run_command(*entry, call.args_json, state, app));
    return true;
  }

  // When no worker can be started the job runs here only to refuse the call.
  auto refused = std::make_shared<bool>(false);
  state.tasks.enter();
  std::move_only_function<void()> task = [entry, call = std::move(call), &state, &app, refused]() mutable {
    // The last use of the state: once it is counted out, the host may
    // destroy it and the handle.
    struct Leaving {
      TaskCount& tasks;
      ~Leaving() { tasks.leave(); }
    } leaving{state.tasks};
    if (*refused) {
      call.answer(std::unexpected(fmt::format("command {} could not be started: no worker thread", entry->name)));
      return;
    }
    call.answer(run_command(*entry, call.args_json, state, app));
  };
  if (!run_on_worker(task)) {
    *refused = true;
    task();
  }
  return true;
}

// ---- answers

Answer answer_null() { return std::string("null"); }
Answer answer_text(std::string_view text) { return kovra::json::quote(text); }
Answer answer_number(std::uint64_t value) { return fmt::format("{}", value); }
Answer answer_error(const kovra::Error& error) { return std::unexpected(error.message); }
Answer answer_error(std::string_view text) { return std::unexpected(std::string(text)); }

}  // namespace kovra_desktop
