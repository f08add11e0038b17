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
//   --native-dialogs     show the real dialogs even with --dialogs given
//
// Test commands: echo (answers its arguments), fail {text} (rejects with the
// text), later {ms, value} (answers value from another thread after ms),
// emit {event, count, payload} (sends count events, payload with "n" added,
// from another thread, then answers null). With either handler, ready (prints
// "ready" and its arguments on standard output and ends the run) and dialog
// {press} (the open question dialog: its text, its buttons in order and the
// default one, or null while none is on screen; press "Return" sends that key
// to it, press = a button's label clicks the button with the pointer).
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

#include "app_config.hpp"
#include "gtk_host.hpp"
#include "gtk_single_run.hpp"
#include "kovra/json.hpp"
#include "kovra_desktop/app.hpp"

namespace {

using namespace kovra_desktop;
using namespace kovra_desktop::shell;

struct Options {
  bool automation = false;
  std::string page = "/index.html";
  std::string handler = "test";
  std::string dialogs;
  std::string record;
  bool native_dialogs = false;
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
    } else if (arg == "--native-dialogs") {
      options.native_dialogs = true;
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

GtkWidget* shown_question_dialog() {
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w != nullptr; w = w->next) {
    if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_mapped(GTK_WIDGET(w->data))) found = GTK_WIDGET(w->data);
  }
  g_list_free(windows);
  return found;
}

// The dialog's buttons in the order they are drawn.
std::vector<GtkWidget*> dialog_buttons(GtkWidget* dialog) {
  std::vector<GtkWidget*> out;
  for (gint response : {GTK_RESPONSE_YES, GTK_RESPONSE_NO, GTK_RESPONSE_OK, GTK_RESPONSE_CANCEL}) {
    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
    if (button == nullptr) continue;
    GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_widget_get_parent(button)));
    for (GList* c = children; c != nullptr; c = c->next) {
      if (GTK_IS_BUTTON(c->data)) out.push_back(GTK_WIDGET(c->data));
    }
    g_list_free(children);
    break;
  }
  return out;
}

std::string button_label(GtkWidget* button) {
  const gchar* label = gtk_button_get_label(GTK_BUTTON(button));
  return label != nullptr ? label : "";
}

// A press and release of the first pointer button at the button's centre,
// handed to GTK as the display would deliver them.
void click_with_pointer(GtkWidget* button) {
  GdkWindow* window = gtk_button_get_event_window(GTK_BUTTON(button));
  GdkDisplay* display = gdk_window_get_display(window);
  for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->button.window = GDK_WINDOW(g_object_ref(window));
    event->button.send_event = TRUE;
    event->button.time = GDK_CURRENT_TIME;
    event->button.button = 1;
    event->button.x = gdk_window_get_width(window) / 2.0;
    event->button.y = gdk_window_get_height(window) / 2.0;
    if (type == GDK_BUTTON_RELEASE) event->button.state = GDK_BUTTON1_MASK;
    gdk_event_set_device(event, gdk_seat_get_pointer(gdk_display_get_default_seat(display)));
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
}

// A key press and release handed to GTK as the display would deliver them.
void press_key(GtkWidget* dialog, guint keyval) {
  GdkWindow* window = gtk_widget_get_window(dialog);
  GdkDisplay* display = gdk_window_get_display(window);
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(window));
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.keyval = keyval;
    if (count > 0) {
      event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
      event->key.group = static_cast<guint8>(keys[0].group);
    }
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
  g_free(keys);
}

bool question_dialog(Call& call) {
  if (call.command != "dialog") return false;
  GtkWidget* dialog = shown_question_dialog();
  if (dialog == nullptr) {
    call.answer("null");
    return true;
  }
  gchar* text = nullptr;
  g_object_get(dialog, "text", &text, nullptr);
  std::string labels;
  std::vector<GtkWidget*> buttons = dialog_buttons(dialog);
  GtkWidget* target = nullptr;
  auto press = members(call.args_json)["press"];
  for (GtkWidget* button : buttons) {
    labels += (labels.empty() ? "" : ",") + kovra::json::quote(button_label(button));
    if (button_label(button) == press) target = button;
  }
  GtkWidget* fallback = gtk_window_get_default_widget(GTK_WINDOW(dialog));
  call.answer(fmt::format("{{\"text\":{},\"buttons\":[{}],\"default\":{}}}", kovra::json::quote(text ? text : ""),
                          labels, kovra::json::quote(fallback != nullptr ? button_label(fallback) : "")));
  g_free(text);
  if (press == "Return") {
    press_key(dialog, GDK_KEY_Return);
  } else if (target != nullptr) {
    click_with_pointer(target);
  }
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
  // The application's own commands keep to its one run per per-user
  // folder, as its main() does.
  std::optional<SingleRun> single;
  if (options->handler == "app") {
    single = claim_single_run();
    host_options.run_name = std::move(single->name);
  }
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
  if (!options->dialogs.empty() && !options->native_dialogs) {
    host_options.dialogs = std::make_unique<ScriptedDialogs>(options->dialogs, recorder);
  }
  auto host = make_gtk_host(std::move(host_options));

  WindowSpec window = app_window();
  window.page = options->page;

  CallHandler commands;
  if (options->handler == "test") {
    commands = [](Call call, AppHandle& app) { return test_command(call, app); };
  }
  // The application's own state and command table, as its main() sets them up.
  AppStatePtr state;
  if (options->handler == "app") {
    state = make_app_state();
    commands = [&state](Call call, AppHandle& app) { return dispatch(std::move(call), *state, app); };
  }
  if (commands) {
    auto status = host->run(window, [&recorder, &commands](Call call, AppHandle& app) {
      recorder.line(fmt::format("call {} {}", call.command, call.args_json));
      return ready(call) || question_dialog(call) || commands(std::move(call), app);
    });
    // As the application ends its run.
    if (state && !close_down(*state)) {
      std::fflush(nullptr);
      std::_Exit(status ? 0 : 1);
    }
    if (!status) {
      fmt::print(stderr, "kovra-desktop-test: {}\n", status.error().message);
      return 1;
    }
    return 0;
  }
  fmt::print(stderr, "kovra-desktop-test: unknown handler {}\n", options->handler);
  return 2;
}
