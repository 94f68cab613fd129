#pragma once

// The interface through which screen control learns where the app's own windows are; the shell fills it.

#include <vector>

#include "core/screen/desktop_rect.hpp"

namespace marn {

// Where the app's own windows are and whether one of them has the keyboard focus, so that the
// agent can neither click nor type into the app. The shell provides it after start-up. Called
// from the blocking pool or the runtime; the answers come from the GTK main thread, so it must
// never be called from a main-thread job that the caller waits for.
class OwnWindows {
 public:
  virtual ~OwnWindows() = default;

  // The visible windows "main" and "screen-pill", in that order; hidden or minimized ones are
  // left out. Logical points: physical pixels over the window's scale.
  virtual std::vector<DesktopRect> own_window_rects() = 0;
  virtual bool app_has_focus() = 0;
};

}  // namespace marn
