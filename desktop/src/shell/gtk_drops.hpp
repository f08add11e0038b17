// Files dragged onto the window from outside it (a file manager), reported
// to the page as the events file-drag-enter and file-drop, each with the
// paths ({"paths": [...]}), and file-drag-leave (null). Drags that start in
// the page itself stay the page's.
//
// Threads: main thread only; events are delivered from GTK's signal
// handlers, on the main thread.
#pragma once

#include <gtk/gtk.h>

#include <deque>
#include <functional>
#include <string>
#include <utility>

namespace kovra_desktop::shell {

class FileDrops {
 public:
  // Sends one event with its JSON payload to the page.
  using Deliver = std::function<void(const std::string& event, const std::string& payload_json)>;

  explicit FileDrops(Deliver deliver) : deliver_(std::move(deliver)) {}
  ~FileDrops();
  FileDrops(const FileDrops&) = delete;
  FileDrops& operator=(const FileDrops&) = delete;

  // Takes the drag signals of `view`; this must outlive the view.
  void watch(GtkWidget* view);

 private:
  enum class Step { enter, drop };
  struct Signals;

  void cancel_leave();

  Deliver deliver_;
  bool inside_ = false;
  guint leave_source_ = 0;
  std::deque<Step> steps_;  // one per request for the paths, answered in order
};

}  // namespace kovra_desktop::shell
