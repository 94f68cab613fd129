// The shell's page bridge and start-up beside bare WebKitGTK, in one run on a private X server:
// a no-op command's round trip through window.marn and the shell's route beside a bare script
// message echo, and start to first paint of the app's window beside a bare window showing one
// page of a custom scheme. Each side runs in a process of its own. Prints the figures; run it
// from a build without sanitizers for meaningful numbers.

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/base/async/runtime.hpp"
#include "platform/linux/gtk_desktop.hpp"
#include "platform/linux/tests/xvfb_harness.hpp"
#include "shell/app.hpp"
#include "shell/context/app_context.hpp"
#include "shell/gtk_shell_desktop.hpp"

namespace {

using namespace marn;
using Clock = std::chrono::steady_clock;

constexpr int kCalls = 2000;

// Both sides call in sequence, each call after the last one's answer.
constexpr const char* kAppEcho = R"(addEventListener('load', async () => {
  const call = () => window.marn.invoke('control_planes', {}).catch(() => null);
  for (let i = 0; i < 50; i++) await call();
  const t0 = performance.now();
  for (let i = 0; i < %d; i++) await call();
  window.marn.invoke('bench-done', {us: (performance.now() - t0) * 1000 / %d});
});)";
constexpr const char* kBareEcho = R"(addEventListener('load', async () => {
  const call = () => window.webkit.messageHandlers.echo.postMessage('{}');
  for (let i = 0; i < 50; i++) await call();
  const t0 = performance.now();
  for (let i = 0; i < %d; i++) await call();
  window.webkit.messageHandlers.echo.postMessage('done ' + (performance.now() - t0) * 1000 / %d);
});)";
// Runs at document start: the second frame callback comes after the first frame was drawn.
constexpr const char* kAppPaint =
    "requestAnimationFrame(() => requestAnimationFrame(() => window.marn.invoke('bench-painted', {})));";
constexpr const char* kBarePaint =
    "requestAnimationFrame(() => requestAnimationFrame(() => "
    "window.webkit.messageHandlers.echo.postMessage('painted')));";

std::string format_js(const char* fmt) {
  char buf[1024];
  std::snprintf(buf, sizeof buf, fmt, kCalls, kCalls);
  return buf;
}

std::optional<ServedFile> page(std::string body, std::string mime) {
  ServedFile f;
  f.body.assign(body.begin(), body.end());
  f.mime = std::move(mime);
  f.policy = "default-src 'self'; script-src 'self'";
  return f;
}

// --- the app's side ------------------------------------------------------------------------

int run_app_side(bool paint) {
  if (!GtkDesktop::open_display()) return 2;
  AppContext context = build_app_context(embedded_asset_table(), page_bridge_script());
  const std::string policy = context.config.app.security.csp.value_or("");
  App* app = nullptr;
  GtkDesktop* gtk = nullptr;
  GtkDesktopOptions options;
  options.app_id = "com.vantrel.marn.bench" + std::to_string(::getpid());
  options.bridge_script = page_bridge_script() + (paint ? kAppPaint : "");
  options.serve = [&](std::string_view path) -> std::optional<ServedFile> {
    if (paint) return serve_asset(*context.assets, policy, path);
    if (path == "/index.html") return page("<!doctype html><script src=\"bench.js\"></script>", "text/html");
    if (path == "/bench.js") return page(format_js(kAppEcho), "text/javascript");
    return std::nullopt;
  };
  options.on_message = [&](PageMessage m) {
    if (m.name == "bench-done") {
      std::printf("%.2f\n", std::get<nlohmann::json>(m.payload)["us"].get<double>());
      std::fflush(stdout);
      gtk->quit(0);
      return;
    }
    if (m.name == "bench-painted") {
      std::printf("painted\n");
      std::fflush(stdout);
      gtk->quit(0);
      return;
    }
    route_page_message(*app, *gtk, context.access.grants, std::move(m));
  };
  GtkDesktop desktop_gtk(std::move(options));
  gtk = &desktop_gtk;
  GtkShellDesktop desktop(desktop_gtk);
  Runtime runtime;
  App the_app(desktop, runtime);
  app = &the_app;
  return desktop_gtk.run([&]() -> std::optional<int> {
    for (const WindowSettings& w : context.config.app.windows) {
      if (w.label == "main" && !desktop.create_window(w)) return 1;
    }
    return std::nullopt;
  });
}

// --- bare WebKitGTK --------------------------------------------------------------------------

struct Bare {
  std::string page;
  std::string script;
};

void bare_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* bare = static_cast<Bare*>(data);
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  if (!uri.ends_with("/bench.js") && !uri.ends_with("/index.html")) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  const std::string body = uri.ends_with("/bench.js") ? bare->script : bare->page;
  GInputStream* s = g_memory_input_stream_new_from_data(g_strdup(body.c_str()), static_cast<gssize>(body.size()), g_free);
  webkit_uri_scheme_request_finish(request, s, static_cast<gint64>(body.size()),
                                   uri.ends_with(".js") ? "text/javascript" : "text/html");
  g_object_unref(s);
}

gboolean bare_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  char* text = jsc_value_to_string(value);
  const std::string got = text;
  g_free(text);
  if (got.starts_with("done ") || got == "painted") {
    std::printf("%s\n", got == "painted" ? "painted" : got.substr(5).c_str());
    std::fflush(stdout);
    gtk_main_quit();
    return TRUE;
  }
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), got.c_str());
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

int run_bare_side(bool paint, const std::string& app_page) {
  if (!gtk_init_check(nullptr, nullptr)) return 2;
  Bare bare;
  bare.page = paint ? app_page : "<!doctype html><script src=\"bench.js\"></script>";
  bare.script = format_js(kBareEcho);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "bench", bare_scheme, &bare, nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "echo", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::echo", G_CALLBACK(bare_message), nullptr);
  if (paint) {
    WebKitUserScript* s = webkit_user_script_new(kBarePaint, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, s);
    webkit_user_script_unref(s);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 680);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, "bench://app/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

// --- the parent ------------------------------------------------------------------------------

// Runs this program in a mode and gives the seconds until its line, and the line.
std::pair<double, std::string> time_child(const std::string& self, const std::string& mode) {
  const auto t0 = Clock::now();
  FILE* p = ::popen((self + " " + mode + " 2>/dev/null").c_str(), "r");
  char buf[256] = {};
  std::string line;
  if (p && std::fgets(buf, sizeof buf, p)) line = buf;
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (p) ::pclose(p);
  while (!line.empty() && (line.back() == '\n')) line.pop_back();
  return {secs, line};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "echo-app") return run_app_side(false);
  if (mode == "paint-app") return run_app_side(true);
  if (mode == "echo-bare") return run_bare_side(false, {});
  if (mode == "paint-bare") {
    auto assets = EmbeddedAssets(embedded_asset_table());
    auto index = assets.get("/index.html");
    return run_bare_side(true, index ? std::string(index->begin(), index->end()) : std::string());
  }

  auto x = marn::testing::Xvfb::start(1280, 800);
  if (!x || !(*x)->start_window_manager()) {
    std::fprintf(stderr, "shell_bench: no X server\n");
    return 1;
  }
  ::setenv("DISPLAY", (*x)->display().c_str(), 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("XDG_DATA_HOME", ((*x)->temp_dir() + "/data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", ((*x)->temp_dir() + "/cache").c_str(), 1);
  ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
  const std::string self = "/proc/" + std::to_string(::getpid()) + "/exe";

  const auto app_echo = time_child(self, "echo-app").second;
  const auto bare_echo = time_child(self, "echo-bare").second;
  std::vector<double> app_paint, bare_paint;
  for (int i = 0; i < 5; ++i) {  // alternated, so both see the same warm caches
    auto b = time_child(self, "paint-bare");
    auto a = time_child(self, "paint-app");
    if (b.second == "painted") bare_paint.push_back(b.first);
    if (a.second == "painted") app_paint.push_back(a.first);
  }
  const double ae = std::atof(app_echo.c_str()), be = std::atof(bare_echo.c_str());
  std::printf("round trip, %d calls in sequence:\n", kCalls);
  std::printf("  no-op command through window.marn and the shell: %8.1f us\n", ae);
  std::printf("  bare script-message echo:                         %8.1f us\n", be);
  std::printf("  ratio %.2f (goal <= 1.5)\n", be > 0 ? ae / be : 0);
  std::printf("start to first paint, median of %zu:\n", std::min(app_paint.size(), bare_paint.size()));
  std::printf("  the app's window with its page:                  %8.1f ms\n", median(app_paint) * 1000);
  std::printf("  bare WebKitGTK window, one custom-scheme page:   %8.1f ms\n", median(bare_paint) * 1000);
  const double bp = median(bare_paint);
  std::printf("  ratio %.2f (goal <= 1.3)\n", bp > 0 ? median(app_paint) / bp : 0);
  return 0;
}
