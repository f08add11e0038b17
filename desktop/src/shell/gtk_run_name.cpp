/*
 * Keeps one run per session-bus name and hands later starts over to it. `take` registers a
 * GApplication under the name and returns null when the name is invalid, registration fails or
 * another process already owns it. In the owning run, each request's platform data is captured
 * just before its "activate" and passed to the present callback, or held in `waiting_` until
 * `on_activate` supplies one. A later start calls `ask_to_present`, which waits a bounded time for
 * the owner to appear and then calls its Activate method with the launcher's identifiers.
 */
#include "gtk_run_name.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace kovra_desktop::shell {
namespace {

// GApplication, for the platform data of each request, which a plain
// GApplication drops: it comes just before the request's "activate".
struct KovraRunApp {
  GApplication parent;
  // Both strings belong to the request being emitted; they are freed and replaced for each request
  // in before_emit and freed in finalize.
  gchar* startup_id;
  gchar* activation_token;
};
struct KovraRunAppClass {
  GApplicationClass parent_class;
};
// Defines kovra_run_app_get_type and kovra_run_app_parent_class, which the chain-ups below use.
G_DEFINE_TYPE(KovraRunApp, kovra_run_app, G_TYPE_APPLICATION)

void kovra_run_app_init(KovraRunApp*) {}

void kovra_run_app_finalize(GObject* object) {
  auto* self = reinterpret_cast<KovraRunApp*>(object);
  g_free(self->startup_id);
  g_free(self->activation_token);
  G_OBJECT_CLASS(kovra_run_app_parent_class)->finalize(object);
}

void kovra_run_app_before_emit(GApplication* app, GVariant* platform) {
  auto* self = reinterpret_cast<KovraRunApp*>(app);
  // Cleared first so that a request lacking a key does not keep the previous request's value;
  // g_variant_lookup leaves the pointer untouched when the key is absent.
  g_clear_pointer(&self->startup_id, g_free);
  g_clear_pointer(&self->activation_token, g_free);
  g_variant_lookup(platform, "desktop-startup-id", "s", &self->startup_id);
  g_variant_lookup(platform, "activation-token", "s", &self->activation_token);
  // Chaining up keeps GApplication's own handling of the platform data.
  G_APPLICATION_CLASS(kovra_run_app_parent_class)->before_emit(app, platform);
}

void kovra_run_app_class_init(KovraRunAppClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = kovra_run_app_finalize;
  G_APPLICATION_CLASS(klass)->before_emit = kovra_run_app_before_emit;
}

std::string text_or_empty(const gchar* text) { return text ? text : ""; }

// The object path under which GIO exports an application of that name.
std::string object_path(const std::string& name) {
  // For example "a.b-c" becomes "/a/b_c".
  std::string path = "/" + name;
  std::replace(path.begin(), path.end(), '.', '/');
  std::replace(path.begin(), path.end(), '-', '_');
  return path;
}

// Waits on a context of its own, so that nothing else of the process runs
// meanwhile.
bool owner_appears(GDBusConnection* bus, const std::string& name, std::chrono::milliseconds bound) {
  struct Wait {
    bool appeared = false;
    bool over = false;
  } wait;
  GMainContext* context = g_main_context_new();
  // Pushed as thread default so that the watch's callbacks are dispatched on this context and not
  // on the main loop.
  g_main_context_push_thread_default(context);
  guint watch = g_bus_watch_name_on_connection(
      bus, name.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        // Only the appearing matters, so no vanished handler is given.
        static_cast<Wait*>(data)->appeared = static_cast<Wait*>(data)->over = true;
      },
      nullptr, &wait, nullptr);
  GSource* timer = g_timeout_source_new(static_cast<guint>(bound.count()));
  g_source_set_callback(
      timer,
      +[](gpointer data) -> gboolean {
        static_cast<Wait*>(data)->over = true;
        return G_SOURCE_REMOVE;
      },
      &wait, nullptr);
  g_source_attach(timer, context);
  while (!wait.over) g_main_context_iteration(context, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
  g_bus_unwatch_name(watch);
  g_main_context_pop_thread_default(context);
  // Dispatches whatever is still pending, so nothing stays queued on the context when it is
  // released.
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_unref(context);
  return wait.appeared;
}

}  // namespace

Activation activation_from_environment() {
  return {text_or_empty(std::getenv("DESKTOP_STARTUP_ID")), text_or_empty(std::getenv("XDG_ACTIVATION_TOKEN"))};
}

struct RunName::Bus {
  GApplication* app = nullptr;
  ~Bus() { g_clear_object(&app); }
};

RunName::RunName(std::unique_ptr<Bus> bus) : bus_(std::move(bus)) {}

RunName::~RunName() = default;

std::unique_ptr<RunName> RunName::take(const std::string& name) {
  // Null here means the process runs without a single-run name.
  if (name.empty() || !g_application_id_is_valid(name.c_str())) return nullptr;
  auto bus = std::make_unique<Bus>();
  bus->app = G_APPLICATION(g_object_new(kovra_run_app_get_type(), "application-id", name.c_str(), "flags",
                                        G_APPLICATION_DEFAULT_FLAGS, nullptr));
  GError* error = nullptr;
  // Remote means another process already owns the name, so this start is not the run.
  if (!g_application_register(bus->app, nullptr, &error) || g_application_get_is_remote(bus->app)) {
    g_clear_error(&error);
    return nullptr;
  }
  std::unique_ptr<RunName> run(new RunName(std::move(bus)));
  g_signal_connect(
      run->bus_->app, "activate", G_CALLBACK(+[](GApplication* app, gpointer data) {
        // before_emit has just stored this request's identifiers, so they belong to this
        // activation.
        auto* self = reinterpret_cast<KovraRunApp*>(app);
        static_cast<RunName*>(data)->deliver({text_or_empty(self->startup_id), text_or_empty(self->activation_token)});
      }),
      run.get());
  return run;
}

void RunName::on_activate(std::function<void(const Activation&)> present) {
  present_ = std::move(present);
  // A request that came before the callback was set is presented now; only the latest is held.
  if (present_ && waiting_) {
    Activation activation = std::move(*waiting_);
    waiting_.reset();
    present_(activation);
  }
}

void RunName::deliver(Activation activation) {
  if (present_) {
    present_(activation);
  } else {
    // A later request overwrites an earlier one that was never presented.
    waiting_ = std::move(activation);
  }
}

bool ask_to_present(const std::string& name, const Activation& activation, HandOverBounds bounds) {
  if (!g_application_id_is_valid(name.c_str())) return false;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  bool answered = false;
  // When no owner appears within `bounds.appear`, no call is made and the result is false.
  if (owner_appears(bus, name, bounds.appear)) {
    // The keys GTK's own applications hand over, so that the run treats the
    // request as any launcher's.
    GVariantBuilder platform;
    g_variant_builder_init(&platform, G_VARIANT_TYPE_VARDICT);
    if (!activation.startup_id.empty()) {
      g_variant_builder_add(&platform, "{sv}", "desktop-startup-id",
                            g_variant_new_string(activation.startup_id.c_str()));
    }
    if (!activation.activation_token.empty()) {
      g_variant_builder_add(&platform, "{sv}", "activation-token",
                            g_variant_new_string(activation.activation_token.c_str()));
    }
    // NO_AUTO_START keeps the bus from starting a service for the name; the call waits at most
    // `bounds.answer` milliseconds.
    GVariant* reply =
        g_dbus_connection_call_sync(bus, name.c_str(), object_path(name).c_str(), "org.gtk.Application", "Activate",
                                    g_variant_new("(a{sv})", &platform), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                    static_cast<int>(bounds.answer.count()), nullptr, &error);
    // Any reply counts as answered; a timeout or an error leaves the result false.
    if (reply) {
      answered = true;
      g_variant_unref(reply);
    }
    g_clear_error(&error);
  }
  g_object_unref(bus);
  return answered;
}

}  // namespace kovra_desktop::shell
