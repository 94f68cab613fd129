// The overlays and the stop hot key through the GTK desktop, on a private X server of
// 2880 x 1800 pixels with a window manager, checked by independent X clients. Run once as it is
// and once under GDK_SCALE=2, where GTK places windows in logical pixels of half the size.
//
// One monitor only: GDK counts a RandR monitor only with an output, and Xvfb has one output, so
// monitors split off with xrandr --setmonitor never reach GTK (the frames per display are
// tested on the fake desktop).

#include <gtest/gtest.h>
#include <xcb/shape.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <sstream>
#include <thread>

#include "core/base/async/runtime.hpp"
#include "platform/linux/gtk_desktop.hpp"
#include "platform/linux/tests/xvfb_harness.hpp"
#include "testing/eventually.hpp"
#include "shell/tests/x_clients.hpp"
#include "platform/linux/x11_connection.hpp"
#include "platform/linux/x11_hotkey.hpp"
#include "shell/gtk_shell_desktop.hpp"
#include "shell/overlays.hpp"

namespace marn {
namespace {

using testing::Xvfb;

using testing::Geometry;
using testing::geometry_of;
using testing::windows_named;

std::uint64_t shape_area(x11::Connection& c, xcb_window_t w, xcb_shape_kind_t kind, std::size_t* count = nullptr) {
  auto reply = x11::wrap(
      xcb_shape_get_rectangles_reply(c.get(), xcb_shape_get_rectangles(c.get(), w, kind), nullptr));
  if (!reply) return 0;
  const xcb_rectangle_t* r = xcb_shape_get_rectangles_rectangles(reply.get());
  const int n = xcb_shape_get_rectangles_rectangles_length(reply.get());
  if (count) *count = static_cast<std::size_t>(n);
  std::uint64_t a = 0;
  for (int i = 0; i < n; ++i) a += std::uint64_t{r[i].width} * r[i].height;
  return a;
}

int gdk_scale() {
  const char* v = std::getenv("GDK_SCALE");
  return v && std::atoi(v) > 0 ? std::atoi(v) : 1;
}

TEST(GtkOverlays, FrameBarAndHotkey) {
  const int k = gdk_scale();
  auto started = Xvfb::start(2880, 1800);
  ASSERT_TRUE(started) << started.error().full();
  auto& x = **started;
  ASSERT_TRUE(x.start_window_manager());
  ::setenv("DISPLAY", x.display().c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("GDK_BACKEND", "x11", 1);
  // No accessibility bus to reach: its bridge's connection, left half made at exit, reads as a leak.
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ASSERT_TRUE(GtkDesktop::open_display());

  // Something to click, under the left monitor's ring.
  const std::string xev_log = x.temp_dir() + "/xev.log";
  ASSERT_TRUE(x.spawn({"xev", "-geometry", "400x400+0+300", "-event", "button"}, xev_log));
  ASSERT_TRUE(Xvfb::wait_until([&] { return !windows_named(x, "Event Tester").empty(); }));

  GtkDesktopOptions options;
  options.app_id = "com.vantrel.marn.overlaytest";
  options.serve = [](std::string_view) { return std::optional<ServedFile>(); };
  GtkDesktop gtk(std::move(options));
  GtkShellDesktop desktop(gtk);
  Runtime rt(1);
  App app(desktop, rt);

  std::atomic<int> presses{0}, releases{0}, off_main{0};
  std::promise<void> checked;
  std::thread checker;
  const int code = gtk.run([&]() -> std::optional<int> {
    checker = std::thread([&] {
      auto on_main = [&](auto job) {
        std::promise<void> done;
        EXPECT_TRUE(desktop.post([&] {
          job();
          done.set_value();
        }));
        done.get_future().wait();
      };
      on_main([&] { show_overlays(app); });

      // A frame at each monitor's whole area, the bar centred 34 px below the primary's top.
      // The frame covers the whole screen in physical pixels at either scale; the bar is
      // 560 x 64 logical, centred, 34 logical below the top: at scale 2 (440, 34) logical.
      std::vector<std::string> borders, pill;
      EXPECT_TRUE(Xvfb::wait_until([&] {
        borders = windows_named(x, "Vantrel Marn: screen control");
        pill = windows_named(x, "Vantrel Marn: Stop screen control");
        return borders.size() == 1 && pill.size() == 1 && geometry_of(x, borders[0]) == Geometry{0, 0, 2880, 1800} &&
               geometry_of(x, pill[0]).h == 64 * k;
      }));
      ASSERT_EQ(borders.size(), 1u);
      ASSERT_EQ(pill.size(), 1u);
      EXPECT_EQ(geometry_of(x, borders[0]), (Geometry{0, 0, 2880, 1800}));
      EXPECT_EQ(geometry_of(x, pill[0]), (Geometry{(2880 / k - 560) / 2 * k, 34 * k, 560 * k, 64 * k}));

      // Each frame is shaped to its 6-pixel ring and takes no clicks.
      auto conn = x11::Connection::open(x.display());
      ASSERT_TRUE(conn);
      for (auto& id : borders) {
        const auto w = static_cast<xcb_window_t>(std::stoul(id));
        EXPECT_TRUE(Xvfb::wait_until([&] {
          const std::uint32_t ring = 6 * k;
          return shape_area(**conn, w, XCB_SHAPE_SK_BOUNDING) == 2880u * 1800u - (2880u - 2 * ring) * (1800u - 2 * ring);
        })) << id;
        std::size_t input_rects = 99;
        shape_area(**conn, w, XCB_SHAPE_SK_INPUT, &input_rects);
        EXPECT_EQ(input_rects, 0u) << id;
        auto prop = x.run({"xprop", "-id", id, "_NET_WM_STATE"});
        const std::string states = prop ? *prop : std::string();
        EXPECT_NE(states.find("_NET_WM_STATE_ABOVE"), std::string::npos) << states;
        EXPECT_NE(states.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << states;
      }
      // A click on the frame's ring reaches the window below.
      // The window manager shapes its frame after the window in its own time: click until one
      // gets through.
      const auto pressed = [&] {
        return testing::read_file(xev_log).value_or("").find("ButtonPress") != std::string::npos;
      };
      EXPECT_TRUE(Xvfb::wait_until(
          [&] {
            if (!pressed()) (void)x.run({"xdotool", "mousemove", "3", "500", "click", "1"});
            return testing::eventually(pressed, std::chrono::milliseconds(100));
          },
          std::chrono::seconds(60)))
          << x.run({"xwininfo", "-root", "-tree"}).value();

      // The stop hot key reaches its handler on the main thread, and once unregistered another
      // program can take it.
      on_main([&] {
        auto got = desktop.register_hotkey([&](KeyState k) {
          if (!desktop.on_main_thread()) ++off_main;
          ++(k == KeyState::pressed ? presses : releases);
        });
        EXPECT_TRUE(got) << got.error().full();
      });
      EXPECT_TRUE(x.run({"xdotool", "key", "ctrl+alt+shift+s"}));
      EXPECT_TRUE(Xvfb::wait_until([&] { return presses == 1 && releases == 1; }));
      EXPECT_EQ(off_main, 0);
      auto other = x11::HotkeyGrab::grab([](bool) {}, x.display());
      ASSERT_FALSE(other);
      on_main([&] { desktop.unregister_hotkey(); });
      other = x11::HotkeyGrab::grab([](bool) {}, x.display());
      EXPECT_TRUE(other) << other.error().full();

      on_main([&] { hide_overlays(app); });
      EXPECT_TRUE(Xvfb::wait_until([&] {
        return windows_named(x, "Vantrel Marn: screen control").empty() &&
               windows_named(x, "Vantrel Marn: Stop screen control").empty();
      }));
      gtk.quit(0);
    });
    return std::nullopt;
  });
  if (checker.joinable()) checker.join();
  EXPECT_EQ(code, 0);
  rt.shutdown(deadline(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace marn
