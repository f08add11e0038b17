// The host on GTK 3 and WebKitGTK: the window (gtk_host.cpp), its dialogs
// (gtk_dialogs.hpp) and the files dropped onto it (gtk_drops.hpp).
//
// Threads: make the host on any thread, then call `run` on the main thread
// (see host.hpp); `observe` is called on the main thread, also with
// "present" when another start has the window presented ("present {id}"
// with the launcher's start-up identifier that start handed over).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gtk_run_name.hpp"
#include "host.hpp"

namespace kovra_desktop::shell {

struct GtkHostOptions {
  // The host's dialogs in place of the native folder chooser and question
  // dialog (test builds); null for the native ones.
  std::unique_ptr<Dialogs> dialogs;
  // Told of every window operation the page asks for (test builds).
  std::function<void(std::string_view what)> observe;
  // Lets a WebDriver session take the window. Only a build of the shell
  // compiled with KOVRA_SHELL_AUTOMATION honours it; the product's ignores it.
  bool automation = false;
  // The name a WebDriver session knows the application by.
  std::string automation_name;
  // The run's name on the session bus, taken before the host was made
  // (gtk_single_run.hpp); when set, every later start of the same per-user
  // folder has the window presented, and the name goes when the window has
  // closed. Null for none.
  std::unique_ptr<RunName> run_name;
  // Further scripts for the page's main frame at document start, in the page's
  // own world (automation builds only: the tests' probes).
  std::vector<std::string> test_scripts;
};

std::unique_ptr<Host> make_gtk_host(GtkHostOptions options);

}  // namespace kovra_desktop::shell
