// Screenshots and sessions on a real X server: the X11 desktop under Xvfb and openbox, checked
// with independent X clients (xsetroot, xterm, xdotool).

#include <gtest/gtest.h>

#include <spng.h>

#include <fstream>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/base/async/async.hpp"
#include "core/screen/screen_control.hpp"
#include "core/screen/sessions.hpp"
#include "core/screen/take_screenshot.hpp"
#include "testing/activity.hpp"
#include "testing/temp_dir.hpp"
#include "platform/linux/tests/xvfb_harness.hpp"
#include "platform/linux/x11_desktop.hpp"

namespace marn::x11 {
namespace {

using namespace std::chrono_literals;
using marn::testing::Xvfb;

// The real desktop, with a capture that fails on demand.
class FailableDesktop : public X11Desktop {
 public:
  using X11Desktop::X11Desktop;
  Result<RgbaImage> capture(const DisplayInfo& display) override {
    if (fail_capture) return Error("couldn't capture the screen: the test said so");
    return X11Desktop::capture(display);
  }
  std::atomic<bool> fail_capture{false};
};

struct Rig {
  explicit Rig(std::unique_ptr<Xvfb> server) : xvfb(std::move(server)) {
    desktop = std::make_shared<FailableDesktop>(xvfb->display());
    screen = std::make_shared<ScreenControl>(ActivityLog::in(dir.path()), dir / "screens", desktop);
  }
  ~Rig() {
    end_screen_session(*screen, "stopped by you");
    rt.shutdown(deadline(5s));
  }

  Result<ScreenshotImage> take(ScreenshotOptions o, std::string by = "yeb") {
    auto got = block_on(rt, take_screenshot(o, *screen, std::move(by), rt.blocking()), deadline(30s));
    if (!got) return Error("the test timed out");
    return std::move(*got);
  }
  std::vector<nlohmann::json> activity(std::string_view action) const {
    return marn::testing::activity_lines(dir.path(), action);
  }
  // The id of the window titled `title`, once the window manager shows it.
  std::optional<WindowInfo> window(const std::string& title) {
    std::optional<WindowInfo> found;
    Xvfb::wait_until([&] {
      auto listed = desktop->windows();
      if (!listed) return false;
      for (auto& w : *listed) {
        if (w.title == title) found = w;
      }
      return found.has_value();
    });
    return found;
  }

  std::unique_ptr<Xvfb> xvfb;
  marn::testing::TempDir dir;
  Runtime rt;
  std::shared_ptr<FailableDesktop> desktop;
  std::shared_ptr<ScreenControl> screen;
};

std::unique_ptr<Xvfb> one_screen(int w, int h) {
  auto x = Xvfb::start(w, h);
  EXPECT_TRUE(x) << x.error().full();
  return x ? std::move(*x) : nullptr;
}

std::unique_ptr<Xvfb> two() {
  auto x = marn::testing::two_monitors();
  EXPECT_TRUE(x) << x.error().full();
  return x ? std::move(*x) : nullptr;
}

std::vector<std::uint8_t> decode(const std::vector<std::uint8_t>& png, std::uint32_t& w, std::uint32_t& h) {
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, png.data(), png.size());
  spng_ihdr ihdr{};
  EXPECT_EQ(spng_get_ihdr(ctx, &ihdr), 0);
  w = ihdr.width;
  h = ihdr.height;
  std::size_t size = 0;
  spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size);
  std::vector<std::uint8_t> out(size);
  EXPECT_EQ(spng_decode_image(ctx, out.data(), out.size(), SPNG_FMT_RGBA8, 0), 0);
  spng_ctx_free(ctx);
  return out;
}

TEST(X11Screenshot, TheRootPatternDecodesAtFitSize) {
  auto server = one_screen(1920, 1080);
  ASSERT_TRUE(server);
  Rig r(std::move(server));
  ASSERT_TRUE(r.xvfb->run({"xsetroot", "-solid", "#ff8000"}));
  auto shot = r.take(ScreenshotOptions{});
  ASSERT_TRUE(shot) << shot.error().text;
  std::uint32_t w = 0, h = 0;
  auto pixels = decode(shot->bytes, w, h);
  EXPECT_EQ(w, 1429u);
  EXPECT_EQ(h, 804u);
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    ASSERT_EQ(pixels[i], 0xff) << i;
    ASSERT_EQ(pixels[i + 1], 0x80) << i;
    ASSERT_EQ(pixels[i + 2], 0x00) << i;
  }

  // A plaid of 16-pixel cells: both colours survive the scaling.
  ASSERT_TRUE(r.xvfb->run({"xsetroot", "-mod", "16", "16", "-fg", "#0000ff", "-bg", "#ffffff"}));
  shot = r.take(ScreenshotOptions{});
  ASSERT_TRUE(shot) << shot.error().text;
  pixels = decode(shot->bytes, w, h);
  bool blue = false, white = false;
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    blue = blue || (pixels[i + 2] > 200 && pixels[i] + 60 < pixels[i + 2]);
    white = white || (pixels[i] > 235 && pixels[i + 1] > 235 && pixels[i + 2] > 235);
  }
  EXPECT_TRUE(blue);
  EXPECT_TRUE(white);
}

TEST(X11Screenshot, WindowsDisplaysAndSpaces) {
  auto server = two();
  ASSERT_TRUE(server);
  Rig r(std::move(server));
  ASSERT_TRUE(r.xvfb->start_window_manager());
  // Across the line between the monitors, its centre on the right one.
  ASSERT_TRUE(r.xvfb->spawn({"xterm", "-T", "straddling", "-geometry", "60x20+800+100"}));
  auto straddling = r.window("straddling");
  ASSERT_TRUE(straddling);
  const double centre = straddling->x + straddling->width / 2;
  ASSERT_LT(straddling->x, 960);
  ASSERT_GT(centre, 960);

  ScreenshotOptions o;
  o.target = ScreenTargetKind::window;
  o.window = straddling->id;
  auto shot = r.take(o);
  ASSERT_TRUE(shot) << shot.error().text;
  EXPECT_EQ(shot->space.display, 1u);
  EXPECT_EQ(shot->space.area.x, 960);
  EXPECT_EQ(shot->space.area.width, straddling->x + straddling->width - 960);
  EXPECT_EQ(shot->space.area.y, straddling->y);
  EXPECT_EQ(shot->width, static_cast<std::uint32_t>(shot->space.area.width));

  // Minimized, it is no longer listed.
  ASSERT_TRUE(r.xvfb->spawn({"xterm", "-T", "hidden", "-geometry", "20x5+100+100"}));
  auto hidden = r.window("hidden");
  ASSERT_TRUE(hidden);
  ASSERT_TRUE(r.xvfb->run({"xdotool", "windowminimize", "--sync", std::to_string(hidden->id)}));
  o.window = hidden->id;
  EXPECT_EQ(r.take(o).error().text, fmt::format("no window {} (list them with the windows action)", hidden->id));

  ScreenshotOptions fifth;
  fifth.display = 5;
  EXPECT_EQ(r.take(fifth).error().text, "there's no display 5 (there are 2)");

  // Two requesters keep their own spaces; a failed capture changes neither.
  ScreenshotOptions right;
  right.display = 1;
  ASSERT_TRUE(r.take(ScreenshotOptions{}, "box"));
  ASSERT_TRUE(r.take(right, "yeb"));
  const auto box_space = last_space(*r.screen, "box");
  const auto yeb_space = last_space(*r.screen, "yeb");
  ASSERT_TRUE(box_space && yeb_space);
  EXPECT_EQ(box_space->display, 0u);
  EXPECT_EQ(yeb_space->display, 1u);
  r.desktop->fail_capture = true;
  EXPECT_EQ(r.take(ScreenshotOptions{}, "yeb").error().text, "couldn't capture the screen: the test said so");
  EXPECT_EQ(last_space(*r.screen, "yeb"), yeb_space);
  EXPECT_EQ(last_space(*r.screen, "box"), box_space);
}

TEST(X11Screenshot, ThePersonTakesOverAndHandsBack) {
  auto server = one_screen(640, 480);
  ASSERT_TRUE(server);
  Rig r(std::move(server));
  ASSERT_TRUE(block_on(r.rt, start_screen_session(r.screen, "yeb", false, r.rt.blocking()), deadline(20s)));
  ASSERT_TRUE(r.screen->has_input_watch());
  // xdotool posts through XTest too, but nothing the app posted: the person's input.
  ASSERT_TRUE(Xvfb::wait_until(
      [&] {
        (void)r.xvfb->run({"xdotool", "click", "1"});
        return session_view(*r.screen).person_has_control;
      },
      10s));
  ASSERT_EQ(r.activity("paused").size(), 1u);
  EXPECT_EQ(r.activity("paused")[0]["detail"], "you took over (mouse or keyboard)");
  EXPECT_TRUE(hand_back_control(*r.screen, "you handed control back"));
  ASSERT_EQ(r.activity("resumed").size(), 1u);
  EXPECT_FALSE(session_view(*r.screen).person_has_control);
}

}  // namespace
}  // namespace marn::x11
