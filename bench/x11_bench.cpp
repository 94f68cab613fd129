// Figures of the X11 desktop backend, each beside the same work by a common X tool, measured in
// the same run on a private Xvfb:
//   capture of a 1920x1080 display (median ms) against xwd -root, twice: in-process beside xwd's
//   in-process share (xwd -root less xwd of a one-character window, which is its start and
//   connection), and as whole processes (this program started to take one capture and exit);
//   typing 200 mixed characters into an xterm (ms, and whether the text arrived whole) against
//   xdotool type.

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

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

// The whole-process form of the backend's capture: connect, take one capture, exit.
int capture_once() {
  marn::x11::X11Desktop desktop;
  auto displays = desktop.displays();
  if (!displays.ok() || displays->empty()) return 1;
  return desktop.capture((*displays)[0]).ok() ? 0 : 1;
}

double timed_run(Xvfb& x, const std::vector<std::string>& argv) {
  const auto t0 = Clock::now();
  auto done = x.run(argv);
  return done.ok() ? ms_since(t0) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--capture-once") == 0) return capture_once();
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

  // A one-character window: xwd of it costs xwd's start, connection and a tiny image.
  (void)x.spawn({"xterm", "-T", "bench-tiny", "-geometry", "1x1+0+0"});
  auto tiny = x.run({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^bench-tiny$"});
  std::string tiny_id = tiny.ok() ? *tiny : std::string();
  while (!tiny_id.empty() && (tiny_id.back() == '\n' || tiny_id.back() == ' ')) tiny_id.pop_back();
  if (tiny_id.find('\n') != std::string::npos) tiny_id.resize(tiny_id.find('\n'));
  if (tiny_id.empty()) {
    std::fprintf(stderr, "x11_bench: no small window for xwd's start-up figure\n");
    return 1;
  }
  const std::vector<std::string> xwd_root = {"xwd", "-root", "-silent", "-out", "/dev/null"};
  const std::vector<std::string> xwd_tiny = {"xwd", "-id", tiny_id, "-silent", "-out", "/dev/null"};
  const std::vector<std::string> ours_once = {std::filesystem::read_symlink("/proc/self/exe").string(),
                                            "--capture-once"};

  constexpr int kRounds = 30;
  std::vector<double> ours, xwd, xwd_start, ours_whole;
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = Clock::now();
    auto image = desktop.capture((*displays)[0]);
    ours.push_back(ms_since(t0));
    if (!image.ok()) {
      std::fprintf(stderr, "x11_bench: %s\n", image.error().full().c_str());
      return 1;
    }
    // Alternated, so the machine's load falls on every figure alike.
    for (auto [argv_, into] : {std::pair{&xwd_root, &xwd}, std::pair{&xwd_tiny, &xwd_start},
                               std::pair{&ours_once, &ours_whole}}) {
      if (const double ms = timed_run(x, *argv_); ms >= 0) into->push_back(ms);
    }
  }
  if (xwd.empty() || xwd_start.empty() || ours_whole.empty()) {
    std::fprintf(stderr, "x11_bench: a capture process failed\n");
    return 1;
  }
  const double share = median(xwd) - median(xwd_start);
  std::printf("capture 1920x1080 in-process (median of %d): backend %.2f ms (%s), xwd's share %.2f ms "
              "(xwd -root %.2f less its start %.2f); xwd/backend %.2f\n",
              kRounds, median(ours), desktop.capture_uses_shm() ? "MIT-SHM" : "GetImage", share,
              median(xwd), median(xwd_start), share / median(ours));
  std::printf("capture 1920x1080 as whole processes: backend %.2f ms, xwd -root %.2f ms; xwd/backend %.2f\n",
              median(ours_whole), median(xwd), median(xwd) / median(ours_whole));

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
