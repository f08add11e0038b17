// The seam between the command layer and whatever hosts it (the web-view
// shell, or a test). The command layer links neither GTK nor WebKit: a host
// hands it calls and carries its answers and events back to the page.
//
// Threads: an `AnswerChannel` may be invoked from any thread, exactly once.
// `AppHandle` must accept `emit` from any thread at any time while the
// program runs.
#pragma once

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

}  // namespace kovra_desktop
