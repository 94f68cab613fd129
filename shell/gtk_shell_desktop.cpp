#include "shell/gtk_shell_desktop.hpp"

#include <cmath>

#include <fmt/format.h>

#include "platform/linux/autostart.hpp"
#include "platform/linux/gtk_folder_picker.hpp"
#include "platform/linux/url_opener.hpp"
#include "shell/bridge.hpp"
#include "shell/tray_indicator.hpp"

namespace marn {
namespace {

constexpr std::string_view kListen = "plugin:event|listen";
constexpr std::string_view kUnlisten = "plugin:event|unlisten";

std::optional<int> whole(const std::optional<double>& v) {
  if (!v) return std::nullopt;
  return static_cast<int>(std::lround(*v));
}

// A page is the app's own only when its view committed a URI of the app's scheme and host.
bool is_local_page(std::string_view uri) {
  return uri == kAppOrigin || (uri.size() > kAppOrigin.size() && uri.substr(0, kAppOrigin.size()) == kAppOrigin &&
                               uri[kAppOrigin.size()] == '/');
}

std::string_view mime_of(std::string_view path) {
  struct Row {
    std::string_view ext, mime;
  };
  static constexpr Row kTypes[] = {
      {".html", "text/html"},         {".js", "text/javascript"}, {".css", "text/css"},
      {".svg", "image/svg+xml"},      {".png", "image/png"},      {".json", "application/json"},
      {".ico", "image/x-icon"},       {".woff2", "font/woff2"},
  };
  for (const Row& r : kTypes) {
    if (path.size() >= r.ext.size() && path.substr(path.size() - r.ext.size()) == r.ext) return r.mime;
  }
  return "application/octet-stream";
}

}  // namespace

GtkWindowSpec window_spec(const WindowSettings& s) {
  GtkWindowSpec spec;
  spec.label = s.label;
  spec.page = s.url;
  spec.title = s.title;
  spec.width = static_cast<int>(std::lround(s.width));
  spec.height = static_cast<int>(std::lround(s.height));
  spec.min_width = whole(s.min_width);
  spec.min_height = whole(s.min_height);
  spec.max_width = whole(s.max_width);
  spec.max_height = whole(s.max_height);
  spec.x = whole(s.x);
  spec.y = whole(s.y);
  spec.center = s.center;
  spec.resizable = s.resizable;
  spec.decorations = s.decorations;
  spec.visible = s.visible;
  spec.focus = s.focus;
  spec.focusable = s.focusable;
  spec.skip_taskbar = s.skip_taskbar;
  spec.keep_above = s.always_on_top;
  return spec;
}

Result<void> GtkShellDesktop::create_window(const WindowSettings& settings) {
  return gtk_.create_window(window_spec(settings));
}

Result<void> GtkShellDesktop::make_overlay(std::string_view label, bool ring, int ring_px) {
  const auto display = GtkDesktop::x11_display_name();
  if (!display) return Error("overlays need an X11 display");
  const auto window = gtk_.x11_window_id(label);
  if (!window) return Error(fmt::format("no window labelled {} is on the screen", label));
  if (!overlays_) {
    auto keeper = x11::OverlayKeeper::open(*display);
    if (!keeper) return std::move(keeper).error();
    overlays_ = std::move(*keeper);
  }
  // The page draws the ring in logical pixels; the shape is cut in the X server's.
  const auto state = gtk_.window_state(label);
  const double scale = state ? state->scale : 1;
  return overlays_->add(static_cast<xcb_window_t>(*window), ring, static_cast<int>(std::lround(ring_px * scale)));
}

std::optional<WindowFacts> GtkShellDesktop::window_facts(std::string_view label) const {
  const std::optional<GtkWindowState> s = gtk_.window_state(label);
  if (!s) return std::nullopt;
  WindowFacts f;
  f.visible = s->visible;
  f.minimized = s->minimized;
  f.x = s->x;
  f.y = s->y;
  f.width = s->width;
  f.height = s->height;
  f.scale = s->scale;
  f.focused = s->focused;
  return f;
}

Result<std::vector<Monitor>> GtkShellDesktop::monitors() const {
  auto found = gtk_.monitors();
  if (!found) return std::move(found).error();
  std::vector<Monitor> out;
  for (const GtkMonitorInfo& m : *found) out.push_back(Monitor{m.x, m.y, m.width, m.height, m.scale, m.primary});
  return out;
}

Result<void> GtkShellDesktop::set_tray(const TrayMenu& menu, std::string_view title) {
  return tray_.set(indicator_menu(menu), title);
}
void GtkShellDesktop::on_tray_click(std::function<void(const std::string&)> handler) {
  tray_.on_click(std::move(handler));
}
Result<void> GtkShellDesktop::register_hotkey(std::function<void(KeyState)> handler) {
  const auto display = GtkDesktop::x11_display_name();
  if (!display) return Error("the stop hot key needs an X11 display");
  hotkey_.reset();  // a second registration replaces the first
  auto shared = std::make_shared<std::function<void(KeyState)>>(std::move(handler));
  // The grab reports on its own thread; the handler belongs on the main thread.
  auto grab = x11::HotkeyGrab::grab(
      [this, shared](bool pressed) {
        (void)gtk_.post([shared, pressed] { (*shared)(pressed ? KeyState::pressed : KeyState::released); });
      },
      *display);
  if (!grab) return std::move(grab).error();
  hotkey_ = std::move(*grab);
  return {};
}
void GtkShellDesktop::unregister_hotkey() { hotkey_.reset(); }
Result<void> GtkShellDesktop::open_url(std::string_view url) { return open_in_default_browser(url); }
void GtkShellDesktop::pick_folder(std::string_view title, std::function<void(std::optional<std::string>)> done) {
  pick_folder_natively(nullptr, title, std::move(done));
}
Result<void> GtkShellDesktop::enable_autostart() {
  auto program = running_program_path();
  if (!program) return std::move(program).error();
  return enable_autostart_entry(kAppIdentifier, *program);
}

void route_page_message(App& app, GtkDesktop& gtk, const CommandGrants& grants, PageMessage message) {
  CommandRequest request;
  request.key = message.name;
  request.window = message.window;
  request.webview = message.window;
  request.origin = RequestOrigin{is_local_page(message.page_uri), message.page_uri};
  if (auto allowed = check_command(grants, request); !allowed) {
    message.respond(allowed.error().full());
    return;
  }
  auto* args = std::get_if<nlohmann::json>(&message.payload);
  if (message.name == kListen) {
    if (!args || !args->is_object() || !args->contains("event") || !(*args)["event"].is_string()) {
      message.respond(std::string("listen needs the name of an event"));
      return;
    }
    message.respond(nlohmann::ordered_json(gtk.add_listener(message.window, (*args)["event"].get<std::string>())));
    return;
  }
  if (message.name == kUnlisten) {
    if (!args || !args->is_object() || !args->contains("id") || !(*args)["id"].is_number_unsigned()) {
      message.respond(std::string("unlisten needs the id listen gave"));
      return;
    }
    gtk.remove_listener(message.window, (*args)["id"].get<std::uint64_t>());
    message.respond(nlohmann::ordered_json(nullptr));
    return;
  }
  Invocation invocation;
  invocation.name = message.name;
  if (args) {
    invocation.payload = std::move(*args);
  } else {
    invocation.payload = BytesPayload{std::move(std::get<PageBytes>(message.payload).bytes)};
  }
  invocation.respond = message.respond;
  invocation.window = message.window;
  const std::string name = invocation.name;
  if (!invoke_handler(app, std::move(invocation))) message.respond(command_not_found_text(name));
}

std::optional<ServedFile> serve_asset(const AssetSource& assets, std::string_view configured_policy,
                                      std::string_view path) {
  auto body = assets.get(path);
  if (!body) return std::nullopt;
  ServedFile file;
  file.body = std::move(*body);
  file.mime = std::string(mime_of(path));
  file.policy = page_policy(configured_policy, assets, path);
  return file;
}

}  // namespace marn
