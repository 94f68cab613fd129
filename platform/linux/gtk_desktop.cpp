#include "platform/linux/gtk_desktop.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "core/base/json_write.hpp"

namespace marn {
namespace {

constexpr const char* kHandlerName = "marn";

Error no_window(std::string_view label) {
  return Error("there is no window \"" + std::string(label) + "\"");
}

std::string read_program_path() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

// The path of an app URI with its query and fragment dropped, or none for any other URI.
std::optional<std::string> app_path(std::string_view uri) {
  if (uri.substr(0, kAppOrigin.size()) != kAppOrigin) return std::nullopt;
  std::string_view rest = uri.substr(kAppOrigin.size());
  if (!rest.empty() && rest.front() != '/') return std::nullopt;  // marn://application/...
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.empty() || rest == "/") return std::string("/index.html");
  return std::string(rest);
}

bool is_app_uri(std::string_view uri) { return app_path(uri).has_value(); }

// The framed rectangle from the X server itself, in its (physical) pixels: GDK's frame extents
// are in points and lose a pixel of an odd frame at scale 2.
bool physical_frame(GdkWindow* gdk, GtkWindowState& s) {
  if (!GDK_IS_X11_WINDOW(gdk)) return false;
  GdkDisplay* display = gdk_window_get_display(gdk);
  Display* dpy = GDK_DISPLAY_XDISPLAY(display);
  const ::Window xid = GDK_WINDOW_XID(gdk);
  gdk_x11_display_error_trap_push(display);
  int x = 0, y = 0;
  ::Window child = 0, root = 0;
  int gx = 0, gy = 0;
  unsigned int w = 0, h = 0, border = 0, depth = 0;
  bool ok = XGetGeometry(dpy, xid, &root, &gx, &gy, &w, &h, &border, &depth) != 0 &&
            XTranslateCoordinates(dpy, xid, root, 0, 0, &x, &y, &child) != 0;
  long extents[4] = {0, 0, 0, 0};  // left, right, top, bottom
  if (ok) {
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom prop = gdk_x11_get_xatom_by_name_for_display(display, "_NET_FRAME_EXTENTS");
    if (XGetWindowProperty(dpy, xid, prop, 0, 4, False, XA_CARDINAL, &type, &format, &n, &after, &data) ==
            Success &&
        data) {
      if (type == XA_CARDINAL && format == 32 && n == 4) {
        for (int i = 0; i < 4; ++i) extents[i] = reinterpret_cast<long*>(data)[i];
      }
      XFree(data);
    }
  }
  if (gdk_x11_display_error_trap_pop(display) != 0) return false;
  if (!ok) return false;
  s.x = static_cast<std::int32_t>(x - extents[0]);
  s.y = static_cast<std::int32_t>(y - extents[2]);
  s.width = static_cast<std::uint32_t>(w + extents[0] + extents[1]);
  s.height = static_cast<std::uint32_t>(h + extents[2] + extents[3]);
  return true;
}


}  // namespace

std::string page_bridge_script() {
  // Calls go out as one JSON text and come back as one; a page sees a value or a rejection
  // carrying one string. Events arrive through deliver, which the host calls with the event's
  // name and its payload as arguments: nothing of theirs is ever part of a script's source.
  return R"JS((() => {
  if (window.marn) return;
  const post = (text) => window.webkit.messageHandlers.marn.postMessage(text);
  const handlers = new Map();
  const asText = (e) => (typeof e === 'string' ? e : String((e && e.message) || e));
  function invoke(name, args) {
    let text;
    try {
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        const bytes = args instanceof ArrayBuffer ? new Uint8Array(args)
            : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
        text = JSON.stringify({cmd: String(name), bytes: Array.from(bytes)});
      } else {
        text = JSON.stringify({cmd: String(name), args: args === undefined ? {} : args});
      }
    } catch (e) {
      return Promise.reject(asText(e));
    }
    return post(text).then((reply) => {
      if (typeof reply !== 'string') throw "the app didn't answer";
      const r = JSON.parse(reply);
      if (Object.prototype.hasOwnProperty.call(r, 'error')) throw String(r.error);
      return r.ok;
    }, (e) => { throw asText(e); });
  }
  function listen(event, fn) {
    return invoke('plugin:event|listen', {event: String(event)}).then((id) => {
      handlers.set(id, {event: String(event), fn});
      return id;
    });
  }
  function unlisten(id) {
    handlers.delete(id);
    return invoke('plugin:event|unlisten', {id});
  }
  function deliver(event, payload) {
    const value = JSON.parse(payload);
    for (const h of Array.from(handlers.values())) {
      if (h.event !== event) continue;
      try { h.fn(value); } catch (e) { console.error(e); }
    }
  }
  Object.defineProperty(window, '__marnDeliver', {value: deliver});
  Object.defineProperty(window, 'marn', {value: Object.freeze({invoke, listen, unlisten})});
})();
)JS";
}

// A page's pending reply: WebKit's reply object and the script context its value is made in.
// Released on the main thread only.
struct PendingReply {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  ~PendingReply() {
    if (reply) webkit_script_message_reply_unref(reply);
    if (context) g_object_unref(context);
  }
  void answer(const std::string& text) {
    if (!reply) return;
    JSCValue* v = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    webkit_script_message_reply_unref(reply);
    reply = nullptr;
  }
};

struct GtkDesktop::Impl {
  explicit Impl(GtkDesktopOptions o) : options(std::move(o)) {}

  // What outlives the desktop: replies a command still holds ask it whether it is there.
  struct Alive {
    std::mutex mu;
    Impl* impl = nullptr;
    std::thread::id main_thread;
  };
  std::shared_ptr<Alive> alive = std::make_shared<Alive>();

  struct AppWindow {
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    std::string committed_uri;
    std::map<std::uint64_t, std::string> listeners;  // id -> event
    Impl* impl = nullptr;
  };

  GtkDesktopOptions options;
  std::string program;
  std::thread::id main_thread = std::this_thread::get_id();
  GtkApplication* application = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitSettings* settings = nullptr;
  bool held = false;
  bool ending = false;
  int exit_code = 0;
  std::atomic<bool> restart_wanted{false};
  std::uint64_t next_listener = 1;

  std::vector<std::unique_ptr<AppWindow>> windows;  // main thread only

  // The facts other threads read, by label.
  mutable std::mutex facts_mu;
  std::map<std::string, GtkWindowState, std::less<>> facts;

  // Jobs posted from other threads, run in order by one idle source.
  std::mutex jobs_mu;
  std::deque<MainThreadJob> jobs;
  bool idle_pending = false;
  bool loop_ended = false;

  AppWindow* find(std::string_view label) const {
    for (auto& w : windows)
      if (w->label == label) return w.get();
    return nullptr;
  }
  AppWindow* find_view(WebKitWebView* view) const {
    for (auto& w : windows)
      if (w->view == view) return w.get();
    return nullptr;
  }

  // --- main-thread jobs ------------------------------------------------------------------
  bool post(MainThreadJob job) {
    if (std::this_thread::get_id() == main_thread) {
      {
        std::lock_guard lock(jobs_mu);
        if (loop_ended) return false;
      }
      job();
      return true;
    }
    std::lock_guard lock(jobs_mu);
    if (loop_ended) return false;
    jobs.push_back(std::move(job));
    if (!idle_pending) {
      idle_pending = true;
      g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::run_jobs, this, nullptr);
    }
    return true;
  }
  static gboolean run_jobs(gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    for (;;) {
      MainThreadJob job;
      {
        std::lock_guard lock(impl->jobs_mu);
        if (impl->jobs.empty() || impl->loop_ended) {
          impl->idle_pending = false;
          return G_SOURCE_REMOVE;
        }
        job = std::move(impl->jobs.front());
        impl->jobs.pop_front();
      }
      job();
    }
  }
  void end_loop() {
    std::deque<MainThreadJob> dropped;
    std::lock_guard lock(jobs_mu);
    loop_ended = true;
    dropped.swap(jobs);
  }

  // --- window facts ------------------------------------------------------------------------
  void update_facts(AppWindow& w) {
    GtkWindowState s;
    {
      std::lock_guard lock(facts_mu);
      auto it = facts.find(w.label);
      if (it != facts.end()) s = it->second;
    }
    GdkWindow* gdk = gtk_widget_get_window(w.window);
    s.visible = gtk_widget_get_mapped(w.window) && gtk_widget_get_visible(w.window);
    if (gdk) {
      const GdkWindowState st = gdk_window_get_state(gdk);
      s.minimized = (st & GDK_WINDOW_STATE_ICONIFIED) != 0;
      s.scale = gdk_window_get_scale_factor(gdk);
      if (s.visible && !physical_frame(gdk, s)) {
        GdkRectangle frame{};
        gdk_window_get_frame_extents(gdk, &frame);
        const double k = s.scale;
        s.x = static_cast<std::int32_t>(std::lround(frame.x * k));
        s.y = static_cast<std::int32_t>(std::lround(frame.y * k));
        s.width = static_cast<std::uint32_t>(std::lround(frame.width * k));
        s.height = static_cast<std::uint32_t>(std::lround(frame.height * k));
      }
    }
    s.focused = gtk_window_is_active(GTK_WINDOW(w.window));
    std::lock_guard lock(facts_mu);
    facts[w.label] = s;
  }
  static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<AppWindow*>(data);
    w->impl->update_facts(*w);
    return FALSE;
  }
  static gboolean on_state_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<AppWindow*>(data);
    w->impl->update_facts(*w);
    return FALSE;
  }
  static void on_notify(GObject*, GParamSpec*, gpointer data) {
    auto* w = static_cast<AppWindow*>(data);
    w->impl->update_facts(*w);
  }
  // Closing a window hides it: the app lives on in the tray.
  static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
    gtk_widget_hide(widget);
    auto* w = static_cast<AppWindow*>(data);
    w->impl->update_facts(*w);
    return TRUE;
  }

  // --- pages -------------------------------------------------------------------------------
  static void serve_request(WebKitURISchemeRequest* request, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    const std::optional<std::string> path = app_path(webkit_uri_scheme_request_get_uri(request));
    std::optional<ServedFile> file;
    if (path && impl->options.serve) file = impl->options.serve(*path);
    if (!file) {
      static const char kMissing[] = "not found";
      GInputStream* s = g_memory_input_stream_new_from_data(kMissing, sizeof kMissing - 1, nullptr);
      WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(s, sizeof kMissing - 1);
      webkit_uri_scheme_response_set_status(r, 404, "Not Found");
      webkit_uri_scheme_response_set_content_type(r, "text/plain");
      webkit_uri_scheme_request_finish_with_response(request, r);
      g_object_unref(r);
      g_object_unref(s);
      return;
    }
    const gsize size = file->body.size();
    GBytes* bytes = g_bytes_new(file->body.data(), size);
    GInputStream* s = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(s, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_status(r, 200, "OK");
    webkit_uri_scheme_response_set_content_type(r, file->mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", file->policy.c_str());
    soup_message_headers_append(headers, "Content-Type", file->mime.c_str());
    webkit_uri_scheme_response_set_http_headers(r, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, r);
    g_object_unref(r);
    g_object_unref(s);
  }

  // Only the app's own pages load, in the top frame; new windows never open.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        WebKitURIRequest* req = webkit_navigation_action_get_request(action);
        if (is_app_uri(webkit_uri_request_get_uri(req))) {
          webkit_policy_decision_use(decision);
        } else {
          webkit_policy_decision_ignore(decision);
        }
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
      case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        auto* resp = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        WebKitURIRequest* req = webkit_response_policy_decision_get_request(resp);
        if (is_app_uri(webkit_uri_request_get_uri(req))) {
          webkit_policy_decision_use(decision);
        } else {
          webkit_policy_decision_ignore(decision);
        }
        return TRUE;
      }
      default:
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
  }
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto* w = static_cast<AppWindow*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    w->committed_uri = uri ? uri : "";
    w->listeners.clear();  // a new document holds none of the old page's handlers
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer data) {
    auto* w = static_cast<AppWindow*>(data);
    // WebKit's objects are let go on the main thread: a reply dropped on another thread goes
    // there as a job, and once the desktop is gone only the main thread lets go of it.
    auto pending = std::shared_ptr<PendingReply>(new PendingReply, [alive = w->impl->alive](PendingReply* p) {
      std::lock_guard lock(alive->mu);
      if (std::this_thread::get_id() == alive->main_thread) {
        delete p;
      } else if (alive->impl) {
        alive->impl->post([p] { delete p; });
      }
    });
    pending->reply = webkit_script_message_reply_ref(reply);
    pending->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    w->impl->handle_message(*w, value, std::move(pending));
    return TRUE;
  }

  void handle_message(AppWindow& w, JSCValue* value, std::shared_ptr<PendingReply> pending);

  Result<void> create_window(const GtkWindowSpec& spec);

  void run_wind_up() {
    if (ending) return;
    ending = true;
    if (options.wind_up) options.wind_up();
  }
  void end_with(int code) {
    run_wind_up();
    exit_code = code;
    if (held && application) {
      held = false;
      g_application_release(G_APPLICATION(application));
    }
    if (application) g_application_quit(G_APPLICATION(application));
  }
  void exec_now() {
    if (application) {
      if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(application))) {
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
      }
    }
    if (options.before_exec) options.before_exec();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (std::size_t i = 1; i < options.args.size(); ++i) argv.push_back(options.args[i].data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    std::fprintf(stderr, "vantrel-marn: couldn't start %s again\n", program.c_str());
  }
};

void GtkDesktop::Impl::handle_message(AppWindow& w, JSCValue* value,
                                      std::shared_ptr<PendingReply> pending) {
  PageMessage message;
  message.window = w.label;
  message.page_uri = w.committed_uri;
  auto respond = [this, pending](PageAnswer answer) {
    nlohmann::ordered_json reply = nlohmann::ordered_json::object();
    if (auto* v = std::get_if<nlohmann::ordered_json>(&answer)) {
      reply["ok"] = std::move(*v);
    } else {
      reply["error"] = std::get<std::string>(answer);
    }
    std::string text = write_declared(reply);
    post([pending, text = std::move(text)] { pending->answer(text); });
  };
  message.respond = respond;

  nlohmann::json parsed = nlohmann::json::value_t::discarded;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    parsed = nlohmann::json::parse(text, nullptr, false);
    g_free(text);
  }
  if (!parsed.is_object() || !parsed.contains("cmd") || !parsed["cmd"].is_string()) {
    respond(std::string("the page sent a call the app can't read"));
    return;
  }
  message.name = parsed["cmd"].get<std::string>();
  if (auto it = parsed.find("bytes"); it != parsed.end() && it->is_array()) {
    PageBytes bytes;
    for (const auto& b : *it) {
      if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) {
        respond(std::string("the page sent a call the app can't read"));
        return;
      }
      bytes.bytes.push_back(static_cast<char>(b.get<std::uint64_t>()));
    }
    message.payload = std::move(bytes);
  } else if (auto a = parsed.find("args"); a != parsed.end()) {
    message.payload = std::move(*a);
  } else {
    message.payload = nlohmann::json::object();
  }
  if (options.on_message) {
    options.on_message(std::move(message));
  } else {
    respond("Command " + message.name + " not found");
  }
}

Result<void> GtkDesktop::Impl::create_window(const GtkWindowSpec& spec) {
  if (find(spec.label)) return Error("a window \"" + spec.label + "\" exists already");
  if (!application) return Error("the app isn't running yet");
  auto w = std::make_unique<AppWindow>();
  w->label = spec.label;
  w->impl = this;

  GtkWidget* window = gtk_application_window_new(application);
  w->window = window;
  GtkWindow* win = GTK_WINDOW(window);
  if (spec.title) gtk_window_set_title(win, spec.title->c_str());
  gtk_window_set_default_size(win, spec.width, spec.height);
  if (spec.min_width || spec.min_height || spec.max_width || spec.max_height) {
    GdkGeometry g{};
    int mask = 0;
    if (spec.min_width || spec.min_height) {
      g.min_width = spec.min_width.value_or(-1);
      g.min_height = spec.min_height.value_or(-1);
      mask |= GDK_HINT_MIN_SIZE;
    }
    if (spec.max_width || spec.max_height) {
      g.max_width = spec.max_width.value_or(G_MAXSHORT);
      g.max_height = spec.max_height.value_or(G_MAXSHORT);
      mask |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(win, nullptr, &g, static_cast<GdkWindowHints>(mask));
  }
  if (spec.center) {
    gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  } else if (spec.x && spec.y) {
    gtk_window_move(win, *spec.x, *spec.y);
  }
  gtk_window_set_resizable(win, spec.resizable);
  // A window of fixed size takes its content's natural size, 200 high for a web view, over the
  // default size; the request holds it to the size asked for (the 64-high stop bar).
  if (!spec.resizable) gtk_widget_set_size_request(window, spec.width, spec.height);
  gtk_window_set_decorated(win, spec.decorations);
  gtk_window_set_focus_on_map(win, spec.focus);
  gtk_window_set_accept_focus(win, spec.focusable);
  gtk_window_set_skip_taskbar_hint(win, spec.skip_taskbar);
  gtk_window_set_skip_pager_hint(win, spec.skip_taskbar);
  gtk_window_set_keep_above(win, spec.keep_above);

  w->content = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new(
      options.bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(w->content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(w->content, kHandlerName,
                                                                          nullptr);
  g_signal_connect(w->content, "script-message-with-reply-received::marn", G_CALLBACK(on_message),
                   w.get());

  const bool driven = options.automation && spec.label == "main";
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                         "user-content-manager", w->content, "settings", settings,
                                         "is-controlled-by-automation", driven, nullptr));
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(w->view, "create", G_CALLBACK(on_create), this);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w.get());
  gtk_drag_dest_unset(GTK_WIDGET(w->view));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(w->view));
  gtk_widget_show(GTK_WIDGET(w->view));

  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), w.get());
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), w.get());
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_state_event), w.get());
  g_signal_connect(window, "map-event", G_CALLBACK(on_state_event), w.get());
  g_signal_connect(window, "unmap-event", G_CALLBACK(on_state_event), w.get());
  g_signal_connect(window, "notify::is-active", G_CALLBACK(on_notify), w.get());

  const std::string uri = std::string(kAppOrigin) + "/" + spec.page;
  webkit_web_view_load_uri(w->view, uri.c_str());
  AppWindow* made = w.get();
  windows.push_back(std::move(w));
  {
    std::lock_guard lock(facts_mu);
    facts[spec.label] = GtkWindowState{};
  }
  if (spec.visible) gtk_widget_show(window);
  update_facts(*made);
  if (driven) webkit_web_context_set_automation_allowed(context, TRUE);
  return {};
}

Result<void> GtkDesktop::open_display() {
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return Error(std::string("couldn't open the display ") + (display ? display : "(DISPLAY isn't set)"));
  }
  return {};
}

GtkDesktop::GtkDesktop(GtkDesktopOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->program = read_program_path();
  impl_->alive->impl = impl_.get();
  impl_->alive->main_thread = impl_->main_thread;
}

GtkDesktop::~GtkDesktop() {
  {
    std::lock_guard lock(impl_->alive->mu);
    impl_->alive->impl = nullptr;
  }
  impl_->end_loop();
  for (auto& w : impl_->windows) {
    if (w->window) gtk_widget_destroy(w->window);
    if (w->content) g_object_unref(w->content);
  }
  impl_->windows.clear();
  if (impl_->settings) g_object_unref(impl_->settings);
  if (impl_->context) g_object_unref(impl_->context);
  if (impl_->application) g_object_unref(impl_->application);
}

int GtkDesktop::run(std::function<std::optional<int>()> start) {
  Impl& d = *impl_;
  d.main_thread = std::this_thread::get_id();
  {
    std::lock_guard lock(d.alive->mu);
    d.alive->main_thread = d.main_thread;
  }
  d.application = gtk_application_new(d.options.app_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);

  struct Starter {
    Impl* d;
    std::function<std::optional<int>()> start;
    bool started = false;
  } starter{&d, std::move(start)};

  g_signal_connect(d.application, "startup", G_CALLBACK(+[](GApplication*, gpointer data) {
                     auto* d = static_cast<Impl*>(data);
                     d->context = webkit_web_context_new();
                     webkit_web_context_register_uri_scheme(d->context, kAppScheme.data(),
                                                            &Impl::serve_request, d, nullptr);
                     WebKitSecurityManager* security = webkit_web_context_get_security_manager(d->context);
                     webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme.data());
                     d->settings = webkit_settings_new();
                     webkit_settings_set_enable_developer_extras(d->settings, d->options.developer_extras);
                     webkit_settings_set_javascript_can_open_windows_automatically(d->settings, FALSE);
                     if (d->options.automation) {
                       // Allowed once "main" exists (create_window), so a session never asks
                       // for a view before there is one to give.
                       g_signal_connect(
                           d->context, "automation-started",
                           G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                             g_signal_connect(session, "create-web-view",
                                              G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                                                auto* d = static_cast<Impl*>(data);
                                                Impl::AppWindow* w = d->find("main");
                                                return w ? w->view : nullptr;
                                              }),
                                              data);
                           }),
                           d);
                     }
                   }),
                   &d);
  g_signal_connect(d.application, "activate", G_CALLBACK(+[](GApplication* app, gpointer data) {
                     auto* s = static_cast<Starter*>(data);
                     if (s->started) {
                       if (s->d->options.on_activate_again) s->d->options.on_activate_again();
                       return;
                     }
                     s->started = true;
                     // Held, so the loop runs on with every window hidden.
                     g_application_hold(app);
                     s->d->held = true;
                     if (const std::optional<int> code = s->start()) {
                       s->d->ending = true;  // no wind-up for a start that never got going
                       s->d->end_with(*code);
                     }
                   }),
                   &starter);

  auto on_signal = +[](gpointer data) -> gboolean {
    static_cast<Impl*>(data)->end_with(0);
    return G_SOURCE_CONTINUE;
  };
  const guint sig_term = g_unix_signal_add(SIGTERM, on_signal, &d);
  const guint sig_int = g_unix_signal_add(SIGINT, on_signal, &d);
  const guint sig_hup = g_unix_signal_add(SIGHUP, on_signal, &d);

  // GApplication reads no options of ours: it gets the program name only.
  char* argv0 = const_cast<char*>(d.options.args.empty() ? "vantrel-marn" : d.options.args[0].c_str());
  char* argv[] = {argv0, nullptr};
  const int status = g_application_run(G_APPLICATION(d.application), 1, argv);
  g_source_remove(sig_term);
  g_source_remove(sig_int);
  g_source_remove(sig_hup);
  d.end_loop();
  if (d.restart_wanted) d.exec_now();
  // A second start handed over to the first: the first's code is not ours to report.
  if (!starter.started) return status;
  return d.exit_code;
}

bool GtkDesktop::on_main_thread() const { return std::this_thread::get_id() == impl_->main_thread; }

bool GtkDesktop::post(MainThreadJob job) { return impl_->post(std::move(job)); }

Result<void> GtkDesktop::create_window(const GtkWindowSpec& spec) { return impl_->create_window(spec); }

bool GtkDesktop::window_exists(std::string_view label) const { return impl_->find(label) != nullptr; }

std::vector<std::string> GtkDesktop::window_labels() const {
  std::vector<std::string> out;
  for (auto& w : impl_->windows) out.push_back(w->label);
  return out;
}

Result<void> GtkDesktop::show_window(std::string_view label) {
  auto* w = impl_->find(label);
  if (!w) return no_window(label);
  gtk_widget_show(w->window);
  gtk_window_present(GTK_WINDOW(w->window));
  impl_->update_facts(*w);
  return {};
}

Result<void> GtkDesktop::hide_window(std::string_view label) {
  auto* w = impl_->find(label);
  if (!w) return no_window(label);
  gtk_widget_hide(w->window);
  impl_->update_facts(*w);
  return {};
}

Result<void> GtkDesktop::unminimize_window(std::string_view label) {
  auto* w = impl_->find(label);
  if (!w) return no_window(label);
  gtk_window_deiconify(GTK_WINDOW(w->window));
  return {};
}

Result<void> GtkDesktop::focus_window(std::string_view label) {
  auto* w = impl_->find(label);
  if (!w) return no_window(label);
  gtk_window_present(GTK_WINDOW(w->window));
  return {};
}

Result<void> GtkDesktop::set_keep_above(std::string_view label, bool above) {
  auto* w = impl_->find(label);
  if (!w) return no_window(label);
  gtk_window_set_keep_above(GTK_WINDOW(w->window), above);
  return {};
}

Result<void> GtkDesktop::set_window_rect(std::string_view label, double x, double y, double width,
                                         double height) {
  auto* w = impl_->find(label);
  if (!w) return no_window(label);
  gtk_window_move(GTK_WINDOW(w->window), static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
  gtk_window_resize(GTK_WINDOW(w->window), std::max(1, static_cast<int>(std::lround(width))),
                    std::max(1, static_cast<int>(std::lround(height))));
  return {};
}

Result<void> GtkDesktop::destroy_window(std::string_view label) {
  auto& ws = impl_->windows;
  for (auto it = ws.begin(); it != ws.end(); ++it) {
    if ((*it)->label != label) continue;
    gtk_widget_destroy((*it)->window);
    g_object_unref((*it)->content);
    {
      std::lock_guard lock(impl_->facts_mu);
      impl_->facts.erase((*it)->label);
    }
    ws.erase(it);
    return {};
  }
  return no_window(label);
}

std::optional<unsigned long> GtkDesktop::x11_window_id(std::string_view label) const {
  auto* w = impl_->find(label);
  if (!w) return std::nullopt;
  GdkWindow* gdk = gtk_widget_get_window(w->window);
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return std::nullopt;
  return GDK_WINDOW_XID(gdk);
}

std::optional<std::string> GtkDesktop::x11_display_name() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return std::nullopt;
  return std::string(gdk_display_get_name(display));
}

std::optional<GtkWindowState> GtkDesktop::window_state(std::string_view label) const {
  std::lock_guard lock(impl_->facts_mu);
  auto it = impl_->facts.find(label);
  if (it == impl_->facts.end()) return std::nullopt;
  return it->second;
}

Result<std::vector<GtkMonitorInfo>> GtkDesktop::monitors() const {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return Error("there is no display to ask for its monitors");
  std::vector<GtkMonitorInfo> out;
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    GdkRectangle g{};
    gdk_monitor_get_geometry(m, &g);
    out.push_back(GtkMonitorInfo{g.x, g.y, g.width, g.height, gdk_monitor_get_scale_factor(m),
                                 gdk_monitor_is_primary(m) != FALSE});
  }
  return out;
}

std::string GtkDesktop::page_uri(std::string_view label) const {
  auto* w = impl_->find(label);
  return w ? w->committed_uri : std::string();
}

std::uint64_t GtkDesktop::add_listener(std::string_view window, std::string event) {
  auto* w = impl_->find(window);
  const std::uint64_t id = impl_->next_listener++;
  if (w) w->listeners.emplace(id, std::move(event));
  return id;
}

bool GtkDesktop::remove_listener(std::string_view window, std::uint64_t id) {
  auto* w = impl_->find(window);
  return w && w->listeners.erase(id) > 0;
}

void GtkDesktop::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  post([d = impl_.get(), event = std::string(event), text = write_declared(payload)] {
    for (auto& w : d->windows) {
      bool listens = false;
      for (auto& [id, name] : w->listeners) listens = listens || name == event;
      if (!listens) continue;
      GVariantBuilder args;
      g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&args, "{sv}", "event", g_variant_new_string(event.c_str()));
      g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(text.c_str()));
      static const char kBody[] = "window.__marnDeliver(event, payload);";
      webkit_web_view_call_async_javascript_function(w->view, kBody, -1, g_variant_builder_end(&args),
                                                     nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  });
}

void GtkDesktop::quit(int code) {
  impl_->post([d = impl_.get(), code] { d->end_with(code); });
}

void GtkDesktop::restart() {
  Impl& d = *impl_;
  if (on_main_thread()) {
    d.run_wind_up();
    d.exec_now();
    return;
  }
  d.restart_wanted = true;
  if (!d.post([dp = &d] { dp->end_with(0); })) {
    d.exec_now();
    return;
  }
  // The process ends in the exec; this thread only waits for it.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

const std::string& GtkDesktop::program_path() const { return impl_->program; }

}  // namespace marn
