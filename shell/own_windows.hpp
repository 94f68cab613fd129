#pragma once

// Where the app's own windows are, for screen control: the agent may neither click into them
// nor type into them.

#include <optional>
#include <vector>

#include "core/screen/own_windows.hpp"
#include "shell/desktop.hpp"

namespace marn {

// The windows screen control keeps the agent out of, in this order. The frames over the
// displays are not among them: they never take clicks or keys.
inline constexpr std::string_view kOwnWindowLabels[] = {"main", "screen-pill"};

// The shell's OwnWindows: answers from the facts the desktop keeps of each window, so it never
// waits for the main thread and is safe from any thread. Borrows the desktop, which lives as
// long as the app.
class ShellOwnWindows final : public OwnWindows {
 public:
  explicit ShellOwnWindows(Desktop& desktop) : desktop_(desktop) {}

  std::vector<DesktopRect> own_window_rects() override;
  bool app_has_focus() override;

 private:
  Desktop& desktop_;
};

// A window's rectangle in logical points of the desktop, from what the window system said of
// it: none when it is hidden or minimized, or its place or size isn't known (its visibility
// unknown counts as hidden, its minimized state unknown as not minimized, its scale unknown as 1).
std::optional<DesktopRect> window_rect(const WindowFacts& facts);

}  // namespace marn
