// Figures of the X11 desktop backend, each beside the same work by a common X tool, measured in
// the same run on a private Xvfb:
//   capture of a 1920x1080 display (median ms) against xwd -root;
//   typing 200 mixed characters into an xterm (ms, and whether the text arrived whole) against
//   xdotool type.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/linux/tests/xvfb_harness.hpp"
#include "platform/linux/x11_desktop.hpp"

namespace {

using marn::testing::Xvfb;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// 200 characters: ASCII, shifted punctuation and characters no US key types.
std::string mixed_text() {
  const char* pieces[] = {"Hello, ", "world! ", "é", "€", "ß", "Ω", "中", "😀", "{x}", "~", "ü", "ñ", "42 "};
  std::string text;
  std::size_t chars = 0;
  for (std::size_t i = 0; chars < 200; ++i) {
    std::string p = pieces[i % (sizeof pieces / sizeof *pieces)];
    for (std::size_t k = 0; k < p.size() && chars < 200;) {
      auto b = static_cast<unsigned char>(p[k]);
      std::size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
      text += p.substr(k, len);
      k += len;
      ++chars;
    }
  }
  return text;
}

struct Terminal {
  std::string out;
  pid_t pid = -1;
};

Terminal reading_terminal(Xvfb& x, const std::string& title) {
  Terminal t;
  t.out = x.temp_dir() + "/" + title + ".txt";
  const std::string ready = t.out + ".ready";
  auto pid = x.spawn({"xterm", "-T", title, "-geometry", "100x20+10+10", "-e", "sh", "-c",
                      "touch '" + ready + "'; IFS= read -r line; printf '%s' \"$line\" > '" + t.out +
                          ".part' && mv '" + t.out + ".part' '" + t.out + "'"});
  if (pid.ok()) t.pid = *pid;
  auto id = x.run({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^" + title + "$"});
  Xvfb::wait_until([&] { return marn::testing::read_file(ready).has_value(); });
  if (id.ok()) {
    auto window = *id;
    window.erase(window.find_last_not_of("\n") + 1);
    (void)x.run({"xdotool", "windowactivate", "--sync", window});
  }
  Xvfb::sleep_ms(200);
  return t;
}

std::string received(Xvfb& x, const Terminal& t) {
  std::optional<std::string> line;
  Xvfb::wait_until([&] { return (line = marn::testing::read_file(t.out)).has_value(); },
                   std::chrono::seconds(20));
  return line.value_or("<nothing>");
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
  const std::string ours_got = received(x, ours_term);
  const double ours_ms = ms_since(t0);
  if (!typed.ok()) std::fprintf(stderr, "x11_bench: %s\n", typed.error().full().c_str());

  auto tool_term = reading_terminal(x, "bench-xdotool");
  t0 = Clock::now();
  (void)x.run({"xdotool", "type", "--", text + "\n"}, std::chrono::seconds(60));
  const std::string tool_got = received(x, tool_term);
  const double tool_ms = ms_since(t0);

  std::printf("typing 200 mixed characters: backend %.0f ms (%s), xdotool type %.0f ms (%s)\n",
              ours_ms, ours_got == text ? "correct" : "WRONG", tool_ms,
              tool_got == text ? "correct" : "wrong");
  return 0;
}
