#pragma once

#include <vector>

namespace marn {

// A rectangle of the global desktop in logical points (physical pixels over the window's scale).
struct OwnWindowRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  friend bool operator==(const OwnWindowRect&, const OwnWindowRect&) = default;
};

// Where the app's own windows are and whether one of them has the keyboard focus, so that the
// agent can neither click nor type into the app. The shell provides it after start-up. Called
// from the blocking pool or the runtime; the answers come from the GTK main thread, so it must
// never be called from a main-thread job that the caller waits for.
class OwnWindows {
 public:
  virtual ~OwnWindows() = default;

  // The visible windows "main" and "screen-pill", in that order; hidden or minimized ones are left out.
  virtual std::vector<OwnWindowRect> own_window_rects() = 0;
  virtual bool app_has_focus() = 0;
};

}  // namespace marn
