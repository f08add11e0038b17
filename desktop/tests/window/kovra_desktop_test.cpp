// kovra-desktop-test: the shell built for the window tests. Unlike the
// product binary it lets a WebDriver session take the window, opens any
// embedded page, can stand in for the native dialogs and records what
// reached the native side.
//
//   --automation         allow a WebDriver session (WebKitWebDriver passes it)
//   --page=/KEY          the embedded page to open (default /index.html)
//   --handler=test|app   the test commands below, or the application's own
//   --dialogs=FILE       answer the dialogs from FILE, read at each question:
//                        "folder=PATH", "folder-cancel", "confirm=yes|no"
//   --record=FILE        append one line per call, dialog and window operation
//
// Test commands: echo (answers its arguments), fail {text} (rejects with the
// text), later {ms, value} (answers value from another thread after ms),
// emit {event, count, payload} (sends count events, payload with "n" added,
// from another thread, then answers null). With either handler, ready (prints
// "ready" and its arguments on standard output and ends the run).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtk/gtk.h>

#include "gtk_host.hpp"
#include "kovra/json.hpp"
#ifdef KOVRA_HAVE_COMMANDS
#include "kovra_desktop/state.hpp"
#endif
#include "app_config.hpp"

namespace {

using namespace kovra_desktop;
using namespace kovra_desktop::shell;

struct Options {
  bool automation = false;
  std::string page = "/index.html";
  std::string handler = "test";
  std::string dialogs;
  std::string record;
};

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&](std::string_view flag) -> std::optional<std::string> {
      if (arg.starts_with(flag) && arg.size() > flag.size() && arg[flag.size()] == '=') {
        return std::string(arg.substr(flag.size() + 1));
      }
      return std::nullopt;
    };
    if (arg == "--automation") {
      options.automation = true;
    } else if (auto v = value("--page")) {
      options.page = *v;
    } else if (auto v = value("--handler")) {
      options.handler = *v;
    } else if (auto v = value("--dialogs")) {
      options.dialogs = *v;
    } else if (auto v = value("--record")) {
      options.record = *v;
    } else {
      fmt::print(stderr, "kovra-desktop-test: unknown argument {}\n", arg);
      return std::nullopt;
    }
  }
  return options;
}

class Recorder {
 public:
  explicit Recorder(std::string path) : path_(std::move(path)) {}
  void line(std::string_view text) {
    if (path_.empty()) return;
    std::lock_guard guard(lock_);
    std::ofstream out(path_, std::ios::app);
    out << text << '\n';
  }

 private:
  std::string path_;
  std::mutex lock_;
};

// The string and number members of a JSON object, by key.
std::map<std::string, std::string> members(std::string_view json) {
  std::map<std::string, std::string> out;
  kovra::json::Reader reader(json);
  (void)reader.object([&](const std::string& key) -> kovra::Status {
    kovra::json::Reader probe = reader;
    if (auto text = probe.string()) {
      out[key] = *text;
      reader = probe;
      return {};
    }
    probe = reader;
    if (auto number = probe.u64()) {
      out[key] = std::to_string(*number);
      reader = probe;
      return {};
    }
    return reader.skip();
  });
  return out;
}

class ScriptedDialogs final : public Dialogs {
 public:
  ScriptedDialogs(std::string path, Recorder& recorder) : path_(std::move(path)), recorder_(recorder) {}

  void pick_folder(FolderChosen done) override {
    recorder_.line("dialog pick-folder");
    auto answers = read();
    if (auto it = answers.find("folder"); it != answers.end()) {
      done(it->second);
    } else {
      done(std::nullopt);
    }
  }

  void confirm(std::string question, Confirmed done) override {
    recorder_.line(fmt::format("dialog confirm {}", question));
    done(read()["confirm"] == "yes");
  }

 private:
  std::map<std::string, std::string> read() const {
    std::map<std::string, std::string> answers;
    std::ifstream in(path_);
    std::string line;
    while (std::getline(in, line)) {
      auto eq = line.find('=');
      if (eq != std::string::npos) answers[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return answers;
  }

  std::string path_;
  Recorder& recorder_;
};

// "ready": the page got this far; print its arguments and end the run.
bool ready(Call& call) {
  if (call.command != "ready") return false;
  fmt::print("ready {}\n", call.args_json);
  std::fflush(stdout);
  call.answer("null");
  g_idle_add(
      [](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  return true;
}

bool test_command(Call& call, AppHandle& app) {
  auto args = members(call.args_json);
  if (call.command == "echo") {
    call.answer(call.args_json);
  } else if (call.command == "fail") {
    call.answer(std::unexpected(args["text"]));
  } else if (call.command == "later") {
    std::thread([answer = std::move(call.answer), ms = std::stoul(args["ms"].empty() ? "0" : args["ms"]),
                 value = args["value"]]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      answer(kovra::json::quote(value));
    }).detach();
  } else if (call.command == "emit") {
    std::thread([answer = std::move(call.answer), &app, event = args["event"],
                 count = std::stoul(args["count"].empty() ? "1" : args["count"]), payload = args["payload"]]() mutable {
      for (unsigned long n = 0; n < count; ++n) {
        app.emit(event, fmt::format("{{\"n\":{},\"text\":{}}}", n, kovra::json::quote(payload)));
      }
      answer("null");
    }).detach();
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse(argc, argv);
  if (!options) return 2;
  Recorder recorder(options->record);

  GtkHostOptions host_options;
  host_options.automation = options->automation;
  host_options.automation_name = "kovra-desktop-test";
  // Counts the page's policy violations from before its first script.
  host_options.test_scripts.push_back(
      "window.__kovraPolicyViolations = [];"
      "document.addEventListener('securitypolicyviolation', (e) => {"
      "  window.__kovraPolicyViolations.push({directive: e.violatedDirective, blocked: String(e.blockedURI),"
      "                                       sample: e.sample || ''});"
      "}, true);");
  host_options.observe = [&recorder](std::string_view what) { recorder.line(fmt::format("window {}", what)); };
  if (!options->dialogs.empty()) host_options.dialogs = std::make_unique<ScriptedDialogs>(options->dialogs, recorder);
  auto host = make_gtk_host(std::move(host_options));

  WindowSpec window = app_window();
  window.page = options->page;

  CallHandler commands;
  if (options->handler == "test") {
    commands = [](Call call, AppHandle& app) { return test_command(call, app); };
  }
#ifdef KOVRA_HAVE_COMMANDS
  // The application's own start (its first four steps) and command table.
  std::optional<AppState> state;
  if (options->handler == "app") {
    state.emplace(load_start_session());
    commands = [&state](Call call, AppHandle& app) { return dispatch(std::move(call), *state, app); };
  }
#endif
  if (commands) {
    auto status = host->run(window, [&recorder, &commands](Call call, AppHandle& app) {
      recorder.line(fmt::format("call {} {}", call.command, call.args_json));
      return ready(call) || commands(std::move(call), app);
    });
#ifdef KOVRA_HAVE_COMMANDS
    // As the application ends its run.
    if (state && !close_down(*state)) {
      std::fflush(nullptr);
      std::_Exit(status ? 0 : 1);
    }
#endif
    if (!status) {
      fmt::print(stderr, "kovra-desktop-test: {}\n", status.error().message);
      return 1;
    }
    return 0;
  }
  fmt::print(stderr, "kovra-desktop-test: unknown handler {}\n", options->handler);
  return 2;
}
