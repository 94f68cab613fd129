// Figures of the X11 desktop backend, each beside the same work by a common X tool, measured in
// the same run on a private Xvfb:
//   capture of a 1920x1080 display (median ms) against xwd -root;
//   typing 200 mixed characters into an xterm (ms, and whether the text arrived whole) against
//   xdotool type.

#include <cstdio>
#include <string>

#include "bench/reading_terminal.hpp"
#include "platform/linux/x11_desktop.hpp"

namespace {

using marn::testing::Xvfb;
using marn::bench::Clock;
using marn::bench::median;
using marn::bench::ms_since;
using marn::bench::reading_terminal;

// 200 characters: ASCII, shifted punctuation and characters no US key types.
std::string mixed_text() {
  return marn::bench::cycled_text(
      {"Hello, ", "world! ", "é", "€", "ß", "Ω", "中", "😀", "{x}", "~", "ü", "ñ", "42 "}, 200);
}

}  // namespace

int main() {
  auto started = Xvfb::start(1920, 1080);
  if (!started.ok()) {
    std::fprintf(stderr, "x11_bench: %s\n", started.error().full().c_str());
    return 1;
  }
  auto& x = **started;
  if (auto wm = x.start_window_manager(); !wm.ok()) {
    std::fprintf(stderr, "x11_bench: %s\n", wm.error().full().c_str());
    return 1;
  }
  marn::x11::X11Desktop desktop(x.display());
  auto displays = desktop.displays();
  if (!displays.ok() || displays->empty()) {
    std::fprintf(stderr, "x11_bench: no display\n");
    return 1;
  }

  constexpr int kRounds = 30;
  std::vector<double> ours, xwd;
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = Clock::now();
    auto image = desktop.capture((*displays)[0]);
    ours.push_back(ms_since(t0));
    if (!image.ok()) {
      std::fprintf(stderr, "x11_bench: %s\n", image.error().full().c_str());
      return 1;
    }
    t0 = Clock::now();
    auto dump = x.run({"xwd", "-root", "-silent", "-out", "/dev/null"});
    xwd.push_back(ms_since(t0));
    if (!dump.ok()) xwd.pop_back();
  }
  std::printf("capture 1920x1080 (median of %d): backend %.2f ms (%s), xwd -root %.2f ms\n", kRounds,
              median(ours), desktop.capture_uses_shm() ? "MIT-SHM" : "GetImage", median(xwd));

  const std::string text = mixed_text();
  auto ours_term = reading_terminal(x, "bench-ours");
  auto t0 = Clock::now();
  auto typed = desktop.input({marn::TextStep{text + "\n"}});
  const std::string ours_got = marn::bench::received(ours_term);
  const double ours_ms = ms_since(t0);
  if (!typed.ok()) std::fprintf(stderr, "x11_bench: %s\n", typed.error().full().c_str());

  auto tool_term = reading_terminal(x, "bench-xdotool");
  t0 = Clock::now();
  (void)x.run({"xdotool", "type", "--", text + "\n"}, std::chrono::seconds(60));
  const std::string tool_got = marn::bench::received(tool_term);
  const double tool_ms = ms_since(t0);

  std::printf("typing 200 mixed characters: backend %.0f ms (%s), xdotool type %.0f ms (%s)\n",
              ours_ms, ours_got == text ? "correct" : "WRONG", tool_ms,
              tool_got == text ? "correct" : "wrong");
  return 0;
}
