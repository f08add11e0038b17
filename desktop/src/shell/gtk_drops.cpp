/*
 * Turns drags onto the web view into page events: "file-drag-enter" and "file-drop" carry
 * {"paths":[...]}, and "file-drag-leave" carries null. Only drags from outside this process that
 * offer a URI list are taken. The paths arrive later through drag-data-received, so motion and
 * drop queue a Step and request the data, and data_received takes steps in order. A leave waits
 * for an idle callback, so that the leave GTK sends before a drop can be cancelled by the drop.
 */
#include "gtk_drops.hpp"

#include "gtk_paths.hpp"
#include "kovra/json.hpp"

namespace kovra_desktop::shell {
namespace {

GdkAtom uri_list() { return gdk_atom_intern_static_string("text/uri-list"); }

bool is_file_drag(GdkDragContext* context) {
  // A source widget means the drag began inside this process, such as within the page, so it is
  // left to the view.
  if (gtk_drag_get_source_widget(context)) return false;
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list()) return true;
  }
  return false;
}

// {"paths": [...]}: the dropped files that have a local path.
std::string paths_json(GtkSelectionData* selection) {
  kovra::json::Writer paths;
  paths.begin_object().key("paths").begin_array();
  if (gchar** uris = gtk_selection_data_get_uris(selection)) {
    for (gchar** uri = uris; *uri; ++uri) {
      // URIs that are not local files are skipped, so the list may be empty.
      if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
        paths.string(utf8_path(path));
        g_free(path);
      }
    }
    g_strfreev(uris);
  }
  paths.end_array().end_object();
  return paths.text();
}

}  // namespace

struct FileDrops::Signals {
  static gboolean motion(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
    auto* self = static_cast<FileDrops*>(data);
    // FALSE lets the view's own handlers take drags that are not file drags.
    if (!is_file_drag(context)) return FALSE;
    self->cancel_leave();
    // Data is requested only on the first motion inside; later motions only renew the copy status.
    if (!self->inside_) {
      self->inside_ = true;
      self->steps_.push_back(Step::enter);
      gtk_drag_get_data(widget, context, uri_list(), time);
    }
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
  }

  static void leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
    auto* self = static_cast<FileDrops*>(data);
    // A leave while outside, or with one already pending, does nothing.
    if (!self->inside_ || self->leave_source_) return;
    // GTK sends a leave just before every drop: hold it back until the
    // events of this moment are through.
    self->leave_source_ = g_idle_add(
        [](gpointer data) -> gboolean {
          auto* self = static_cast<FileDrops*>(data);
          self->leave_source_ = 0;
          self->inside_ = false;
          self->deliver_("file-drag-leave", "null");
          return G_SOURCE_REMOVE;
        },
        self);
  }

  static gboolean drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
    auto* self = static_cast<FileDrops*>(data);
    if (!is_file_drag(context)) return FALSE;
    self->cancel_leave();
    // Cleared so that the next motion counts as a new enter.
    self->inside_ = false;
    self->steps_.push_back(Step::drop);
    gtk_drag_get_data(widget, context, uri_list(), time);
    return TRUE;
  }

  static void data_received(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint,
                            guint time, gpointer data) {
    auto* self = static_cast<FileDrops*>(data);
    // An empty queue means this code requested no data, so the signal goes on. Otherwise emission
    // stops so the view does not handle the data itself.
    if (self->steps_.empty()) return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    Step step = self->steps_.front();
    self->steps_.pop_front();
    std::string paths = paths_json(selection);
    if (step == Step::enter) {
      self->deliver_("file-drag-enter", paths);
    } else {
      self->deliver_("file-drop", paths);
      // Only a drop finishes the drag: success, and no delete of the source, since the action is a
      // copy.
      gtk_drag_finish(context, TRUE, FALSE, time);
    }
  }
};

// A pending leave callback would otherwise run with a dangling pointer to this object.
FileDrops::~FileDrops() { cancel_leave(); }

void FileDrops::watch(GtkWidget* view) {
  g_signal_connect(view, "drag-motion", G_CALLBACK(&Signals::motion), this);
  g_signal_connect(view, "drag-leave", G_CALLBACK(&Signals::leave), this);
  g_signal_connect(view, "drag-drop", G_CALLBACK(&Signals::drop), this);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(&Signals::data_received), this);
}

void FileDrops::cancel_leave() {
  if (leave_source_) g_source_remove(leave_source_);
  leave_source_ = 0;
}

}  // namespace kovra_desktop::shell
