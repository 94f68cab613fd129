#include "platform/linux/x11_connection.hpp"

#include <fmt/format.h>

#include <cstring>

namespace marn::x11 {

Result<std::unique_ptr<Connection>> Connection::open(const std::string& display_name) {
  int screen_number = 0;
  xcb_connection_t* conn =
      xcb_connect(display_name.empty() ? nullptr : display_name.c_str(), &screen_number);
  if (int err = xcb_connection_has_error(conn); err != 0) {
    xcb_disconnect(conn);
    const char* shown = display_name.empty() ? std::getenv("DISPLAY") : display_name.c_str();
    if (shown == nullptr || *shown == '\0') return Error("no X display is set (DISPLAY is empty)");
    return Error(fmt::format("can't open the X display {}", shown));
  }
  const xcb_setup_t* setup = xcb_get_setup(conn);
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0 || it.data == nullptr) {
    xcb_disconnect(conn);
    return Error("the X display has no screen");
  }
  return std::unique_ptr<Connection>(new Connection(conn, it.data));
}

Connection::~Connection() { xcb_disconnect(conn_); }

xcb_atom_t Connection::atom(std::string_view name) {
  std::string key(name);
  {
    std::lock_guard lock(atoms_mutex_);
    if (auto it = atoms_.find(key); it != atoms_.end()) return it->second;
  }
  auto reply = wrap(xcb_intern_atom_reply(
      conn_, xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(key.size()), key.data()),
      nullptr));
  if (!reply) return XCB_ATOM_NONE;
  std::lock_guard lock(atoms_mutex_);
  atoms_[key] = reply->atom;
  return reply->atom;
}

void Connection::intern(const std::vector<std::string_view>& names) {
  std::vector<std::pair<std::string, xcb_intern_atom_cookie_t>> asked;
  {
    std::lock_guard lock(atoms_mutex_);
    for (auto name : names) {
      std::string key(name);
      if (atoms_.count(key) != 0) continue;
      auto cookie = xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(key.size()), key.data());
      asked.emplace_back(std::move(key), cookie);
    }
  }
  for (auto& [key, cookie] : asked) {
    auto reply = wrap(xcb_intern_atom_reply(conn_, cookie, nullptr));
    if (!reply) continue;
    std::lock_guard lock(atoms_mutex_);
    atoms_[key] = reply->atom;
  }
}

std::string Connection::atom_name(xcb_atom_t atom) {
  auto reply = wrap(xcb_get_atom_name_reply(conn_, xcb_get_atom_name(conn_, atom), nullptr));
  if (!reply) return {};
  return std::string(xcb_get_atom_name_name(reply.get()),
                     static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
}

void Connection::sync() {
  std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
}

std::optional<std::uint32_t> Property::first_u32() const {
  if (format != 32 || bytes.size() < 4) return std::nullopt;
  std::uint32_t v;
  std::memcpy(&v, bytes.data(), 4);
  return v;
}

std::vector<std::uint32_t> Property::u32s() const {
  std::vector<std::uint32_t> out;
  if (format != 32) return out;
  out.resize(bytes.size() / 4);
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

xcb_get_property_cookie_t ask_property(Connection& c, xcb_window_t window, xcb_atom_t property,
                                       std::uint32_t max_bytes) {
  return xcb_get_property(c.get(), 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0,
                          (max_bytes + 3) / 4);
}

std::optional<Property> take_property(Connection& c, xcb_get_property_cookie_t cookie) {
  auto reply = wrap(xcb_get_property_reply(c.get(), cookie, nullptr));
  if (!reply || reply->type == XCB_ATOM_NONE) return std::nullopt;
  Property p;
  p.type = reply->type;
  p.format = reply->format;
  const auto* data = static_cast<const std::uint8_t*>(xcb_get_property_value(reply.get()));
  p.bytes.assign(data, data + xcb_get_property_value_length(reply.get()));
  return p;
}

Error protocol_error(std::string_view what, xcb_generic_error_t* error) {
  int code = error != nullptr ? error->error_code : 0;
  std::free(error);
  return Error(fmt::format("the X server refused {} (error {})", what, code));
}

}  // namespace marn::x11
