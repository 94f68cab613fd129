// The input actions as the screen service runs them (run_action on a real X11 desktop, with a
// session open), each beside xdotool doing the same in the same run on a private Xvfb with openbox:
//   left_click at the pointer (median ms) against xdotool click 1;
//   typing 200 mixed characters into an xterm's `read` (median ms to the line's arrival, and
//   whether it arrived whole) against xdotool type.

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/reading_terminal.hpp"
#include "core/base/async/async.hpp"
#include "core/screen/actions.hpp"
#include "core/screen/screen_control.hpp"
#include "platform/linux/x11_desktop.hpp"

namespace {

using marn::testing::Xvfb;
using marn::bench::Clock;
using marn::bench::median;
using marn::bench::ms_since;
using namespace std::chrono_literals;

constexpr int kWidth = 1280;
constexpr int kHeight = 800;

// 200 characters: ASCII, shifted punctuation and a few accented letters.
std::string mixed_text() {
  return marn::bench::cycled_text({"Hello, ", "World! ", "{a}", "|@#$%^&*()_+", "é", "ü", "ñ", "~\"<>?:", "42 "},
                                  200);
}

// A session of "bench" whose last screenshot maps one pixel to one point, so coordinates are screen
// pixels.
void start_session(marn::ScreenControl& screen) {
  screen.with_state([](marn::ScreenState& s) {
    s.session = marn::ScreenSession{"bench", 0, 0};
    marn::ScreenSpace space;
    space.area = marn::DesktopRect{0, 0, kWidth, kHeight};
    space.width = kWidth;
    space.height = kHeight;
    s.last_space["bench"] = space;
  });
}

struct Actions {
  marn::Runtime& rt;
  std::shared_ptr<marn::ScreenControl> screen;
  marn::StopSignal stop;

  marn::Result<void> run(std::string action, const std::string& request) {
    auto parsed = marn::parse_json(request);
    if (!parsed.ok()) return parsed.error();
    auto got = marn::block_on(rt,
                              marn::run_action(screen, "bench", std::move(action), *parsed,
                                               marn::control_epoch(*screen), stop, rt.blocking()),
                              marn::deadline(60s));
    if (!got) return marn::Error("the action timed out");
    if (!got->ok()) return got->error();
    return {};
  }
};

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// "whole", or where the line that arrived first differs from what was typed.
std::string verdict(const std::string& got, const std::string& want) {
  if (got == want) return "whole";
  std::size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  return "not whole: differs from byte " + std::to_string(i) + " of " + std::to_string(want.size()) + ", got " +
         std::to_string(got.size()) + " bytes";
}

int fail(const marn::Error& e) {
  std::fprintf(stderr, "actions_bench: %s\n", e.full().c_str());
  return 1;
}

}  // namespace

int main() {
  auto started = Xvfb::start(kWidth, kHeight);
  if (!started.ok()) return fail(started.error());
  auto& x = **started;
  if (auto wm = x.start_window_manager(); !wm.ok()) return fail(wm.error());

  marn::Runtime rt;
  auto desktop = std::make_shared<marn::x11::X11Desktop>(x.display());
  auto screen = std::make_shared<marn::ScreenControl>(marn::ActivityLog::in(x.temp_dir()),
                                                      std::filesystem::path(x.temp_dir()) / "screens", desktop);
  start_session(*screen);
  Actions actions{rt, screen, {}};

  // Clicks land on the root window, where openbox does nothing with a left click.
  if (auto moved = x.run({"xdotool", "mousemove", "900", "600"}); !moved.ok()) return fail(moved.error());
  constexpr int kClicks = 30;
  std::vector<double> ours_click, tool_click;
  for (int i = 0; i < kClicks; ++i) {
    auto t0 = Clock::now();
    if (auto r = actions.run("left_click", "{}"); !r.ok()) return fail(r.error());
    ours_click.push_back(ms_since(t0));
    t0 = Clock::now();
    if (auto r = x.run({"xdotool", "click", "1"}); !r.ok()) return fail(r.error());
    tool_click.push_back(ms_since(t0));
  }

  const std::string text = mixed_text();
  constexpr int kTypings = 5;
  std::vector<double> ours_type, tool_type;
  std::string ours_verdict = "whole", tool_verdict = "whole";
  for (int i = 0; i < kTypings; ++i) {
    auto term = marn::bench::reading_terminal(x, "bench-ours-" + std::to_string(i));
    auto t0 = Clock::now();
    if (auto r = actions.run("type", "{\"text\": " + json_string(text) + "}"); !r.ok()) return fail(r.error());
    if (auto r = actions.run("key", R"({"text": "Return"})"); !r.ok()) return fail(r.error());
    const std::string got = marn::bench::received(term);
    ours_type.push_back(ms_since(t0));
    if (got != text) ours_verdict = verdict(got, text);
    x.kill(term.pid);

    term = marn::bench::reading_terminal(x, "bench-xdotool-" + std::to_string(i));
    t0 = Clock::now();
    (void)x.run({"xdotool", "type", "--", text}, 60s);
    (void)x.run({"xdotool", "key", "Return"});
    const std::string tool_got = marn::bench::received(term);
    tool_type.push_back(ms_since(t0));
    if (tool_got != text) tool_verdict = verdict(tool_got, text);
    x.kill(term.pid);
  }
  marn::end_screen_session(*screen, "stopped by you");

  const double oc = median(ours_click), tc = median(tool_click);
  const double ot = median(ours_type), tt = median(tool_type);
  std::printf("left_click (median of %d): run_action %.2f ms, xdotool click 1 %.2f ms, ratio %.2f\n", kClicks, oc,
              tc, tc > 0 ? oc / tc : 0);
  std::printf("type 200 mixed characters + Return (median of %d, to the line's arrival):\n"
              "  run_action %.0f ms (%s)\n  xdotool type %.0f ms (%s)\n  ratio %.2f\n",
              kTypings, ot, ours_verdict.c_str(), tt, tool_verdict.c_str(),
              tt > 0 ? ot / tt : 0);
  std::printf("goal: click ratio <= 1.00 (%s); typing ratio < 1.00 and whole (%s)\n", oc <= tc ? "met" : "NOT MET",
              ot < tt && ours_verdict == "whole" ? "met" : "NOT MET");
  rt.shutdown(marn::deadline(5s));
  return 0;
}
