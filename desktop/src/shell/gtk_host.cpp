// The GTK host's window: the web view on the app origin's scheme, the policy
// that keeps the page to it, the bridge's messages in and the events out, and
// the window operations. The dialogs are in gtk_dialogs.cpp, file drops in
// gtk_drops.cpp; automation is compiled in only with KOVRA_SHELL_AUTOMATION.
#include "gtk_host.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "bridge.hpp"
#include "gl_renderer.hpp"
#include "gtk_dialogs.hpp"
#include "gtk_drops.hpp"
#include "pages.hpp"

namespace kovra_desktop::shell {
namespace {

constexpr const char* kHandlerName = "kovraBridge";
constexpr const char* kDeliverBody =
    "const deliver = globalThis.__kovraHostDeliver;"
    "if (typeof deliver === 'function') deliver(name, payload);";

using Task = std::move_only_function<void()>;

// Runs `task` on the main loop: at once when called there, else queued.
void on_main(Task task) {
  auto* boxed = new Task(std::move(task));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<Task*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<Task*>(data); });
}

// Taken as bytes, not as a C string: a text holding U+0000 must arrive whole,
// or "session_info\u0000junk" would run `session_info`.
std::string string_property(JSCValue* object, const char* name) {
  std::string out;
  JSCValue* value = jsc_value_object_get_property(object, name);
  if (value && jsc_value_is_string(value)) {
    GBytes* bytes = jsc_value_to_string_as_bytes(value);
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    if (data) out.assign(data, size);
    g_bytes_unref(bytes);
  }
  if (value) g_object_unref(value);
  return out;
}

// The app origin answers with its embedded files, HTML pages with the policy
// header; anything else on the scheme is not found.
void serve(WebKitURISchemeRequest* request, gpointer) {
  const gchar* uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<pages::Served> served;
  if (uri && is_app_page(uri)) served = pages::serve(webkit_uri_scheme_request_get_path(request));

  auto* body = new std::string(served ? std::move(served->body) : std::string());
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer data) { delete static_cast<std::string*>(data); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (served) {
    std::string type(served->content_type);
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    soup_message_headers_replace(headers, "Content-Type", type.c_str());
    if (served->policy) soup_message_headers_replace(headers, "Content-Security-Policy", served->policy->c_str());
  } else {
    webkit_uri_scheme_response_set_status(response, 404, "Not Found");
    webkit_uri_scheme_response_set_content_type(response, "text/plain");
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The app origin's scheme, served from the embedded page files.
void register_app_scheme(WebKitWebContext* context) {
  std::string scheme(kScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), &serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

// Each render leaves the replaced markup to the collector, and the engine
// releases it only under memory pressure, which by default starts at half
// of up to 3 GB: a long browse grew the web process past 1.5 GB before it
// gave memory back. With this limit it releases caches from about 460 MB
// and collects from about 510 MB; nothing is ever killed for its size. The
// cache threshold sits just under the collecting one: releasing caches on
// every poll from a third of the limit cost a browse cycle about 5 %.
constexpr guint kPageMemoryLimitMb = 1024;
constexpr double kReleaseCachesAt = 0.45;
constexpr double kCollectAt = 0.5;

// The one context of the process: the app scheme and the memory settings.
WebKitWebContext* page_context() {
  static WebKitWebContext* context = [] {
    WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(memory, kPageMemoryLimitMb);
    webkit_memory_pressure_settings_set_kill_threshold(memory, 0);
    webkit_memory_pressure_settings_set_strict_threshold(memory, kCollectAt);
    webkit_memory_pressure_settings_set_conservative_threshold(memory, kReleaseCachesAt);
    auto* made = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", memory, nullptr));
    webkit_memory_pressure_settings_free(memory);
    register_app_scheme(made);
    return made;
  }();
  return context;
}

// Only the app origin may be shown; nothing opens a second window.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri && is_app_page(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: webkit_policy_decision_ignore(decision); return TRUE;
    default: return FALSE;
  }
}

// The page keeps to its one window: no navigating away, no second window,
// no permission of any kind.
void guard_view(WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(&decide_policy), nullptr);
  g_signal_connect(view, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
                   nullptr);
  g_signal_connect(view, "permission-request",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
                     webkit_permission_request_deny(request);
                     return TRUE;
                   }),
                   nullptr);
}

class GtkHost final : public Host {
 public:
  explicit GtkHost(GtkHostOptions options)
      : options_(std::move(options)),
        token_(new_token()),
        dialogs_(options_.dialogs ? std::move(options_.dialogs)
                                  : make_gtk_dialogs([this] { return window_ ? GTK_WINDOW(window_) : nullptr; })),
        drops_([this](const std::string& event, const std::string& payload) { deliver(event, payload); }) {}

  kovra::Status run(const WindowSpec& spec, CallHandler handler) override;

  void emit(std::string_view event, std::string payload_json) override {
    on_main([this, event = std::string(event), payload = std::move(payload_json)] { deliver(event, payload); });
  }

  Dialogs& dialogs() override { return *dialogs_; }

  void window_op(WindowOp op) override {
    if (options_.observe) options_.observe(window_op_name(op));
    if (!window_) return;
    GtkWindow* window = GTK_WINDOW(window_);
    switch (op) {
      case WindowOp::minimize: gtk_window_iconify(window); break;
      case WindowOp::toggle_maximize:
        if (gtk_window_is_maximized(window)) {
          gtk_window_unmaximize(window);
        } else {
          gtk_window_maximize(window);
        }
        break;
      case WindowOp::close: gtk_window_close(window); break;
      case WindowOp::start_dragging:
        if (press_.valid) {
          gtk_window_begin_move_drag(window, static_cast<gint>(press_.button), press_.x_root, press_.y_root,
                                     press_.time);
        }
        break;
    }
  }

 private:
  struct Press {
    bool valid = false;
    guint button = 0;
    gint x_root = 0, y_root = 0;
    guint32 time = 0;
  };

  void deliver(const std::string& event, const std::string& payload) {
    if (!view_ || !is_app_page(current_uri())) return;
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "name", "s", event.c_str());
    g_variant_dict_insert(&args, "payload", "s", payload.c_str());
    webkit_web_view_call_async_javascript_function(view_, kDeliverBody, -1, g_variant_dict_end(&args), nullptr, nullptr,
                                                   nullptr, nullptr, nullptr);
  }

  std::string current_uri() const {
    const gchar* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    return uri ? uri : "";
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* self = static_cast<GtkHost*>(data);
    BridgeRequest request;
    request.page_uri = self->current_uri();
    if (jsc_value_is_object(message)) {
      request.token = string_property(message, "token");
      request.op = string_property(message, "op");
      request.command = string_property(message, "command");
      request.args_json = string_property(message, "args");
      request.action = string_property(message, "action");
      request.question = string_property(message, "question");
      request.call = string_property(message, "call");
    }
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
    Reply answer = [pending = std::move(pending)](std::string encoded) mutable {
      on_main([pending = std::move(pending), encoded = std::move(encoded)] { pending->send(encoded); });
    };
    handle_request(std::move(request), self->token_, *self, self->handler_, self->calls_, std::move(answer));
    return TRUE;
  }

  // The page's side of one reply, let go on the main thread whether or not
  // it was sent: the reply of a page that is gone is never sent.
  struct PendingReply {
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply(webkit_script_message_reply_ref(reply)), context(JSC_CONTEXT(g_object_ref(context))) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    ~PendingReply() {
      on_main([reply = reply, context = context] {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
      });
    }
    void send(const std::string& encoded) {
      GBytes* bytes = g_bytes_new(encoded.data(), encoded.size());
      JSCValue* value = jsc_value_new_string_from_bytes(context, bytes);
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      g_bytes_unref(bytes);
    }
    WebKitScriptMessageReply* reply;
    JSCContext* context;
  };

  // A page whose web process died leaves a blank window: say why and load
  // it again (its boot resumes the saved sign-in, the place and a running
  // transfer), unless the last reload ended the same way at once.
  static void on_web_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    auto* self = static_cast<GtkHost*>(data);
    self->calls_.page_gone();
    const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit" : "crashed";
    const gint64 now = g_get_monotonic_time();
    if (self->last_reload_us_ && now - self->last_reload_us_ < kReloadQuietUs) {
      fmt::print(stderr, "the page's web process {} again at once; the page is not loaded again\n", why);
      return;
    }
    self->last_reload_us_ = now;
    fmt::print(stderr, "the page's web process {}; loading the page again\n", why);
    // At the address the page showed last: its fragment holds where the user
    // was, which a reload (the history entry's older address) may not.
    std::string uri = self->current_uri();
    if (is_app_page(uri)) {
      webkit_web_view_load_uri(view, uri.c_str());
    } else {
      webkit_web_view_reload(view);
    }
  }
  static constexpr gint64 kReloadQuietUs = 10 * G_USEC_PER_SEC;

  void build_window(const WindowSpec& spec);
  void present(const Activation& activation);

#ifdef KOVRA_SHELL_AUTOMATION
  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<GtkHost*>(data)->view_;
  }
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* self = static_cast<GtkHost*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->options_.automation_name.c_str());
    webkit_application_info_set_version(info, 0, 1, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkHost::on_create_web_view), data);
  }
#endif

  GtkHostOptions options_;
  std::string token_;
  CallHandler handler_;
  CallKeeper calls_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  Press press_;
  gint64 last_reload_us_ = 0;
  std::unique_ptr<Dialogs> dialogs_;
  FileDrops drops_;
};

GdkPixbuf* window_icon(const std::string& key) {
  const pages::EmbeddedFile* file = pages::find(key);
  if (!file) return nullptr;
  auto png = pages::contents(*file);
  if (!png) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GdkPixbuf* icon = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    icon = gdk_pixbuf_loader_get_pixbuf(loader);
    if (icon) g_object_ref(icon);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return icon;
}

void GtkHost::build_window(const WindowSpec& spec) {
  WebKitWebContext* context = page_context();

  bool automation = false;
#ifdef KOVRA_SHELL_AUTOMATION
  automation = options_.automation;
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(&GtkHost::on_automation_started), this);
  }
#endif

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                   G_CALLBACK(&GtkHost::on_message), this);
  std::string allowed = std::string(kAppOrigin) + "/*";
  const gchar* allow_list[] = {allowed.c_str(), nullptr};
  std::string script = bridge_script(token_);
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
#ifdef KOVRA_SHELL_AUTOMATION
  for (const std::string& source : options_.test_scripts) {
    WebKitUserScript* probe = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content, probe);
    webkit_user_script_unref(probe);
  }
#endif

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // On a software rasterizer the engine's GL painting is slower than its CPU
  // painter and its threads have crashed in the rasterizer under load.
  if (std::optional<std::string> renderer = display_gl_renderer(); renderer && is_software_renderer(*renderer)) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                       "settings", settings, "is-controlled-by-automation", automation, nullptr));
  g_object_unref(content);
  g_object_unref(settings);

  guard_view(view_);
  // Ending a WebDriver session closes the page: close the window with it.
  g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                     auto* self = static_cast<GtkHost*>(data);
                     if (self->window_) gtk_widget_destroy(self->window_);
                   }),
                   this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&GtkHost::on_web_process_ended), this);
  // A new load replaces the page: the calls of the one before are lost.
  g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     if (event == WEBKIT_LOAD_STARTED) static_cast<GtkHost*>(data)->calls_.page_gone();
                   }),
                   this);
  // The press that a window drag started by the page continues.
  g_signal_connect(view_, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventButton* event, gpointer data) {
                     auto* self = static_cast<GtkHost*>(data);
                     self->press_.valid = true;
                     self->press_.button = event->button;
                     self->press_.x_root = static_cast<gint>(event->x_root);
                     self->press_.y_root = static_cast<gint>(event->y_root);
                     self->press_.time = event->time;
                     return FALSE;
                   }),
                   this);

  drops_.watch(GTK_WIDGET(view_));

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), spec.title.c_str());
  // The page draws the one title bar, with the window's buttons: the window
  // has the toolkit's own frame (its edges resize the window, its shadow
  // shows where the desktop composites), without a title bar of its own or
  // of the window manager's.
  GtkWidget* no_titlebar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_set_no_show_all(no_titlebar, TRUE);
  gtk_window_set_titlebar(GTK_WINDOW(window_), no_titlebar);
  gtk_window_set_default_size(GTK_WINDOW(window_), spec.width, spec.height);
  // The minimum is the page's: asked of the web view, the toolkit adds its
  // frame's resize edges to the window's.
  gtk_widget_set_size_request(GTK_WIDGET(view_), spec.min_width, spec.min_height);
  if (GdkPixbuf* icon = window_icon(spec.icon)) {
    gtk_window_set_icon(GTK_WINDOW(window_), icon);
    g_object_unref(icon);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* self = static_cast<GtkHost*>(data);
                     self->window_ = nullptr;
                     self->view_ = nullptr;
                     gtk_main_quit();
                   }),
                   this);

  std::string uri = std::string(kAppOrigin) + spec.page;
  webkit_web_view_load_uri(view_, uri.c_str());
  gtk_widget_show_all(window_);
  gtk_widget_grab_focus(GTK_WIDGET(view_));
}

// The time of the launch that an X11 launcher's identifier ends with
// ("..._TIME{time}"), as the window manager knows it.
guint32 launch_time(const std::string& startup_id) {
  auto at = startup_id.rfind("_TIME");
  if (at == std::string::npos) return GDK_CURRENT_TIME;
  return static_cast<guint32>(std::strtoul(startup_id.c_str() + at + 5, nullptr, 10));
}

// Asked by type name: gdkx.h brings X11's macros (Status, None), which
// clash with names of ours.
bool on_x11(GdkDisplay* display) {
  const GType x11 = g_type_from_name("GdkX11Display");
  return x11 != 0 && display != nullptr && G_TYPE_CHECK_INSTANCE_TYPE(display, x11);
}

// Another start of the same per-user folder asks for the window: it comes to
// the front. Given the launcher's identifier, the window ends the launcher's
// notification with it and comes forward at the time of the launch, which
// lets the window manager put it in front of what was done before.
void GtkHost::present(const Activation& activation) {
  const bool x11 = on_x11(gdk_display_get_default());
  const std::string& id =
      x11 || activation.activation_token.empty() ? activation.startup_id : activation.activation_token;
  if (options_.observe) options_.observe(id.empty() ? "present" : "present " + id);
  if (!window_) return;
  if (!id.empty()) gtk_window_set_startup_id(GTK_WINDOW(window_), id.c_str());
  gtk_window_present_with_time(GTK_WINDOW(window_), x11 ? launch_time(id) : GDK_CURRENT_TIME);
}

kovra::Status GtkHost::run(const WindowSpec& spec, CallHandler handler) {
  if (!gtk_init_check(nullptr, nullptr)) {
    return kovra::fail_general(
        "cannot open a window: no display (DISPLAY or WAYLAND_DISPLAY is not set or not reachable)");
  }
  handler_ = std::move(handler);
  // The page has one dark look; the native popups over it (a select's menu)
  // take the theme's dark variant to match.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  build_window(spec);
  // The main thread keeps the main context for the rest of the process, so
  // that an answer or event sent after the loop has ended is left queued
  // rather than run on the sending worker's thread (which GLib would do for
  // a context that nobody owns).
  g_main_context_acquire(g_main_context_default());
  // Requests that came while the window was being built are answered now.
  if (options_.run_name) options_.run_name->on_activate([this](const Activation& a) { present(a); });
  gtk_main();
  // Gone from the bus: a start from now on finds the run ending.
  options_.run_name.reset();
  return {};
}

}  // namespace

std::unique_ptr<Host> make_gtk_host(GtkHostOptions options) { return std::make_unique<GtkHost>(std::move(options)); }

}  // namespace kovra_desktop::shell
