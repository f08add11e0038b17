/*
 * Implements the host's dialogs with GTK: a native folder chooser and a yes-or-no message dialog,
 * each modal over the window that parent_ answers when it opens. The callback is moved into a heap
 * Boxed that rides as the signal's user data. The response handler calls it, deletes the box and
 * releases the dialog. A dialog that never responds keeps its box.
 */
#include "gtk_dialogs.hpp"

#include <optional>
#include <string>
#include <utility>

#include "gtk_paths.hpp"

namespace kovra_desktop::shell {
namespace {

// Wraps a callback so it fits through the single pointer a GLib signal carries.
template <typename F>
struct Boxed {
  F done;
};

class GtkDialogs final : public Dialogs {
 public:
  explicit GtkDialogs(std::function<GtkWindow*()> parent) : parent_(std::move(parent)) {}

  void pick_folder(FolderChosen done) override {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        "Choose a folder", parent_(), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Choose", "_Cancel");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    auto* box = new Boxed<FolderChosen>{std::move(done)};
    // The lambda captures nothing, so unary + makes it a plain function pointer for G_CALLBACK.
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                       auto* box = static_cast<Boxed<FolderChosen>*>(data);
                       std::optional<std::string> path;
                       // Cancel or closing gives nullopt, and so does an accepted choice with no
                       // local filename.
                       if (response == GTK_RESPONSE_ACCEPT) {
                         if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                           path = utf8_path(name);
                           g_free(name);
                         }
                       }
                       box->done(std::move(path));
                       delete box;
                       // The native chooser is a GObject, not a widget, so it is released by
                       // unref; the message dialog below is destroyed as a widget.
                       g_object_unref(dialog);
                     }),
                     box);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

  void confirm(std::string question, Confirmed done) override {
    GtkWidget* dialog = gtk_message_dialog_new(parent_(), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO,
                                               "%s", question.c_str());
    // The questions guard deletions: Enter alone must not delete anything.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO);
    auto* box = new Boxed<Confirmed>{std::move(done)};
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
                       auto* box = static_cast<Boxed<Confirmed>*>(data);
                       box->done(response == GTK_RESPONSE_YES);
                       delete box;
                       gtk_widget_destroy(GTK_WIDGET(dialog));
                     }),
                     box);
    gtk_widget_show(dialog);
  }

 private:
  std::function<GtkWindow*()> parent_;
};

}  // namespace

std::unique_ptr<Dialogs> make_gtk_dialogs(std::function<GtkWindow*()> parent) {
  return std::make_unique<GtkDialogs>(std::move(parent));
}

}  // namespace kovra_desktop::shell
