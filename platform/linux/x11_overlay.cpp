#include "platform/linux/x11_overlay.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/shape.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "platform/linux/x11_connection.hpp"
#include "platform/linux/x11_event_thread.hpp"

namespace marn::x11 {
namespace {

using Clock = std::chrono::steady_clock;
// Stacking changes come in bursts (a raise moves several frames); one look after the burst is
// enough, and it keeps a window manager that fights back from spinning us.
constexpr auto kRestackDelay = std::chrono::milliseconds(30);
constexpr std::uint32_t kAllDesktops = 0xffffffffu;
constexpr std::uint32_t kStateAdd = 1;
constexpr std::uint32_t kSourceApplication = 1;

struct Entry {
  bool ring = false;
  int ring_px = 0;
  std::uint16_t width = 0, height = 0;
};

// The ring along the edges of a width × height window; the whole window when it is too small
// to have an inside.
std::vector<xcb_rectangle_t> ring_rects(std::uint16_t w, std::uint16_t h, int px) {
  const auto r = static_cast<std::uint16_t>(std::max(px, 1));
  if (w <= 2 * r || h <= 2 * r) return {{0, 0, w, h}};
  const auto inner_h = static_cast<std::uint16_t>(h - 2 * r);
  return {{0, 0, w, r},
          {0, static_cast<std::int16_t>(h - r), w, r},
          {0, static_cast<std::int16_t>(r), r, inner_h},
          {static_cast<std::int16_t>(w - r), static_cast<std::int16_t>(r), r, inner_h}};
}

}  // namespace

struct OverlayKeeper::Impl {
  std::unique_ptr<Connection> conn;
  std::mutex mu;
  std::map<xcb_window_t, Entry> windows;
  std::optional<Clock::time_point> restack_at;  // only the event thread touches it
  int wake_fd = -1;  // a new window asks the event thread for a look at the stacking
  EventThread events;

  ~Impl() {
    events.stop();
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // The ring as the window's visible shape, and no input region at all, so every click goes to
  // whatever lies below. Both are set each time: a window manager copies each kind onto its
  // frame only when told of a change to that kind.
  std::array<xcb_void_cookie_t, 2> shape(xcb_window_t window, const Entry& e) {
    const auto rects = ring_rects(e.width, e.height, e.ring_px);
    return {xcb_shape_rectangles_checked(conn->get(), XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING,
                                         XCB_CLIP_ORDERING_UNSORTED, window, 0, 0,
                                         static_cast<std::uint32_t>(rects.size()), rects.data()),
            xcb_shape_rectangles_checked(conn->get(), XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT,
                                         XCB_CLIP_ORDERING_UNSORTED, window, 0, 0, 0, nullptr)};
  }

  void client_message(xcb_window_t window, xcb_atom_t type, std::array<std::uint32_t, 5> data) {
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = window;
    ev.type = type;
    std::copy(data.begin(), data.end(), ev.data.data32);
    xcb_send_event(conn->get(), 0, conn->root(),
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&ev));
  }

  // Above, sticky, out of the taskbar and pager. A window manager that already manages the
  // window takes the requests; one that maps it later reads the properties.
  void set_states(xcb_window_t window) {
    xcb_connection_t* c = conn->get();
    const xcb_atom_t net_state = conn->atom("_NET_WM_STATE");
    const xcb_atom_t wanted[] = {conn->atom("_NET_WM_STATE_ABOVE"), conn->atom("_NET_WM_STATE_STICKY"),
                                 conn->atom("_NET_WM_STATE_SKIP_TASKBAR"),
                                 conn->atom("_NET_WM_STATE_SKIP_PAGER")};
    std::vector<std::uint32_t> states;
    if (auto prop = take_property(*conn, ask_property(*conn, window, net_state, 4096))) states = prop->u32s();
    for (xcb_atom_t a : wanted)
      if (std::find(states.begin(), states.end(), a) == states.end()) states.push_back(a);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, net_state, XCB_ATOM_ATOM, 32,
                        static_cast<std::uint32_t>(states.size()), states.data());
    const xcb_atom_t net_desktop = conn->atom("_NET_WM_DESKTOP");
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, net_desktop, XCB_ATOM_CARDINAL, 32, 1, &kAllDesktops);
    client_message(window, net_state, {kStateAdd, wanted[0], wanted[1], kSourceApplication, 0});
    client_message(window, net_state, {kStateAdd, wanted[2], wanted[3], kSourceApplication, 0});
    client_message(window, net_desktop, {kAllDesktops, kSourceApplication, 0, 0, 0});
  }

  // The child of the root that holds `window`: the window manager's frame, or the window.
  std::optional<xcb_window_t> top_level(xcb_window_t window) {
    for (int depth = 0; depth < 16; ++depth) {
      auto tree = wrap(xcb_query_tree_reply(conn->get(), xcb_query_tree(conn->get(), window), nullptr));
      if (!tree) return std::nullopt;
      if (tree->parent == conn->root() || tree->parent == XCB_WINDOW_NONE) return window;
      window = tree->parent;
    }
    return std::nullopt;
  }

  // Raises every overlay that another mapped, managed window has come above.
  void restack() {
    xcb_connection_t* c = conn->get();
    std::vector<xcb_window_t> ours;
    {
      std::lock_guard lock(mu);
      for (auto& [w, e] : windows) ours.push_back(w);
    }
    if (ours.empty()) return;
    std::map<xcb_window_t, xcb_window_t> top_of;  // frame -> client window
    for (xcb_window_t w : ours)
      if (auto top = top_level(w)) top_of[*top] = w;
    auto tree = wrap(xcb_query_tree_reply(c, xcb_query_tree(c, conn->root()), nullptr));
    if (!tree) return;
    const xcb_window_t* kids = xcb_query_tree_children(tree.get());
    const int n = xcb_query_tree_children_length(tree.get());  // bottom to top
    int highest_other = -1;
    for (int i = n - 1; i >= 0 && highest_other < 0; --i) {
      if (top_of.count(kids[i]) != 0) continue;
      auto attrs = wrap(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, kids[i]), nullptr));
      // Pop-up menus and tooltips (override-redirect) are left alone: no window manager
      // stacks them, so raising over them would only start a fight.
      if (attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE && attrs->override_redirect == 0) highest_other = i;
    }
    for (int i = 0; i < highest_other; ++i) {
      auto it = top_of.find(kids[i]);
      if (it == top_of.end()) continue;
      // Asked of the client window, so that a window manager's frame gets it as a request.
      const std::uint32_t above = XCB_STACK_MODE_ABOVE;
      xcb_configure_window(c, it->second, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    }
    xcb_flush(c);
  }

  // Shapes a ring window again: always, or with a new size only when the size changed.
  void reshape(xcb_window_t window, std::optional<std::uint16_t> width = std::nullopt,
               std::optional<std::uint16_t> height = std::nullopt) {
    std::lock_guard lock(mu);
    auto it = windows.find(window);
    if (it == windows.end() || !it->second.ring) return;
    if (width && height) {
      if (it->second.width == *width && it->second.height == *height) return;
      it->second.width = *width;
      it->second.height = *height;
    }
    for (auto cookie : shape(window, it->second)) xcb_discard_reply(conn->get(), cookie.sequence);
    xcb_flush(conn->get());
  }

  void handle(xcb_generic_event_t* ev) {
    switch (ev->response_type & 0x7f) {
      case XCB_CONFIGURE_NOTIFY: {
        auto* e = reinterpret_cast<xcb_configure_notify_event_t*>(ev);
        if (e->event == conn->root()) {
          schedule_restack();
          return;
        }
        reshape(e->window, e->width, e->height);
        return;
      }
      case XCB_MAP_NOTIFY:
      case XCB_REPARENT_NOTIFY: {
        // A window manager copies the ring onto its frame when told of a shape change; one set
        // while it was still taking the window in can be missed, leaving a frame over the whole
        // screen that takes every click. Set again once the window is framed and shown.
        const xcb_window_t window = (ev->response_type & 0x7f) == XCB_MAP_NOTIFY
                                        ? reinterpret_cast<xcb_map_notify_event_t*>(ev)->window
                                        : reinterpret_cast<xcb_reparent_notify_event_t*>(ev)->window;
        reshape(window);
        schedule_restack();
        return;
      }
      case XCB_CIRCULATE_NOTIFY:
        schedule_restack();
        return;
      case XCB_DESTROY_NOTIFY: {
        auto* e = reinterpret_cast<xcb_destroy_notify_event_t*>(ev);
        std::lock_guard lock(mu);
        windows.erase(e->window);
        return;
      }
      default:
        return;
    }
  }

  void schedule_restack() {
    if (!restack_at) restack_at = Clock::now() + kRestackDelay;
  }

  void run(int stop_fd) {
    xcb_connection_t* c = conn->get();
    for (;;) {
      while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
        handle(ev);
        std::free(ev);
      }
      if (!conn->alive()) return;
      int timeout = -1;
      if (restack_at) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*restack_at - Clock::now());
        timeout = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
      }
      pollfd fds[3] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {stop_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      if (::poll(fds, 3, timeout) < 0 && errno != EINTR) return;
      if ((fds[1].revents & POLLIN) != 0) return;
      if ((fds[2].revents & POLLIN) != 0) {
        std::uint64_t n;
        (void)!::read(wake_fd, &n, sizeof n);
        schedule_restack();
      }
      if (restack_at && Clock::now() >= *restack_at) {
        restack_at.reset();
        restack();
      }
    }
  }
};

OverlayKeeper::OverlayKeeper(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OverlayKeeper::~OverlayKeeper() = default;

Result<std::unique_ptr<OverlayKeeper>> OverlayKeeper::open(const std::string& display_name) {
  auto conn = Connection::open(display_name);
  if (!conn) return std::move(conn).error();
  xcb_connection_t* c = (*conn)->get();
  auto version = wrap(xcb_shape_query_version_reply(c, xcb_shape_query_version(c), nullptr));
  // Input shapes came with SHAPE 1.1.
  if (!version || version->major_version < 1 || (version->major_version == 1 && version->minor_version < 1))
    return Error("the X server lacks the SHAPE extension (1.1) that click-through overlays need");
  auto impl = std::make_unique<Impl>();
  impl->conn = std::move(*conn);
  const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  xcb_change_window_attributes(c, impl->conn->root(), XCB_CW_EVENT_MASK, &mask);
  impl->conn->intern({"_NET_WM_STATE", "_NET_WM_STATE_ABOVE", "_NET_WM_STATE_STICKY", "_NET_WM_STATE_SKIP_TASKBAR",
                      "_NET_WM_STATE_SKIP_PAGER", "_NET_WM_DESKTOP"});
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  Impl* raw = impl.get();
  if (impl->wake_fd < 0 || !impl->events.start([raw](int stop_fd) { raw->run(stop_fd); }))
    return Error("can't make the overlays' wake-up descriptors");
  return std::unique_ptr<OverlayKeeper>(new OverlayKeeper(std::move(impl)));
}

Result<void> OverlayKeeper::add(xcb_window_t window, bool ring, int ring_px) {
  Impl& k = *impl_;
  xcb_connection_t* c = k.conn->get();
  auto geo = wrap(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr));
  if (!geo) return Error(fmt::format("the overlay window 0x{:x} doesn't exist", window));
  Entry e{ring, ring_px, geo->width, geo->height};
  // Its size changes (to follow the ring) and its end (to forget it) come to this connection.
  const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_change_window_attributes(c, window, XCB_CW_EVENT_MASK, &mask);
  {
    std::lock_guard lock(k.mu);
    k.windows[window] = e;
  }
  if (ring) {
    std::array<xcb_void_cookie_t, 2> cookies;
    {
      std::lock_guard lock(k.mu);
      cookies = k.shape(window, k.windows[window]);
    }
    for (auto cookie : cookies) {
      if (xcb_generic_error_t* err = xcb_request_check(c, cookie)) {
        std::lock_guard lock(k.mu);
        k.windows.erase(window);
        return protocol_error("the overlay's shape", err);
      }
    }
  }
  k.set_states(window);
  xcb_flush(c);
  const std::uint64_t one = 1;
  (void)!::write(k.wake_fd, &one, sizeof one);
  return {};
}

}  // namespace marn::x11
