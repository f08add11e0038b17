#include "gtk_single_run.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "app_config.hpp"

namespace kovra_desktop::shell {
namespace {

constexpr int kCallTimeoutMs = 3000;

// The object path under which an application of that name is exported.
std::string object_path(const std::string& name) {
  std::string path = "/" + name;
  std::replace(path.begin(), path.end(), '.', '/');
  std::replace(path.begin(), path.end(), '-', '_');
  return path;
}

}  // namespace

bool present_running(const std::string& name) {
  if (!g_application_id_is_valid(name.c_str())) return false;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  GVariantBuilder platform;
  g_variant_builder_init(&platform, G_VARIANT_TYPE_VARDICT);
  GVariant* reply = g_dbus_connection_call_sync(bus, name.c_str(), object_path(name).c_str(), "org.gtk.Application",
                                                "Activate", g_variant_new("(a{sv})", &platform), nullptr,
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

SingleRun claim_single_run() {
  SingleRun run{claim_user_folder(), {}};
  run.name = run_identifier(run.claim.digest);
  if (!run.claim.held_elsewhere) return run;
  if (!run.name.empty() && present_running(run.name)) std::exit(0);
  fmt::print(stderr, "Kovra is already running\n");
  std::exit(1);
}

}  // namespace kovra_desktop::shell
