#include "core/screen/take_screenshot.hpp"

#include <gtest/gtest.h>

#include <spng.h>

#include <fstream>

#include "core/base/async/async.hpp"
#include "core/screen/fake_desktop.hpp"
#include "core/screen/screen_control.hpp"
#include "testing/temp_dir.hpp"

namespace marn {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

RgbaImage solid(std::uint32_t w, std::uint32_t h) {
  RgbaImage img{w, h, {}};
  img.pixels.resize(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = static_cast<std::uint8_t>(i / 4 % 251);
  return img;
}

struct Fixture {
  TempDir dir;
  Runtime rt;
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  ScreenControl screen{ActivityLog::in(dir.path()), dir / "screens", desktop};

  Result<ScreenshotImage> take(ScreenshotOptions o, std::string by = "yeb") {
    auto got = block_on(rt, take_screenshot(o, screen, std::move(by), rt.blocking()), deadline(20s));
    if (!got) return Error("timed out");
    return std::move(*got);
  }
};

ScreenshotOptions window(std::uint32_t id) {
  ScreenshotOptions o;
  o.target = ScreenTargetKind::window;
  o.window = id;
  return o;
}

TEST(TakeScreenshot, ADisplayAtFitSizeRecordedAsTheRequestersSpace) {
  Fixture f;
  f.desktop->set_displays(std::vector<DisplayInfo>{{"Retina", 0, 0, 0, 1440, 900, 2.0f, true}});
  f.desktop->set_capture(solid(2880, 1800));
  auto shot = f.take(ScreenshotOptions{});
  ASSERT_TRUE(shot) << shot.error().text;
  EXPECT_EQ(shot->width, 1356u);
  EXPECT_EQ(shot->height, 847u);
  ASSERT_TRUE(shot->saved);
  EXPECT_TRUE(std::filesystem::exists(f.dir / "screens" / *shot->saved));
  EXPECT_EQ(shot->space.area, (DesktopRect{0, 0, 1440, 900}));
  EXPECT_EQ(last_space(f.screen, "yeb"), shot->space);
  EXPECT_FALSE(last_space(f.screen, "box"));  // another requester keeps its own space

  spng_ctx* ctx = spng_ctx_new(0);
  ASSERT_EQ(spng_set_png_buffer(ctx, shot->bytes.data(), shot->bytes.size()), 0);
  spng_ihdr ihdr{};
  ASSERT_EQ(spng_get_ihdr(ctx, &ihdr), 0);
  EXPECT_EQ(ihdr.width, 1356u);
  EXPECT_EQ(ihdr.height, 847u);
  spng_ctx_free(ctx);
}

TEST(TakeScreenshot, AWindowOnTheDisplayThatHoldsIt) {
  Fixture f;
  // Two monitors of unequal height: the corner below the right one is covered by none.
  f.desktop->set_displays(std::vector<DisplayInfo>{{"Tall", 0, 0, 0, 1000, 1000, 1.0f, true},
                                                   {"Short", 1, 1000, 0, 1000, 500, 1.0f, false}});
  f.desktop->set_capture(solid(1000, 500));
  f.desktop->set_windows(std::vector<WindowInfo>{
      {"in the corner", "xterm", 1100, 400, 400, 400, 77, false, false, std::nullopt},  // centre (1300, 600) is on no display
      {"minimized", "xterm", 0, 0, 10, 10, 78, true, false, std::nullopt},
      {"off screen", "xterm", 5000, 5000, 10, 10, 79, false, false, std::nullopt},
  });
  auto shot = f.take(window(77));
  ASSERT_TRUE(shot) << shot.error().text;
  EXPECT_EQ(shot->space.display, 1u);
  EXPECT_EQ(shot->space.kind, ScreenTargetKind::window);
  EXPECT_EQ(shot->space.window, 77u);
  EXPECT_EQ(shot->space.area, (DesktopRect{1100, 400, 400, 100}));
  EXPECT_EQ(shot->width, 400u);
  EXPECT_EQ(shot->height, 100u);

  EXPECT_EQ(f.take(window(5)).error().text, "no window 5 (list them with the windows action)");
  EXPECT_EQ(f.take(window(78)).error().text, "window 78 is minimized");
  EXPECT_EQ(f.take(window(79)).error().text, "that window isn't on any display");
  ScreenshotOptions fifth;
  fifth.display = 5;
  EXPECT_EQ(f.take(fifth).error().text, "there's no display 5 (there are 2)");
  EXPECT_EQ(last_space(f.screen, "yeb"), shot->space);  // failures leave the space alone
}

TEST(TakeScreenshot, AFailedCaptureKeepsTheLastSpace) {
  Fixture f;
  f.desktop->set_capture(solid(1920, 1080));
  ScreenshotOptions jpeg;
  jpeg.jpeg = true;
  auto first = f.take(jpeg);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_TRUE(first->saved->ends_with(".jpg"));
  f.desktop->set_capture(Error("couldn't capture the screen: the display is asleep"));
  EXPECT_EQ(f.take(ScreenshotOptions{}).error().text, "couldn't capture the screen: the display is asleep");
  EXPECT_EQ(last_space(f.screen, "yeb"), first->space);
  EXPECT_TRUE(last_space(f.screen, "yeb")->options.jpeg);
}

TEST(TakeScreenshot, AFailedSaveIsNoError) {
  Fixture f;
  f.desktop->set_capture(solid(64, 64));
  std::ofstream(f.dir / "screens") << "a file where the folder should be";
  auto shot = f.take(ScreenshotOptions{});
  ASSERT_TRUE(shot) << shot.error().text;
  EXPECT_FALSE(shot->saved);
}

TEST(TakeScreenshot, CaptureBlockingGivesTheBackendsAnswer) {
  Fixture f;
  f.desktop->set_capture(solid(8, 4));
  const DisplayInfo display{"Test Display", 0, 0, 0, 8, 4, 1.0f, true};
  auto got = block_on(f.rt, capture_blocking(f.rt.blocking(), f.screen, display), deadline(10s));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->width, 8u);
  EXPECT_EQ(f.desktop->captured(), std::vector<DisplayInfo>{display});
}

}  // namespace
}  // namespace marn
