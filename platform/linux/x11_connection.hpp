#pragma once

// One XCB connection to the X display, with the helpers the desktop backend's parts share.
// XCB is thread-safe and reports protocol errors as values, so one connection may serve several
// threads; the input thread and the watch thread each still open their own, so that a long
// wait on one never delays the others.

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/error.hpp"

namespace marn::x11 {

// A reply freed with free(), as XCB hands them out.
template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <class T>
Reply<T> wrap(T* reply) {
  return Reply<T>(reply, &std::free);
}

class Connection {
 public:
  // Opens the display named by `display_name` (DISPLAY when empty).
  static Result<std::unique_ptr<Connection>> open(const std::string& display_name = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  xcb_connection_t* get() const { return conn_; }
  xcb_screen_t* screen() const { return screen_; }
  xcb_window_t root() const { return screen_->root; }
  // False once the server has gone or the stream broke.
  bool alive() const { return xcb_connection_has_error(conn_) == 0; }

  // The atom of a name, interned once and remembered. XCB_ATOM_NONE when the server fails.
  xcb_atom_t atom(std::string_view name);
  // Interns several names with one round trip.
  void intern(const std::vector<std::string_view>& names);
  std::string atom_name(xcb_atom_t atom);

  // Waits until the server has handled every request sent so far.
  void sync();

 private:
  Connection(xcb_connection_t* conn, xcb_screen_t* screen) : conn_(conn), screen_(screen) {}

  xcb_connection_t* conn_;
  xcb_screen_t* screen_;
  std::mutex atoms_mutex_;
  std::unordered_map<std::string, xcb_atom_t> atoms_;
};

// A property's raw value: its type, the size of each item (8, 16 or 32 bits) and its bytes.
struct Property {
  xcb_atom_t type = XCB_ATOM_NONE;
  std::uint8_t format = 0;
  std::vector<std::uint8_t> bytes;

  std::optional<std::uint32_t> first_u32() const;
  std::vector<std::uint32_t> u32s() const;
};

// The cookie of a GetProperty request for at most `max_bytes` of the property; paired with
// `take_property`, so callers can send many requests before waiting for the first answer.
xcb_get_property_cookie_t ask_property(Connection& c, xcb_window_t window, xcb_atom_t property,
                                       std::uint32_t max_bytes = 1 << 20);
// None when the property is absent or the request failed.
std::optional<Property> take_property(Connection& c, xcb_get_property_cookie_t cookie);

// "the X server refused {what} (error {code})" for a protocol error, taking ownership of it.
Error protocol_error(std::string_view what, xcb_generic_error_t* error);

}  // namespace marn::x11
