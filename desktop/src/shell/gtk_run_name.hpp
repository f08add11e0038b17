// The run's name on the session bus, the two sides of it: the run that
// holds the per-user folder owns the name from before its window exists, and
// a later start of the same folder calls Activate on it through the
// application interface that GIO exports (org.gtk.Application), handing over
// its launcher's start-up identifier so that the launcher's notification
// ends and the window comes to the front at the time of the launch.
//
// Threads: main thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kovra_desktop::shell {

// What a later start hands over with its request, as its launcher gave it;
// "" for none.
struct Activation {
  std::string startup_id;        // DESKTOP_STARTUP_ID, an X11 launcher's, "...._TIME{time}"
  std::string activation_token;  // XDG_ACTIVATION_TOKEN, a Wayland compositor's
};

// The launcher's identifiers from this process's environment.
Activation activation_from_environment();

class RunName {
 public:
  // Takes `name` on the session bus without waiting for the main loop.
  // Null without a session bus, for a name the bus does not take, and when
  // another process owns it.
  static std::unique_ptr<RunName> take(const std::string& name);
  // Gives the name up: a start from then on finds no run to hand over to.
  ~RunName();
  RunName(const RunName&) = delete;
  RunName& operator=(const RunName&) = delete;

  // Calls `present` on the main loop for every later start's request; a
  // request that came before `present` was set is handed to it now.
  void on_activate(std::function<void(const Activation&)> present);

 private:
  struct Bus;
  explicit RunName(std::unique_ptr<Bus> bus);
  void deliver(Activation activation);

  std::unique_ptr<Bus> bus_;
  std::function<void(const Activation&)> present_;
  std::optional<Activation> waiting_;  // a request that came before present_
};

struct HandOverBounds {
  // For the run's name to be owned: a run that has just taken the folder's
  // lock takes it a moment later.
  std::chrono::milliseconds appear{5000};
  // For the run to answer: it does so from its main loop.
  std::chrono::milliseconds answer{10000};
};

// Asks the run named `name` to present its window, handing `activation`
// over. True when it answered within the bounds; false without a session
// bus too.
bool ask_to_present(const std::string& name, const Activation& activation, HandOverBounds bounds = {});

}  // namespace kovra_desktop::shell
