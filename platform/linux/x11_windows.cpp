#include "platform/linux/x11_windows.hpp"

#include "platform/linux/x11_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <optional>

namespace marn::x11 {

namespace {

struct Atoms {
  xcb_atom_t stacking, client_list, active, net_name, utf8, pid, state, hidden, type, dock,
      desktop;
};

Atoms atoms(Connection& c) {
  c.intern({"_NET_CLIENT_LIST_STACKING", "_NET_CLIENT_LIST", "_NET_ACTIVE_WINDOW", "_NET_WM_NAME",
            "UTF8_STRING", "_NET_WM_PID", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN",
            "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_DOCK", "_NET_WM_WINDOW_TYPE_DESKTOP"});
  return Atoms{c.atom("_NET_CLIENT_LIST_STACKING"), c.atom("_NET_CLIENT_LIST"),
               c.atom("_NET_ACTIVE_WINDOW"), c.atom("_NET_WM_NAME"), c.atom("UTF8_STRING"),
               c.atom("_NET_WM_PID"), c.atom("_NET_WM_STATE"), c.atom("_NET_WM_STATE_HIDDEN"),
               c.atom("_NET_WM_WINDOW_TYPE"), c.atom("_NET_WM_WINDOW_TYPE_DOCK"),
               c.atom("_NET_WM_WINDOW_TYPE_DESKTOP")};
}

std::string_view as_text(const Property& p) {
  return std::string_view(reinterpret_cast<const char*>(p.bytes.data()), p.bytes.size());
}

// The WM_CLASS class part ("XTerm"), else its instance part.
std::string class_name(const std::optional<Property>& p) {
  if (!p || p->format != 8) return {};
  std::string_view all = as_text(*p);
  std::string_view instance = all.substr(0, all.find('\0'));
  std::string_view klass;
  if (instance.size() < all.size()) {
    klass = all.substr(instance.size() + 1);
    klass = klass.substr(0, klass.find('\0'));
  }
  return property_text(klass.empty() ? instance : klass, false);
}

bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

// One client window with everything the listing reads, asked for in one batch.
struct Client {
  xcb_window_t id;
  xcb_get_window_attributes_cookie_t attributes;
  xcb_get_property_cookie_t net_name, name, klass, pid, state, type;
  bool viewable = false;
  std::string title;
  std::string app;
  std::optional<std::int32_t> pid_value;
  bool hidden = false;
  bool dock_or_desktop = false;
  xcb_window_t frame = XCB_NONE;
};

// The windows the window manager manages, top of the stack first; without one, the root's
// mapped children.
std::vector<xcb_window_t> stacked_clients(Connection& c, const Atoms& a, bool& managed) {
  auto stacking = take_property(c, ask_property(c, c.root(), a.stacking));
  if (!stacking) stacking = take_property(c, ask_property(c, c.root(), a.client_list));
  std::vector<xcb_window_t> ids;
  if (stacking && stacking->format == 32) {
    managed = true;
    ids = stacking->u32s();
  } else {
    managed = false;
    auto tree = wrap(xcb_query_tree_reply(c.get(), xcb_query_tree(c.get(), c.root()), nullptr));
    if (tree) {
      const xcb_window_t* kids = xcb_query_tree_children(tree.get());
      ids.assign(kids, kids + xcb_query_tree_children_length(tree.get()));
    }
  }
  // Both lists run bottom to top.
  std::reverse(ids.begin(), ids.end());
  return ids;
}

// Walks each window up to its child of the root (the window manager's frame), one level of
// every window per round trip.
void find_frames(Connection& c, std::vector<Client>& clients) {
  std::vector<std::size_t> pending;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    clients[i].frame = clients[i].id;
    pending.push_back(i);
  }
  for (int depth = 0; depth < 8 && !pending.empty(); ++depth) {
    std::vector<xcb_query_tree_cookie_t> cookies;
    for (auto i : pending) cookies.push_back(xcb_query_tree(c.get(), clients[i].frame));
    std::vector<std::size_t> next;
    for (std::size_t k = 0; k < pending.size(); ++k) {
      auto tree = wrap(xcb_query_tree_reply(c.get(), cookies[k], nullptr));
      if (!tree || tree->parent == XCB_NONE || tree->parent == c.root()) continue;
      clients[pending[k]].frame = tree->parent;
      next.push_back(pending[k]);
    }
    pending = std::move(next);
  }
}

Result<std::vector<WindowInfo>> list_with_active(Connection& c, const Atoms& a,
                                                 xcb_window_t active) {
  bool managed = false;
  std::vector<Client> clients;
  for (xcb_window_t id : stacked_clients(c, a, managed)) {
    Client cl{};
    cl.id = id;
    cl.attributes = xcb_get_window_attributes(c.get(), id);
    cl.net_name = ask_property(c, id, a.net_name, 4096);
    cl.name = ask_property(c, id, XCB_ATOM_WM_NAME, 4096);
    cl.klass = ask_property(c, id, XCB_ATOM_WM_CLASS, 1024);
    cl.pid = ask_property(c, id, a.pid, 4);
    cl.state = ask_property(c, id, a.state, 256);
    cl.type = ask_property(c, id, a.type, 256);
    clients.push_back(cl);
  }
  for (auto& cl : clients) {
    auto attributes =
        wrap(xcb_get_window_attributes_reply(c.get(), cl.attributes, nullptr));
    cl.viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE &&
                  (managed || attributes->override_redirect == 0);
    auto net_name = take_property(c, cl.net_name);
    auto name = take_property(c, cl.name);
    if (net_name && net_name->format == 8 && !net_name->bytes.empty()) {
      cl.title = property_text(as_text(*net_name), true);
    } else if (name && name->format == 8) {
      cl.title = property_text(as_text(*name), name->type == a.utf8);
    }
    cl.app = class_name(take_property(c, cl.klass));
    if (auto pid = take_property(c, cl.pid); pid && pid->first_u32()) {
      cl.pid_value = static_cast<std::int32_t>(*pid->first_u32());
    }
    if (auto state = take_property(c, cl.state)) {
      for (auto s : state->u32s()) cl.hidden = cl.hidden || s == a.hidden;
    }
    if (auto type = take_property(c, cl.type)) {
      for (auto t : type->u32s()) cl.dock_or_desktop = cl.dock_or_desktop || t == a.dock || t == a.desktop;
    }
  }
  std::erase_if(clients, [](const Client& cl) {
    return !cl.viewable || cl.hidden || cl.dock_or_desktop || blank(cl.title);
  });
  find_frames(c, clients);
  std::vector<xcb_get_geometry_cookie_t> geometry;
  for (auto& cl : clients) geometry.push_back(xcb_get_geometry(c.get(), cl.frame));
  std::vector<WindowInfo> out;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    auto g = wrap(xcb_get_geometry_reply(c.get(), geometry[i], nullptr));
    if (!g) continue;  // gone since it was listed
    auto& cl = clients[i];
    WindowInfo w;
    w.title = std::move(cl.title);
    w.app = std::move(cl.app);
    w.x = g->x;
    w.y = g->y;
    w.width = g->width + 2.0 * g->border_width;
    w.height = g->height + 2.0 * g->border_width;
    w.id = cl.id;
    w.minimized = false;
    w.front = active != XCB_NONE && (cl.id == active);
    w.pid = cl.pid_value;
    out.push_back(std::move(w));
  }
  if (!c.alive()) return Error("can't list windows: the X display closed");
  return out;
}

xcb_window_t active_window(Connection& c, const Atoms& a) {
  auto p = take_property(c, ask_property(c, c.root(), a.active, 4));
  return p && p->first_u32() ? *p->first_u32() : XCB_NONE;
}

}  // namespace

Result<std::vector<WindowInfo>> list_windows(Connection& c) {
  if (!c.alive()) return Error("can't list windows: the X display closed");
  Atoms a = atoms(c);
  return list_with_active(c, a, active_window(c, a));
}

Result<FrontApp> front_app(Connection& c) {
  const Error cant_tell("can't tell which app is in front");
  if (!c.alive()) return cant_tell;
  Atoms a = atoms(c);
  xcb_window_t active = active_window(c, a);
  if (active == XCB_NONE) return cant_tell;
  FrontApp app;
  auto klass = take_property(c, ask_property(c, active, XCB_ATOM_WM_CLASS, 1024));
  app.name = class_name(klass);
  if (auto pid = take_property(c, ask_property(c, active, a.pid, 4)); pid && pid->first_u32()) {
    app.pid = static_cast<std::int32_t>(*pid->first_u32());
  }
  if (app.name.empty() && app.pid) {
    std::ifstream comm(fmt::format("/proc/{}/comm", *app.pid));
    std::getline(comm, app.name);
    if (app.name.empty()) app.name = fmt::format("process {}", *app.pid);
  }
  if (app.name.empty()) return cant_tell;
  if (auto windows = list_with_active(c, a, active); windows.ok()) {
    for (auto& w : *windows) {
      if (w.front) app.window = w;
    }
  }
  return app;
}

Result<PointerPosition> pointer_position(Connection& c) {
  auto reply =
      wrap(xcb_query_pointer_reply(c.get(), xcb_query_pointer(c.get(), c.root()), nullptr));
  if (!reply) return Error("can't read the pointer position");
  return PointerPosition{reply->root_x, reply->root_y};
}

}  // namespace marn::x11
