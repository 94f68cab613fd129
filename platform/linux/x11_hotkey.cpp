#include "platform/linux/x11_hotkey.hpp"

#include <poll.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "platform/linux/x11_connection.hpp"
#include "platform/linux/x11_event_thread.hpp"

namespace marn::x11 {
namespace {

constexpr std::uint32_t kKeysymLowerS = 0x0073;
constexpr std::uint32_t kKeysymUpperS = 0x0053;
constexpr std::uint32_t kKeysymNumLock = 0xff7f;
constexpr std::uint32_t kKeysymAltL = 0xffe9;
constexpr std::uint32_t kKeysymAltR = 0xffea;
constexpr std::uint8_t kBadAccess = 10;

struct KeyMap {
  std::vector<xcb_keycode_t> s_codes;  // keys whose unshifted symbol is s
  std::uint16_t alt_mask = XCB_MOD_MASK_1;
  std::uint16_t num_lock_mask = XCB_MOD_MASK_2;
};

// Reads which key codes give "s" and which modifier bits Alt and Num Lock sit on; the usual
// Mod1 and Mod2 stand in where the map doesn't say.
KeyMap read_key_map(xcb_connection_t* c) {
  KeyMap map;
  const xcb_setup_t* setup = xcb_get_setup(c);
  const xcb_keycode_t first = setup->min_keycode;
  const int count = setup->max_keycode - setup->min_keycode + 1;
  auto kb = wrap(xcb_get_keyboard_mapping_reply(
      c, xcb_get_keyboard_mapping(c, first, static_cast<std::uint8_t>(count)), nullptr));
  std::vector<std::vector<xcb_keysym_t>> syms_of(static_cast<std::size_t>(count));
  if (kb) {
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(kb.get());
    const int per = kb->keysyms_per_keycode;
    for (int k = 0; k < count; ++k) {
      syms_of[static_cast<std::size_t>(k)].assign(syms + k * per, syms + (k + 1) * per);
      const xcb_keysym_t base = per > 0 ? syms[k * per] : 0;
      if (base == kKeysymLowerS || base == kKeysymUpperS)
        map.s_codes.push_back(static_cast<xcb_keycode_t>(first + k));
    }
  }
  auto mods = wrap(xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr));
  if (!mods) return map;
  const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mods.get());
  const int per_mod = mods->keycodes_per_modifier;
  bool alt_found = false, num_found = false;
  for (int mod = 3; mod < 8; ++mod) {  // Mod1 .. Mod5
    for (int i = 0; i < per_mod; ++i) {
      const xcb_keycode_t code = codes[mod * per_mod + i];
      if (code < first || code - first >= count) continue;
      for (xcb_keysym_t sym : syms_of[static_cast<std::size_t>(code - first)]) {
        const auto bit = static_cast<std::uint16_t>(1u << mod);
        if (!alt_found && (sym == kKeysymAltL || sym == kKeysymAltR)) map.alt_mask = bit, alt_found = true;
        if (!num_found && sym == kKeysymNumLock) map.num_lock_mask = bit, num_found = true;
      }
    }
  }
  return map;
}

}  // namespace

struct HotkeyGrab::Impl {
  std::unique_ptr<Connection> conn;
  HotkeyGrab::Handler handler;
  std::vector<std::pair<xcb_keycode_t, std::uint16_t>> grabbed;  // key code, modifiers
  EventThread events;

  ~Impl() {
    events.stop();
    ungrab_all();
  }

  void ungrab_all() {
    xcb_connection_t* c = conn->get();
    for (auto [code, mods] : grabbed) xcb_ungrab_key(c, code, conn->root(), mods);
    grabbed.clear();
    conn->sync();
  }

  bool grabs_code(xcb_keycode_t code) const {
    for (auto [c, mods] : grabbed)
      if (c == code) return true;
    return false;
  }

  void run(int stop_fd) {
    xcb_connection_t* c = conn->get();
    for (;;) {
      while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
        const std::uint8_t type = ev->response_type & 0x7f;
        // While the grab is active every key comes here; only S itself counts.
        if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
          const auto code = reinterpret_cast<xcb_key_press_event_t*>(ev)->detail;
          if (grabs_code(code)) handler(type == XCB_KEY_PRESS);
        }
        std::free(ev);
      }
      if (!conn->alive()) return;
      pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if ((fds[1].revents & POLLIN) != 0) return;
    }
  }
};

HotkeyGrab::HotkeyGrab(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HotkeyGrab::~HotkeyGrab() = default;

Result<std::unique_ptr<HotkeyGrab>> HotkeyGrab::grab(Handler handler, const std::string& display_name) {
  auto conn = Connection::open(display_name);
  if (!conn) return std::move(conn).error();
  auto impl = std::make_unique<Impl>();
  impl->conn = std::move(*conn);
  impl->handler = std::move(handler);
  xcb_connection_t* c = impl->conn->get();
  const KeyMap map = read_key_map(c);
  if (map.s_codes.empty()) return Error("the keyboard map has no S key for Ctrl+Alt+Shift+S");

  const auto base = static_cast<std::uint16_t>(XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT | map.alt_mask);
  const std::uint16_t locks[] = {0, XCB_MOD_MASK_LOCK, map.num_lock_mask,
                                 static_cast<std::uint16_t>(XCB_MOD_MASK_LOCK | map.num_lock_mask)};
  std::vector<std::pair<std::pair<xcb_keycode_t, std::uint16_t>, xcb_void_cookie_t>> asked;
  for (xcb_keycode_t code : map.s_codes) {
    for (std::uint16_t lock : locks) {
      const auto mods = static_cast<std::uint16_t>(base | lock);
      asked.push_back({{code, mods},
                       xcb_grab_key_checked(c, 1, impl->conn->root(), mods, code, XCB_GRAB_MODE_ASYNC,
                                            XCB_GRAB_MODE_ASYNC)});
    }
  }
  // Each check waits for the server's answer, so another client's grab shows up here and now.
  std::optional<Error> failure;
  for (auto& [grab, cookie] : asked) {
    xcb_generic_error_t* err = xcb_request_check(c, cookie);
    if (err == nullptr) {
      impl->grabbed.push_back(grab);
      continue;
    }
    if (!failure) {
      failure = err->error_code == kBadAccess
                    ? Error("Ctrl+Alt+Shift+S is taken by another program")
                    : Error(fmt::format("the X server refused the grab of Ctrl+Alt+Shift+S (error {})",
                                        err->error_code));
    }
    std::free(err);
  }
  if (failure) return *failure;  // Impl's destructor gives back what was grabbed

  Impl* raw = impl.get();
  if (!impl->events.start([raw](int stop_fd) { raw->run(stop_fd); }))
    return Error("can't make the hot key's wake-up descriptor");
  return std::unique_ptr<HotkeyGrab>(new HotkeyGrab(std::move(impl)));
}

}  // namespace marn::x11
