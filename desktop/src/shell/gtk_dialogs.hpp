// The native dialogs of the GTK host: a folder chooser and a yes-or-no
// question, both modal over the window.
//
// Threads: main thread only, like every GTK call; each answer is given on
// the main thread when the dialog closes.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>

#include "host.hpp"

namespace kovra_desktop::shell {

// `parent` answers the window the dialogs belong to at the moment one opens
// (null once the window is gone).
std::unique_ptr<Dialogs> make_gtk_dialogs(std::function<GtkWindow*()> parent);

}  // namespace kovra_desktop::shell
