// The seam between the command layer and whatever hosts it (the web-view
// shell, or a test). The command layer links neither GTK nor WebKit: a host
// hands it calls and carries its answers and events back to the page.
//
// Threads: `dispatch` is called on the host's event-loop thread. An
// `AnswerChannel` may be invoked from any thread, exactly once. `AppHandle`
// must accept `emit` from any thread at any time while the program runs.
// The state and the handle given to `dispatch` must outlive every answer:
// task commands keep using them until they have answered. When the event
// loop has ended, `close_down` says when that is.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace kovra_desktop {

struct AppState;

// The answer to one call: the compact JSON answer, or the error text that
// the page shows unchanged.
using Answer = std::expected<std::string, std::string>;

// One-shot channel back to the page.
using AnswerChannel = std::move_only_function<void(Answer)>;

// How commands reach the application: events to every window.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Sends `event` with a compact JSON payload. Failures are ignored.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
};

// One command call of the page.
struct Call {
  std::string command;    // matched exactly, byte for byte
  std::string args_json;  // the JSON object of arguments, as text
  AnswerChannel answer;
};

// Handles `call` when its name is one of the page's commands and returns
// true; exactly one answer then reaches `call.answer`, now or later.
// Returns false, dropping the call, for any other name: the host then
// answers "Command {} not found".
bool dispatch(Call call, AppState& state, AppHandle& app);

// How long the end of a run waits for the commands still running.
inline constexpr std::chrono::milliseconds closing_bound{5000};

// Ends the run's work once the window has closed: cancels the running long
// operation and stops every server call of the commands still running (and
// of any started later), then waits up to `bound` for those commands to
// answer. True when none is left: the state and the handle may then be
// destroyed. False when one still runs: both must stay until the process
// ends, which the caller then ends without destroying them.
bool close_down(AppState& state, std::chrono::milliseconds bound = closing_bound);

}  // namespace kovra_desktop
