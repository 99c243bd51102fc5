// Desktop door: one GTK window holding a WebKitGTK view that shows the page
// from app://localhost/ and carries the bridge through a script message
// handler and evaluated scripts. Every GTK and WebKit call here runs on the
// thread that called RunWindow; other threads only queue work for it.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/assets.h"
#include "shell/bridge.h"
#include "shell/kit.h"

namespace rq::shell {
namespace {

using nlohmann::json;

constexpr char kScheme[] = "app";
constexpr char kStartPage[] = "app://localhost/index.html";
// Messages are handed to the page in batches of about this many script bytes,
// so a burst of events costs a few evaluations instead of one each.
constexpr std::size_t kBatchBytes = 512 * 1024;
constexpr int kTeardownIterations = 100;

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GRef = std::unique_ptr<T, GObjectUnref>;

// What other threads ask of the GTK thread, in order.
struct Outgoing {
  enum Kind { kScript, kTitle } kind;
  std::string text;
};

class Window final : public Context {
 public:
  explicit Window(const Options& options)
      : options_(options),
        bridge_(options.bound, [this](std::string m) { return Post({Outgoing::kScript, std::move(m)}); },
                [this](std::string_view op, const json& args) { OnOp(op, args); }) {}

  Status Run();

  void EventsEmit(std::string_view name, const json& data) override { bridge_.Emit(name, data); }
  void WindowSetTitle(std::string_view title) override { Post({Outgoing::kTitle, std::string(title)}); }

 private:
  struct Press {
    guint button;
    double xRoot, yRoot;
    guint32 time;
  };

  bool Post(Outgoing item);
  void Flush();
  void Build();
  void Teardown();
  void OnOp(std::string_view op, const json& args);
  void StartDrag();
  void OpenUrl(const std::string& url);
  void Serve(WebKitURISchemeRequest* request);
  void Stop(std::optional<std::string> failure = std::nullopt);

  static gboolean OnFlush(gpointer self);
  static gboolean OnSignal(gpointer self);
  static void OnRequest(WebKitURISchemeRequest* request, gpointer self);
  static void OnMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static gboolean OnDecide(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                           gpointer self);
  static void OnLoad(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void OnCrash(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
  static gboolean OnPress(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean OnRelease(GtkWidget*, GdkEventButton*, gpointer self);
  static void OnDestroy(GtkWidget*, gpointer self);

  const Options& options_;
  Bridge bridge_;
  RelayContext* relay_ = nullptr;  // outlives the window on purpose
  GMainLoop* loop_ = nullptr;
  GtkWidget* window_ = nullptr;  // owns the view; destroyed in Teardown
  WebKitWebView* view_ = nullptr;
  GRef<WebKitUserContentManager> content_;
  GRef<GtkCssProvider> css_;
  guint signalSources_[2] = {0, 0};
  std::optional<Press> press_;
  std::optional<std::string> failure_;

  std::mutex outMu_;
  std::vector<Outgoing> out_;  // guarded by outMu_
  guint flushSource_ = 0;      // guarded by outMu_
  bool closed_ = false;        // guarded by outMu_
};

bool Window::Post(Outgoing item) {
  std::lock_guard lock(outMu_);
  if (closed_) return false;
  out_.push_back(std::move(item));
  // One pending flush drains everything queued before it runs, in order.
  if (flushSource_ == 0) flushSource_ = g_idle_add_full(G_PRIORITY_DEFAULT, OnFlush, this, nullptr);
  return true;
}

gboolean Window::OnFlush(gpointer self) {
  static_cast<Window*>(self)->Flush();
  return G_SOURCE_REMOVE;
}

void Window::Flush() {
  std::vector<Outgoing> items;
  {
    std::lock_guard lock(outMu_);
    items.swap(out_);
    flushSource_ = 0;
  }
  std::string script;
  auto evaluate = [&] {
    if (script.empty()) return;
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
    script.clear();
  };
  for (auto& item : items) {
    if (item.kind == Outgoing::kTitle) {
      gtk_window_set_title(GTK_WINDOW(window_), item.text.c_str());
      continue;
    }
    // A receiver that throws on one message must not cost the others in the batch.
    script += "try{window.__rqReceive(";
    script += item.text;
    script += ")}catch(e){console.error(e)}\n";
    if (script.size() >= kBatchBytes) evaluate();
  }
  evaluate();
}

void Window::Serve(WebKitURISchemeRequest* request) {
  const char* rawPath = webkit_uri_scheme_request_get_path(request);
  auto path = PagePath(rawPath ? rawPath : "");
  std::optional<std::string_view> data;
  if (path && options_.assets) data = options_.assets(*path);
  static constexpr std::string_view kMissing = "not found\n";
  std::string_view body = data ? *data : kMissing;
  std::string type = data ? std::string(MimeType(*path)) : "text/plain";
  type = type.substr(0, type.find(';'));  // WebKit wants the bare MIME type here

  GBytes* bytes = g_bytes_new(body.data(), body.size());  // a copy: the lookup's view may not outlive the call
  GRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  GRef<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
  webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  webkit_uri_scheme_response_set_status(response.get(), data ? 200 : 404, data ? "OK" : "Not Found");
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void Window::OnRequest(WebKitURISchemeRequest* request, gpointer self) { static_cast<Window*>(self)->Serve(request); }

void Window::OnMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // The protocol posts JSON text; an object posted as it is gets the same treatment.
  char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
  if (text == nullptr) {
    std::cerr << "bridge: ignored a page message that is neither text nor JSON\n";
    return;
  }
  std::string copy(text);
  g_free(text);
  static_cast<Window*>(self)->bridge_.Receive(copy);
}

gboolean Window::OnDecide(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string_view target = uri ? uri : "";
  // The page stays on app://; outside addresses go through BrowserOpenURL.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      (target.starts_with("app://localhost/") || target == "about:blank"))
    return FALSE;
  std::cerr << "window: refused navigation to " << target.substr(0, 200) << '\n';
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void Window::OnLoad(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  // A new document has no receiver yet: queue until it says Ready.
  if (event == WEBKIT_LOAD_STARTED) static_cast<Window*>(self)->bridge_.Reset();
}

void Window::OnCrash(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
  static_cast<Window*>(self)->Stop(reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                                       ? "the page's web process ran out of memory"
                                       : "the page's web process ended unexpectedly");
}

gboolean Window::OnPress(GtkWidget*, GdkEventButton* event, gpointer self) {
  if (event->type == GDK_BUTTON_PRESS)
    static_cast<Window*>(self)->press_ = Press{event->button, event->x_root, event->y_root, event->time};
  return FALSE;  // the page gets the click as well
}

gboolean Window::OnRelease(GtkWidget*, GdkEventButton*, gpointer self) {
  static_cast<Window*>(self)->press_.reset();
  return FALSE;
}

void Window::OnDestroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<Window*>(self);
  w->window_ = nullptr;
  w->view_ = nullptr;
  w->Stop();
}

gboolean Window::OnSignal(gpointer self) {
  static_cast<Window*>(self)->Stop();
  return G_SOURCE_CONTINUE;
}

void Window::Stop(std::optional<std::string> failure) {
  if (failure && !failure_) failure_ = std::move(failure);
  if (loop_) g_main_loop_quit(loop_);
}

void Window::StartDrag() {
  if (!press_ || window_ == nullptr) return;
  Press press = *press_;
  press_.reset();
  GdkWindow* surface = gtk_widget_get_window(window_);
  if (surface == nullptr || press.button < 1 || press.button > 5) return;
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(surface)));
  GdkModifierType mask{};
  gdk_window_get_device_position(surface, pointer, nullptr, nullptr, &mask);
  // A click already released by the time the page asked must not start a
  // drag, or the window would follow the mouse with no button down.
  if (!(mask & (GDK_BUTTON1_MASK << (press.button - 1)))) return;
  gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(press.button), static_cast<gint>(press.xRoot),
                             static_cast<gint>(press.yRoot), press.time);
}

void Window::OpenUrl(const std::string& url) {
  if (!IsOpenableUrl(url)) {
    std::cerr << "window: refused to open " << url.substr(0, 200) << " (only http, https and mailto)\n";
    return;
  }
  GError* error = nullptr;
  if (!gtk_show_uri_on_window(GTK_WINDOW(window_), url.c_str(), GDK_CURRENT_TIME, &error)) {
    std::cerr << "window: cannot open " << url << ": " << (error ? error->message : "unknown error") << '\n';
    g_clear_error(&error);
  }
}

void Window::OnOp(std::string_view op, const json& args) {
  if (window_ == nullptr) return;
  auto text = [&]() -> std::optional<std::string> {
    if (args.empty() || !args[0].is_string()) return std::nullopt;
    return args[0].get<std::string>();
  };
  if (op == "WindowSetTitle") {
    if (auto title = text()) gtk_window_set_title(GTK_WINDOW(window_), title->c_str());
  } else if (op == "WindowMinimise") {
    gtk_window_iconify(GTK_WINDOW(window_));
  } else if (op == "Quit") {
    Stop();
  } else if (op == "BrowserOpenURL") {
    if (auto url = text()) OpenUrl(*url);
  } else if (op == "WindowStartDrag") {
    StartDrag();
  } else {
    std::cerr << "bridge: ignored unknown op " << op << '\n';
  }
}

void Window::Build() {
  char colour[64];
  std::snprintf(colour, sizeof colour, "rgba(%d,%d,%d,%.4f)", options_.bgR, options_.bgG, options_.bgB,
                options_.bgA / 255.0);
  // Without the window's own colour the theme's light grey shows until the first paint.
  css_.reset(gtk_css_provider_new());
  std::string css = std::string("window { background-color: ") + colour + "; }";
  gtk_css_provider_load_from_data(css_.get(), css.c_str(), -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css_.get()),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(window_);
  gtk_window_set_title(win, options_.title.c_str());
  gtk_window_set_decorated(win, !options_.frameless);
  gtk_window_set_default_size(win, options_.width, options_.height);
  GdkGeometry hints{};
  hints.min_width = options_.minWidth;
  hints.min_height = options_.minHeight;
  gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(win, options_.resizable);
  g_signal_connect(window_, "destroy", G_CALLBACK(OnDestroy), this);

  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, kScheme, OnRequest, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  content_.reset(webkit_user_content_manager_new());
  g_signal_connect(content_.get(), "script-message-received::bridge", G_CALLBACK(OnMessage), this);
  webkit_user_content_manager_register_script_message_handler(content_.get(), "bridge");
  std::string pageCss = std::string("html { background-color: ") + colour + "; }";
  WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(pageCss.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                            WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
  webkit_user_content_manager_add_style_sheet(content_.get(), sheet);
  webkit_user_style_sheet_unref(sheet);

  view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content_.get()));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  // Software rendering paints this small page sooner and needs no GL driver.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  GdkRGBA background{options_.bgR / 255.0, options_.bgG / 255.0, options_.bgB / 255.0, options_.bgA / 255.0};
  webkit_web_view_set_background_color(view_, &background);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(OnDecide), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(OnLoad), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(OnCrash), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                         WebKitHitTestResult*, gpointer) -> gboolean {
                     return TRUE;  // no browser menu in the tool's window
                   }),
                   nullptr);
  gtk_widget_add_events(GTK_WIDGET(view_), GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(OnPress), this);
  g_signal_connect(view_, "button-release-event", G_CALLBACK(OnRelease), this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
}

Status Window::Run() {
  g_set_prgname(options_.programName.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return Fail("desktop window: cannot open the display");
  loop_ = g_main_loop_new(nullptr, FALSE);
  signalSources_[0] = g_unix_signal_add(SIGINT, OnSignal, this);
  signalSources_[1] = g_unix_signal_add(SIGTERM, OnSignal, this);
  Build();
  relay_ = &RelayContext::Make(*this);
  if (options_.onStartup) options_.onStartup(*relay_);
  webkit_web_view_load_uri(view_, kStartPage);
  gtk_widget_show_all(window_);
  g_main_loop_run(loop_);
  Teardown();
  if (failure_) return Fail(*failure_);
  return {};
}

void Window::Teardown() {
  if (relay_) relay_->Detach();
  if (content_) g_signal_handlers_disconnect_by_data(content_.get(), this);
  {
    std::lock_guard lock(outMu_);
    closed_ = true;
    if (flushSource_ != 0) g_source_remove(flushSource_);
    flushSource_ = 0;
    out_.clear();
  }
  for (guint& id : signalSources_)
    if (id != 0) g_source_remove(std::exchange(id, 0));
  if (window_ != nullptr) {
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(std::exchange(window_, nullptr));
    view_ = nullptr;
  }
  if (css_)
    gtk_style_context_remove_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css_.get()));
  // Let the view's pending clean-up run before the loop goes (bounded: some
  // sources may stay ready forever).
  for (int i = 0; i < kTeardownIterations && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  g_main_loop_unref(std::exchange(loop_, nullptr));
}

}  // namespace

Status RunWindow(const Options& options) {
  Window window(options);
  return window.Run();
}

}  // namespace rq::shell
