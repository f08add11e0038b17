// The dispatcher: finds the command and runs its entry, which reads the
// arguments in table order, at once or as a task on the worker pool.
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

using kovra::json::Reader;

ArgMembers arg_members(std::string_view args_json) {
  ArgMembers found;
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

std::string arg_error(std::string_view key, std::string_view command, std::string_view description) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, description);
}

namespace {

// Reads the arguments and runs the command; an exception that escapes it
// becomes an answer that describes it.
Answer run_command(const CommandEntry& entry, std::string_view args_json, AppState& state, AppHandle& app) {
  try {
    return entry.run(entry, args_json, state, app);
  } catch (...) {
    return std::unexpected(
        fmt::format("command {} ended abnormally: {}", entry.name, describe_failure(std::current_exception())));
  }
}

}  // namespace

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
