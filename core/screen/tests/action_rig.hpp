#pragma once

// What the action tests share: a running session of "yeb" whose last screenshot maps one pixel
// to one point (1280×800), running one action to its end, and the person taking over.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/base/async/async.hpp"
#include "core/screen/actions.hpp"
#include "core/screen/screen_control.hpp"

namespace marn::testing {

inline void start_plain_session(ScreenControl& screen) {
  screen.with_state([](ScreenState& s) {
    s.session = ScreenSession{"yeb", 0, 0};
    ScreenSpace space;
    space.area = DesktopRect{0, 0, 1280, 800};
    space.width = 1280;
    space.height = 800;
    s.last_space["yeb"] = space;
  });
}

inline Result<ActionOutcome> run_one_action(Runtime& rt, const std::shared_ptr<ScreenControl>& screen,
                                            std::string action, std::string_view request, StopSignal stop) {
  auto parsed = parse_json(request);
  EXPECT_TRUE(parsed.ok()) << request;
  auto got = block_on(rt,
                      run_action(screen, "yeb", std::move(action), parsed.ok() ? *parsed : JsonValue(),
                                 control_epoch(*screen), std::move(stop), rt.blocking()),
                      deadline(std::chrono::seconds(30)));
  if (!got) return Error("the test timed out");
  return std::move(*got);
}

// The person's input once the grace is over.
inline void person_takes_over(ScreenControl& screen) {
  screen.with_state([](ScreenState& s) { s.ignore_input_until_ms = 0; });
  on_person_input(screen);
}

}  // namespace marn::testing
