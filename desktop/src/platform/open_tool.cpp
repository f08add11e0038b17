#include "platform/open_tool.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <fmt/format.h>

#include <memory>
#include <string>

namespace kovra_desktop {
namespace {

namespace fs = kovra::fs;
using kovra::Status;

// GLib's owned objects and texts, let go on every path out.
struct GObjectFree {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectFree>;
struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;
struct GTextFree {
  void operator()(gchar* text) const { g_free(text); }
};
using GTextPtr = std::unique_ptr<gchar, GTextFree>;

// A file manager that is slow to start is given this long to take the
// call; the command runs on the window's event loop.
constexpr int kFileManagerTimeoutMs = 3000;

// Only a session bus that is there: looking for one elsewhere would start
// a bus of its own, which outlives the window.
bool session_bus_present() {
  if (g_getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr) return true;
  const gchar* runtime = g_getenv("XDG_RUNTIME_DIR");
  return runtime != nullptr && access(fmt::format("{}/bus", runtime).c_str(), F_OK) == 0;
}

// The file manager of the desktop session, started by the bus when it is
// installed but not running. False when the session has none.
bool show_by_file_manager(GFile* folder) {
  if (!session_bus_present()) return false;
  GError* raw = nullptr;
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  GErrorPtr error(raw);
  if (!bus) return false;
  GTextPtr uri(g_file_get_uri(folder));
  const gchar* uris[] = {uri.get(), nullptr};
  GVariant* reply =
      g_dbus_connection_call_sync(bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                  "org.freedesktop.FileManager1", "ShowFolders", g_variant_new("(^ass)", uris, ""),
                                  nullptr, G_DBUS_CALL_FLAGS_NONE, kFileManagerTimeoutMs, nullptr, &raw);
  error.reset(raw);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

// The application the desktop opens folders with, started on the folder.
Status show_by_default_application(GFile* folder, const fs::Path& path) {
  GObjectPtr<GAppInfo> app(g_app_info_get_default_for_type("inode/directory", FALSE));
  if (!app) return kovra::fail_general(fmt::format("no file manager is available to show {}", path.native()));
  GObjectPtr<GAppLaunchContext> context(g_app_launch_context_new());
  g_app_launch_context_unsetenv(context.get(), "KOVRA_TOKEN");
  GList files{folder, nullptr, nullptr};
  GError* raw = nullptr;
  const bool started = g_app_info_launch(app.get(), &files, context.get(), &raw);
  GErrorPtr error(raw);
  if (!started) {
    return kovra::fail_general(fmt::format("{} could not show {}: {}", g_app_info_get_display_name(app.get()),
                                           path.native(), error ? error->message : "it did not start"));
  }
  return {};
}

class DesktopFolderOpener final : public FolderOpener {
 public:
  Status show_folder(const fs::Path& folder) override {
    GObjectPtr<GFile> file(g_file_new_for_path(folder.c_str()));
    if (show_by_file_manager(file.get())) return {};
    return show_by_default_application(file.get(), folder);
  }
};

}  // namespace

FolderOpener& desktop_folder_opener() {
  static DesktopFolderOpener opener;
  return opener;
}

}  // namespace kovra_desktop
