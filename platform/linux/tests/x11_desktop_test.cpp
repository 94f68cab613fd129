#include "platform/linux/x11_desktop.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <unistd.h>

#include "platform/linux/tests/xvfb_harness.hpp"

namespace marn::x11 {
namespace {

using testing::Xvfb;

std::unique_ptr<Xvfb> start_xvfb(int w, int h, const std::vector<std::string>& extra = {}) {
  auto x = Xvfb::start(w, h, extra);
  if (!x.ok()) {
    ADD_FAILURE() << x.error().full();
    return nullptr;
  }
  return std::move(*x);
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(X11Desktop, SaysWhyItCantWork) {
  struct Case {
    const char* name;
    bool server;
    std::vector<std::string> xvfb_args;
    const char* wayland;
    std::string reason;
  };
  const Case cases[] = {
      {"no X display", false, {}, nullptr, "screen control needs an X11 display: can't open the X display unix:65533"},
      {"no XTEST", true, {"-extension", "XTEST"}, nullptr,
       "the X server lacks the XTEST extension that screen control needs"},
      // XTest and capture there reach only the X clients, not the desktop.
      {"a Wayland session", true, {}, "wayland-0",
       "screen control works only in an X11 session, and this is a Wayland session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Xvfb> xvfb;
    if (c.server) {
      xvfb = start_xvfb(320, 200, c.xvfb_args);
      ASSERT_TRUE(xvfb);
    }
    std::optional<ScopedEnv> env;
    if (c.wayland != nullptr) env.emplace("WAYLAND_DISPLAY", c.wayland);
    X11Desktop desktop(xvfb ? xvfb->display() : "unix:65533");
    EXPECT_EQ(desktop.unsupported(), c.reason);
    auto displays = desktop.displays();
    ASSERT_FALSE(displays.ok());
    EXPECT_EQ(displays.error().text, "can't list displays: " + c.reason);
    EXPECT_FALSE(desktop.input({MoveTo{1, 1}}).ok());
    EXPECT_EQ(desktop.start_input_watch([] {}), nullptr);
  }
}

// The first answer is not kept for ever: once the server is gone the desktop asks again and
// says why it can't work.
TEST(X11Desktop, AsksAgainWhenItsConnectionDied) {
  // A display number far above those the other tests' servers pick for themselves, so none of
  // them takes it once this one's server is gone; tried until a free one starts.
  std::unique_ptr<Xvfb> xvfb;
  for (int i = 0; i < 20 && !xvfb; ++i) {
    auto started = Xvfb::start(320, 200, {":" + std::to_string(700 + (::getpid() + 7 * i) % 250)});
    if (started.ok()) xvfb = std::move(*started);
  }
  ASSERT_TRUE(xvfb);
  const std::string display = xvfb->display();
  X11Desktop desktop(display);
  EXPECT_EQ(desktop.unsupported(), std::nullopt);
  ASSERT_TRUE(desktop.displays().ok());
  xvfb.reset();
  // The dead server's number stays taken (a lock file naming a live process), so another test's
  // new server can't take it and answer when the desktop asks again.
  struct Unlock {
    std::string path;  // empty: the lock is someone else's
    ~Unlock() {
      if (!path.empty()) std::remove(path.c_str());
    }
  } unlock;
  const std::string lock = "/tmp/.X" + display.substr(1) + "-lock";
  if (FILE* f = std::fopen(lock.c_str(), "wx")) {
    std::fprintf(f, "%10d\n", static_cast<int>(::getpid()));
    std::fclose(f);
    unlock.path = lock;
  }
  // The first call after the server went finds the connection dead.
  (void)desktop.displays();
  ASSERT_TRUE(Xvfb::wait_until([&] { return desktop.unsupported().has_value(); }));
  EXPECT_EQ(desktop.unsupported()->rfind("screen control needs an X11 display: ", 0), 0u) << *desktop.unsupported();
  EXPECT_FALSE(desktop.displays().ok());
}

TEST(X11Desktop, PermissionsCantBeToldOnX11) {
  auto xvfb = start_xvfb(320, 200);
  ASSERT_TRUE(xvfb);
  X11Desktop desktop(xvfb->display());
  EXPECT_EQ(desktop.unsupported(), std::nullopt);
  EXPECT_EQ(desktop.permissions(),
            (DesktopPermissions{PermissionState::cant_tell, PermissionState::cant_tell}));
  EXPECT_TRUE(desktop.request_permissions().ok());
}

// Two monitors side by side on one wide screen.
std::unique_ptr<Xvfb> two_monitors(const std::vector<std::string>& extra = {}) {
  auto xvfb = testing::two_monitors(extra);
  if (!xvfb) {
    ADD_FAILURE() << xvfb.error().full();
    return nullptr;
  }
  return std::move(*xvfb);
}

TEST(X11Desktop, ListsRandrMonitorsAsDisplays) {
  auto xvfb = two_monitors();
  ASSERT_TRUE(xvfb);
  X11Desktop desktop(xvfb->display());
  auto displays = desktop.displays();
  ASSERT_TRUE(displays.ok()) << displays.error().full();
  const std::vector<DisplayInfo> want = {
      {"LEFT", 0, 0, 0, 960, 1080, 1.0f, true},  // holds (0, 0), so it is the primary one
      {"RIGHT", 1, 960, 0, 960, 1080, 1.0f, false},
  };
  EXPECT_EQ(*displays, want);
  auto again = desktop.displays();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, want) << "an unchanged arrangement lists the same way";
}

// A 16x16 tile whose bits are set where (3x + 5y) % 7 == 0: no symmetry that would hide a
// swapped axis, a wrong stride or an offset.
bool tile_bit(int x, int y) { return (3 * (x % 16) + 5 * (y % 16)) % 7 == 0; }

std::string write_tile(const std::string& dir) {
  std::string path = dir + "/tile.xbm";
  std::ofstream out(path);
  out << "#define tile_width 16\n#define tile_height 16\nstatic unsigned char tile_bits[] = {\n";
  for (int y = 0; y < 16; ++y) {
    for (int half = 0; half < 2; ++half) {
      int byte = 0;
      for (int b = 0; b < 8; ++b) byte |= tile_bit(half * 8 + b, y) << b;
      out << (y + half > 0 ? ", " : "") << "0x" << std::hex << byte << std::dec;
    }
  }
  out << "};\n";
  return path;
}

TEST(X11Desktop, CapturesADisplayAsRgba) {
  struct Case {
    const char* name;
    std::vector<std::string> xvfb_args;
    bool shm;
  };
  const Case cases[] = {
      {"shared memory", {}, true},
      {"GetImage when the server has no MIT-SHM", {"-extension", "MIT-SHM"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto xvfb = two_monitors(c.xvfb_args);
    ASSERT_TRUE(xvfb);
    // Foreground (255, 128, 0), background (0, 64, 192): every channel differs.
    auto drawn = xvfb->run({"xsetroot", "-bitmap", write_tile(xvfb->temp_dir()), "-fg", "#ff8000",
                            "-bg", "#0040c0"});
    ASSERT_TRUE(drawn.ok()) << drawn.error().full();
    X11Desktop desktop(xvfb->display());
    auto displays = desktop.displays();
    ASSERT_TRUE(displays.ok()) << displays.error().full();
    ASSERT_EQ(displays->size(), 2u);
    for (int round = 0; round < 2; ++round) {  // the second capture reuses the segment
      auto image = desktop.capture((*displays)[1]);
      ASSERT_TRUE(image.ok()) << image.error().full();
      EXPECT_EQ(desktop.capture_uses_shm(), c.shm);
      ASSERT_EQ(image->width, 960u);
      ASSERT_EQ(image->height, 1080u);
      ASSERT_EQ(image->pixels.size(), 960u * 1080u * 4u);
      int wrong = 0;
      for (int y = 0; y < 1080; ++y) {
        for (int x = 0; x < 960; ++x) {
          const std::uint8_t* p = &image->pixels[(std::size_t{960} * y + x) * 4];
          const bool fg = tile_bit(960 + x, y);
          const std::uint8_t want[4] = {static_cast<std::uint8_t>(fg ? 255 : 0),
                                        static_cast<std::uint8_t>(fg ? 128 : 64),
                                        static_cast<std::uint8_t>(fg ? 0 : 192), 255};
          if (std::memcmp(p, want, 4) != 0 && wrong++ < 3) {
            ADD_FAILURE() << "pixel " << x << "," << y << " is " << int(p[0]) << " " << int(p[1])
                          << " " << int(p[2]) << " " << int(p[3]);
          }
        }
      }
      EXPECT_EQ(wrong, 0);
    }
  }
}

TEST(X11Desktop, CaptureOfAVanishedDisplayAsksForANewScreenshot) {
  auto xvfb = start_xvfb(640, 480);
  ASSERT_TRUE(xvfb);
  X11Desktop desktop(xvfb->display());
  DisplayInfo gone{"Gone", 1, 5000, 0, 640, 480, 1.0f, false};
  auto image = desktop.capture(gone);
  ASSERT_FALSE(image.ok());
  EXPECT_EQ(image.error().text, "the displays changed; take a new screenshot");
  // A display that only moved in the list is found by its origin.
  DisplayInfo moved{"screen", 7, 0, 0, 640, 480, 1.0f, true};
  EXPECT_TRUE(desktop.capture(moved).ok());
}

struct Placed {
  int x, y, width, height;
};

// The client area of a window on the root, as xwininfo reports it.
std::optional<Placed> client_area(Xvfb& xvfb, std::uint32_t id) {
  auto out = xvfb.run({"xwininfo", "-id", std::to_string(id)});
  if (!out.ok()) return std::nullopt;
  auto field = [&](const std::string& name) {
    auto at = out->find(name + ":");
    return at == std::string::npos ? -99999 : std::stoi(out->substr(at + name.size() + 1));
  };
  return Placed{field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"),
                field("Height")};
}

std::uint32_t find_window(Xvfb& xvfb, const std::string& title) {
  // Polled rather than --sync: xdotool's own wait can miss a window mapped while it looks.
  std::uint32_t id = 0;
  Xvfb::wait_until([&] {
    auto out = xvfb.run({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
    if (out.ok() && !out->empty()) id = static_cast<std::uint32_t>(std::stoul(*out));
    return id != 0;
  }, std::chrono::seconds(10));
  return id;
}

TEST(X11Desktop, ListsWindowsFrontToBack) {
  auto xvfb = start_xvfb(1280, 800);
  ASSERT_TRUE(xvfb);
  ASSERT_TRUE(xvfb->start_window_manager().ok());
  auto first_pid = xvfb->spawn({"xterm", "-T", "first", "-geometry", "40x10+50+60"});
  ASSERT_TRUE(first_pid.ok());
  const std::uint32_t first = find_window(*xvfb, "first");
  ASSERT_NE(first, 0u);
  auto second_pid = xvfb->spawn({"xterm", "-T", "second", "-geometry", "40x10+400+300"});
  ASSERT_TRUE(second_pid.ok());
  const std::uint32_t second = find_window(*xvfb, "second");
  ASSERT_NE(second, 0u);
  ASSERT_TRUE(xvfb->run({"xdotool", "windowactivate", "--sync", std::to_string(second)}).ok());

  X11Desktop desktop(xvfb->display());
  std::vector<WindowInfo> windows;
  ASSERT_TRUE(Xvfb::wait_until([&] {
    auto got = desktop.windows();
    windows = got.ok() ? *got : std::vector<WindowInfo>{};
    return windows.size() == 2 && windows[0].front;
  }));
  EXPECT_EQ(windows[0].title, "second");
  EXPECT_EQ(windows[0].id, second);
  EXPECT_EQ(windows[0].pid, *second_pid);
  EXPECT_EQ(windows[1].title, "first");
  EXPECT_FALSE(windows[1].front);
  for (const auto& w : windows) {
    SCOPED_TRACE(w.title);
    EXPECT_EQ(w.app, "XTerm");
    EXPECT_FALSE(w.minimized);
    // The frame holds the client area, title bar and border included.
    auto area = client_area(*xvfb, w.id);
    ASSERT_TRUE(area);
    EXPECT_LE(w.x, area->x);
    EXPECT_LE(w.y, area->y);
    EXPECT_GE(w.x + w.width, area->x + area->width);
    EXPECT_GE(w.y + w.height, area->y + area->height);
    EXPECT_LT(w.height, area->height + 100) << "the frame, not the whole screen";
  }

  auto front = desktop.front_app();
  ASSERT_TRUE(front.ok()) << front.error().full();
  EXPECT_EQ(front->name, "XTerm");
  EXPECT_EQ(front->pid, *second_pid);
  ASSERT_TRUE(front->window);
  EXPECT_EQ(front->window->id, second);

  // A minimized window is left out.
  ASSERT_TRUE(xvfb->run({"xdotool", "windowminimize", "--sync", std::to_string(second)}).ok());
  EXPECT_TRUE(Xvfb::wait_until([&] {
    auto got = desktop.windows();
    return got.ok() && got->size() == 1 && (*got)[0].id == first;
  }));
}

TEST(X11Desktop, ReadsThePointer) {
  auto xvfb = start_xvfb(640, 480);
  ASSERT_TRUE(xvfb);
  ASSERT_TRUE(xvfb->run({"xdotool", "mousemove", "123", "45"}).ok());
  X11Desktop desktop(xvfb->display());
  auto at = desktop.pointer();
  ASSERT_TRUE(at.ok());
  EXPECT_EQ(*at, (PointerPosition{123, 45}));
}

}  // namespace
}  // namespace marn::x11
