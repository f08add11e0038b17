// The shell's host: the one window of the application with its web page,
// seen from the platform-neutral side. One implementation per platform
// (gtk_host.hpp: GTK 3 and WebKitGTK); the page reaches every facility
// below only through the host bridge (bridge.hpp).
//
// Threads: the thread that calls `Host::run` is the main thread. `emit` may
// be called from any thread; the dialogs, `window_op` and the call handler
// belong to the main thread, and a call's answer channel may be invoked from
// any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/error.hpp"
#include "kovra_desktop/host.hpp"

namespace kovra_desktop::shell {

// The origin the embedded page files are served from; the page at this
// origin in the main frame is the only one that gets the bridge.
inline constexpr std::string_view kScheme = "kovra";
inline constexpr std::string_view kAppOrigin = "kovra://app";

struct WindowSpec {
  std::string title;
  int width = 0, height = 0;          // at start, logical pixels
  int min_width = 0, min_height = 0;  // no maximum
  std::string page;                   // key of the page file, "/index.html"
  std::string icon;                   // key of the window icon's PNG
};

// Hands one command call of the page to the command layer, on the main
// thread; false when the name is not a command (the host then answers
// "Command {} not found").
using CallHandler = std::function<bool(Call call, AppHandle& app)>;

using FolderChosen = std::move_only_function<void(std::optional<std::string> path)>;
using Confirmed = std::move_only_function<void(bool yes)>;

// The dialogs the page may open: the platform's native ones, or a test
// build's stand-in. Called on the main thread, and `done` is called there.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // A folder-choosing dialog; the path, or nothing when cancelled.
  virtual void pick_folder(FolderChosen done) = 0;
  // A yes-or-no question.
  virtual void confirm(std::string question, Confirmed done) = 0;
};

enum class WindowOp { minimize, toggle_maximize, close, start_dragging };
std::string_view window_op_name(WindowOp op);

class Host : public AppHandle {
 public:
  // Opens the window on `window.page` and runs the event loop on the
  // calling thread until the window closes.
  virtual kovra::Status run(const WindowSpec& window, CallHandler handler) = 0;

  // Sends an event to the page; any thread, any time. (AppHandle)
  void emit(std::string_view event, std::string payload_json) override = 0;

  // Main thread only.
  virtual Dialogs& dialogs() = 0;
  virtual void window_op(WindowOp op) = 0;
};

}  // namespace kovra_desktop::shell
