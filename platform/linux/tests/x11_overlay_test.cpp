#include "platform/linux/x11_hotkey.hpp"
#include "platform/linux/x11_overlay.hpp"

#include <gtest/gtest.h>
#include <xcb/shape.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/linux/tests/xvfb_harness.hpp"
#include "testing/eventually.hpp"
#include "platform/linux/x11_connection.hpp"

namespace marn::x11 {
namespace {

using testing::Xvfb;

// X clients start slowly on a busy machine.
constexpr std::chrono::seconds kSlow(15);

std::unique_ptr<Xvfb> start_desktop() {
  auto x = Xvfb::start(1280, 800);
  if (!x.ok()) {
    ADD_FAILURE() << x.error().full();
    return nullptr;
  }
  if (auto wm = (*x)->start_window_manager(); !wm) {
    ADD_FAILURE() << wm.error().full();
    return nullptr;
  }
  return std::move(*x);
}

// Presses and releases as the grab reported them, "p" and "r".
struct Seen {
  std::mutex mu;
  std::string keys;
  HotkeyGrab::Handler handler() {
    return [this](bool pressed) {
      std::lock_guard lock(mu);
      keys += pressed ? "p" : "r";
    };
  }
  std::string get() {
    std::lock_guard lock(mu);
    return keys;
  }
};

TEST(X11Hotkey, SeesTheKeyWhateverTheLocks) {
  auto x = start_desktop();
  ASSERT_TRUE(x);
  Seen seen;
  auto grab = HotkeyGrab::grab(seen.handler(), x->display());
  ASSERT_TRUE(grab) << grab.error().full();
  // Each lock is switched on in turn and stays on, so the last case has both.
  for (const char* lock : {"", "Caps_Lock", "Num_Lock"}) {
    SCOPED_TRACE(lock);
    if (*lock != '\0') {
      ASSERT_TRUE(x->run({"xdotool", "key", lock}));
    }
    const std::string before = seen.get();
    ASSERT_TRUE(x->run({"xdotool", "key", "ctrl+alt+shift+s"}));
    EXPECT_TRUE(Xvfb::wait_until([&] { return seen.get() == before + "pr"; }, kSlow)) << seen.get();
  }
  // Without Shift it is another key.
  const std::string before = seen.get();
  ASSERT_TRUE(x->run({"xdotool", "key", "ctrl+alt+s"}));
  EXPECT_TRUE(testing::stays_for(std::chrono::milliseconds(200), [&] { return seen.get() == before; })) << seen.get();
}

TEST(X11Hotkey, AGrabHeldElsewhereIsRefusedAndUngrabFreesTheKey) {
  auto x = start_desktop();
  ASSERT_TRUE(x);
  Seen first, second;
  // Each grab is a client of its own to the server.
  auto held = HotkeyGrab::grab(first.handler(), x->display());
  ASSERT_TRUE(held) << held.error().full();
  auto refused = HotkeyGrab::grab(second.handler(), x->display());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(), "Ctrl+Alt+Shift+S is taken by another program");
  // The refused one gave back the part it got, so the holder still sees every press.
  ASSERT_TRUE(x->run({"xdotool", "key", "ctrl+alt+shift+s"}));
  EXPECT_TRUE(Xvfb::wait_until([&] { return first.get() == "pr"; }, kSlow)) << first.get();

  held->reset();
  auto again = HotkeyGrab::grab(second.handler(), x->display());
  ASSERT_TRUE(again) << again.error().full();
  ASSERT_TRUE(x->run({"xdotool", "key", "ctrl+alt+shift+s"}));
  EXPECT_TRUE(Xvfb::wait_until([&] { return second.get() == "pr"; }, kSlow)) << second.get();
  EXPECT_EQ(first.get(), "pr");
}

TEST(X11Hotkey, NoDisplayIsAnError) {
  auto grab = HotkeyGrab::grab([](bool) {}, "unix:65533");
  ASSERT_FALSE(grab);
  EXPECT_EQ(grab.error().full(), "can't open the X display unix:65533");
}

// The output of an X client, as text.
std::string run_text(Xvfb& x, const std::vector<std::string>& argv) {
  auto out = x.run(argv);
  if (!out) {
    ADD_FAILURE() << out.error().full();
    return {};
  }
  return *out;
}

// A plain undecorated client window, as a toolkit makes an overlay, at the whole screen.
struct TestWindow {
  std::unique_ptr<Connection> conn;
  xcb_window_t id = 0;

  explicit TestWindow(const std::string& display) {
    auto c = Connection::open(display);
    if (!c) throw std::runtime_error(c.error().full());
    conn = std::move(*c);
    xcb_connection_t* cc = conn->get();
    id = xcb_generate_id(cc);
    const std::uint32_t values[] = {conn->screen()->white_pixel};
    xcb_create_window(cc, XCB_COPY_FROM_PARENT, id, conn->root(), 0, 0, 1280, 800, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, conn->screen()->root_visual, XCB_CW_BACK_PIXEL, values);
    const std::string title = "overlay under test";
    xcb_change_property(cc, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(title.size()), title.data());
    // No decorations, placed where asked.
    const std::uint32_t motif[5] = {2, 0, 0, 0, 0};
    const xcb_atom_t motif_atom = conn->atom("_MOTIF_WM_HINTS");
    xcb_change_property(cc, XCB_PROP_MODE_REPLACE, id, motif_atom, motif_atom, 32, 5, motif);
    std::uint32_t hints[18] = {};
    hints[0] = 1 | 2;  // USPosition | USSize
    hints[3] = 1280;
    hints[4] = 800;
    xcb_change_property(cc, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18,
                        hints);
    xcb_map_window(cc, id);
    conn->sync();
  }

  std::vector<xcb_rectangle_t> shape(xcb_shape_kind_t kind) {
    xcb_connection_t* c = conn->get();
    auto reply = wrap(xcb_shape_get_rectangles_reply(c, xcb_shape_get_rectangles(c, id, kind), nullptr));
    if (!reply) return {};
    const xcb_rectangle_t* r = xcb_shape_get_rectangles_rectangles(reply.get());
    return {r, r + xcb_shape_get_rectangles_rectangles_length(reply.get())};
  }
};

std::string hex(xcb_window_t w) {
  std::ostringstream s;
  s << "0x" << std::hex << w;
  return s.str();
}

// Area covered by rectangles that don't overlap, and whether a point lies in one.
std::uint64_t area(const std::vector<xcb_rectangle_t>& rects) {
  std::uint64_t a = 0;
  for (auto& r : rects) a += std::uint64_t{r.width} * r.height;
  return a;
}
bool covers(const std::vector<xcb_rectangle_t>& rects, int x, int y) {
  for (auto& r : rects)
    if (x >= r.x && y >= r.y && x < r.x + r.width && y < r.y + r.height) return true;
  return false;
}

TEST(X11Overlay, RingKeptAboveAndClickThrough) {
  auto x = start_desktop();
  ASSERT_TRUE(x);
  auto keeper = OverlayKeeper::open(x->display());
  ASSERT_TRUE(keeper) << keeper.error().full();

  // Something to click below the overlay, reporting what reaches it.
  const std::string xev_log = x->temp_dir() + "/xev.log";
  ASSERT_TRUE(x->spawn({"xev", "-geometry", "600x500+100+100", "-event", "button"}, xev_log));
  std::string xev_id;
  ASSERT_TRUE(Xvfb::wait_until([&] {
    auto out = x->run({"xdotool", "search", "--name", "^Event Tester$"});
    if (out && !out->empty()) xev_id = out->substr(0, out->find('\n'));
    return !xev_id.empty();
  }));

  TestWindow w(x->display());
  ASSERT_TRUE(Xvfb::wait_until([&] {
    return run_text(*x, {"xwininfo", "-id", hex(w.id)}).find("Map State: IsViewable") != std::string::npos;
  }));
  constexpr int kRing = 150;  // wide, so a click can land on the ring above the xev window
  ASSERT_TRUE((*keeper)->add(w.id, true, kRing));

  // The bounding shape is the ring of the window's size; the input shape is empty.
  ASSERT_TRUE(Xvfb::wait_until([&] { return area(w.shape(XCB_SHAPE_SK_BOUNDING)) != 1280u * 800u; }));
  const auto ring = w.shape(XCB_SHAPE_SK_BOUNDING);
  EXPECT_EQ(area(ring), 1280u * 800u - (1280u - 2 * kRing) * (800u - 2 * kRing));
  EXPECT_TRUE(covers(ring, 0, 0));
  EXPECT_TRUE(covers(ring, 1279, 799));
  EXPECT_FALSE(covers(ring, kRing, kRing));
  EXPECT_TRUE(w.shape(XCB_SHAPE_SK_INPUT).empty());
  const std::string shape_info = run_text(*x, {"xwininfo", "-shape", "-id", hex(w.id)});
  EXPECT_NE(shape_info.find("Window shape extents:  1280x800+0+0"), std::string::npos) << shape_info;
  EXPECT_EQ(shape_info.find("No window shape defined"), std::string::npos) << shape_info;

  // The window manager took the states.
  ASSERT_TRUE(Xvfb::wait_until([&] {
    const std::string props = run_text(*x, {"xprop", "-id", hex(w.id), "_NET_WM_STATE"});
    return props.find("_NET_WM_STATE_ABOVE") != std::string::npos &&
           props.find("_NET_WM_STATE_SKIP_TASKBAR") != std::string::npos &&
           props.find("_NET_WM_STATE_SKIP_PAGER") != std::string::npos;
  })) << run_text(*x, {"xprop", "-id", hex(w.id)});
  const std::string desktop = run_text(*x, {"xprop", "-id", hex(w.id), "_NET_WM_DESKTOP"});
  EXPECT_NE(desktop.find("4294967295"), std::string::npos) << desktop;

  // Raising the window below leaves the overlay on top, also once that window is kept above
  // too (then only raising the overlay again puts it back on top).
  const auto top_of_stack = [&] {
    const std::string stacking = run_text(*x, {"xprop", "-root", "_NET_CLIENT_LIST_STACKING"});
    const auto last = stacking.rfind("0x");
    return last == std::string::npos ? 0ul : std::stoul(stacking.substr(last), nullptr, 16);
  };
  for (bool xev_above : {false, true}) {
    SCOPED_TRACE(xev_above);
    if (xev_above) {
      xcb_client_message_event_t ev{};
      ev.response_type = XCB_CLIENT_MESSAGE;
      ev.format = 32;
      ev.window = static_cast<xcb_window_t>(std::stoul(xev_id));
      ev.type = w.conn->atom("_NET_WM_STATE");
      ev.data.data32[0] = 1;
      ev.data.data32[1] = w.conn->atom("_NET_WM_STATE_ABOVE");
      ev.data.data32[3] = 1;
      xcb_send_event(w.conn->get(), 0, w.conn->root(),
                     XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                     reinterpret_cast<const char*>(&ev));
      w.conn->sync();
      ASSERT_TRUE(Xvfb::wait_until([&] {
        return run_text(*x, {"xprop", "-id", xev_id, "_NET_WM_STATE"}).find("ABOVE") != std::string::npos;
      }));
    }
    ASSERT_TRUE(x->run({"xdotool", "windowactivate", xev_id}));
    ASSERT_TRUE(x->run({"xdotool", "windowraise", xev_id}));
    // Only once the window manager has taken the activation in does the stack tell anything.
    ASSERT_TRUE(Xvfb::wait_until([&] {
      auto active = x->run({"xdotool", "getactivewindow"});
      return active && !active->empty() && std::stoul(*active) == std::stoul(xev_id);
    }));
    EXPECT_TRUE(Xvfb::wait_until([&] { return top_of_stack() == w.id; }))
        << run_text(*x, {"xprop", "-root", "_NET_CLIENT_LIST_STACKING"});
  }

  // A click on the ring and one in its hole both reach the window below.
  // The window manager shapes its frame after the window, in its own time: click until one
  // gets through, each at most once more than seen.
  const auto presses = [&] {
    auto log = testing::read_file(xev_log).value_or("");
    std::size_t n = 0;
    for (auto at = log.find("ButtonPress"); at != std::string::npos; at = log.find("ButtonPress", at + 1)) ++n;
    return n;
  };
  std::size_t want = 0;
  for (auto [cx, cy] : {std::pair{130, 400}, std::pair{400, 400}}) {
    SCOPED_TRACE(cx);
    ++want;
    EXPECT_TRUE(Xvfb::wait_until(
        [&] {
          if (presses() < want) (void)x->run({"xdotool", "mousemove", std::to_string(cx), std::to_string(cy), "click", "1"});
          return testing::eventually([&] { return presses() == want; }, std::chrono::milliseconds(100));
        },
        kSlow))
        << testing::read_file(xev_log).value_or("");
  }

  // The ring follows the window's size.
  const std::uint32_t size[] = {1000, 600};
  xcb_configure_window(w.conn->get(), w.id, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
  w.conn->sync();
  EXPECT_TRUE(Xvfb::wait_until([&] {
    return area(w.shape(XCB_SHAPE_SK_BOUNDING)) == 1000u * 600u - (1000u - 2 * kRing) * (600u - 2 * kRing);
  }));
}

TEST(X11Overlay, AnUnknownWindowIsAnError) {
  auto x = start_desktop();
  ASSERT_TRUE(x);
  auto keeper = OverlayKeeper::open(x->display());
  ASSERT_TRUE(keeper) << keeper.error().full();
  auto added = (*keeper)->add(0x3ffffff, true, 6);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().full(), "the overlay window 0x3ffffff doesn't exist");
}

}  // namespace
}  // namespace marn::x11
