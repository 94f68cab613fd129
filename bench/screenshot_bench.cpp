// Figures of a screenshot on a busy 1920x1080 Xvfb screen (text and a photo-like picture):
// capture, scale to 1429x804 and encode, as PNG and as JPEG quality 80, with the median of each
// stage, beside `scrot -o s.png && convert s.png -resize 1429x804 out.png` (and -quality 80 to
// JPEG) measured in the same run. Prints the stages, the sizes and the ratios.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/screen/encode.hpp"
#include "core/screen/png_writer.hpp"
#include "core/screen/resize.hpp"
#include "platform/linux/tests/xvfb_harness.hpp"
#include "platform/linux/x11_desktop.hpp"

namespace {

using marn::testing::Xvfb;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 15;
constexpr std::uint32_t kWidth = 1429;
constexpr std::uint32_t kHeight = 804;

double median_ms(const std::function<void()>& fn, int runs = kRuns) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

int fail(const std::string& what) {
  std::fprintf(stderr, "screenshot_bench: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main() {
  auto started = Xvfb::start(1920, 1080);
  if (!started) return fail(started.error().full());
  Xvfb& x = **started;
  if (auto wm = x.start_window_manager(); !wm) return fail(wm.error().full());

  // A busy screen: terminals full of text and a photo-like picture.
  const std::string photo = x.temp_dir() + "/photo.png";
  if (auto made = x.run({"/usr/bin/convert", "-size", "900x700", "plasma:fractal", "-blur", "0x1", photo}, std::chrono::seconds(60));
      !made) {
    return fail(made.error().full());
  }
  (void)x.spawn({"xterm", "-geometry", "120x60+0+0", "-e", "sh", "-c", "ls -lR /usr/include | head -2000; sleep 600"});
  (void)x.spawn({"xterm", "-geometry", "100x30+700+600", "-e", "sh", "-c", "cat /usr/include/stdio.h; sleep 600"});
  (void)x.spawn({"/usr/bin/display", "-geometry", "+980+40", photo});
  Xvfb::sleep_ms(3000);

  marn::x11::X11Desktop desktop(x.display());
  auto displays = desktop.displays();
  if (!displays || displays->empty()) return fail("no displays");
  const marn::DisplayInfo display = displays->front();
  auto capture = desktop.capture(display);
  if (!capture) return fail(capture.error().full());
  const marn::RgbaImage image = std::move(*capture);
  const marn::PixelRect whole{0, 0, image.width, image.height};

  const double capture_ms = median_ms([&] { (void)desktop.capture(display); });
  std::vector<std::uint8_t> scaled;
  const double resize_ms = median_ms([&] { scaled = marn::resize_triangle(marn::view_of(image), kWidth, kHeight); });
  const marn::RgbaView scaled_view{scaled.data(), kWidth, kHeight, static_cast<std::size_t>(kWidth) * 4};
  std::vector<std::uint8_t> png;
  const double png_ms = median_ms([&] { png = marn::write_png(scaled_view); });
  const double png_one_ms = median_ms([&] { (void)marn::write_png(scaled_view, 1); });
  std::vector<std::uint8_t> jpeg;
  const double jpeg_ms = median_ms([&] { jpeg = marn::encode_image(scaled_view, kWidth, kHeight, true, 80).value(); });

  const double ours_png = median_ms([&] {
    auto shot = desktop.capture(display);
    (void)marn::encode_capture(*shot, whole, kWidth, kHeight, false, 80);
  });
  const double ours_jpeg = median_ms([&] {
    auto shot = desktop.capture(display);
    (void)marn::encode_capture(*shot, whole, kWidth, kHeight, true, 80);
  });

  const std::string dir = x.temp_dir();
  auto anchor = [&](const std::string& out, bool jpg) {
    std::vector<std::string> cmd = {"sh", "-c",
                                    "cd '" + dir + "' && scrot -o s.png && /usr/bin/convert s.png -resize 1429x804 " +
                                        std::string(jpg ? "-quality 80 " : "") + out};
    return median_ms([&] { (void)x.run(cmd, std::chrono::seconds(60)); }, 7);
  };
  const double anchor_png = anchor("out.png", false);
  const double anchor_jpeg = anchor("out.jpg", true);
  std::error_code ec;
  const auto anchor_png_size = std::filesystem::file_size(dir + "/out.png", ec);
  const auto anchor_jpeg_size = std::filesystem::file_size(dir + "/out.jpg", ec);

  std::printf("screenshot of a busy 1920x1080 screen to %ux%u (median of %d runs)\n", kWidth, kHeight, kRuns);
  std::printf("  stages: capture %.1f ms, resize %.1f ms, PNG %.1f ms (%.1f ms on one thread), JPEG q80 %.1f ms\n",
              capture_ms, resize_ms, png_ms, png_one_ms, jpeg_ms);
  std::printf("  PNG:  ours %.1f ms, %zu bytes; scrot + convert %.1f ms, %ju bytes; %.1fx faster\n", ours_png,
              png.size(), anchor_png, static_cast<std::uintmax_t>(anchor_png_size), anchor_png / ours_png);
  std::printf("  JPEG: ours %.1f ms, %zu bytes; scrot + convert %.1f ms, %ju bytes; %.1fx faster\n", ours_jpeg,
              jpeg.size(), anchor_jpeg, static_cast<std::uintmax_t>(anchor_jpeg_size), anchor_jpeg / ours_jpeg);
  std::printf("  PNG takes %.2fx the time of JPEG\n", ours_png / ours_jpeg);
  return 0;
}
