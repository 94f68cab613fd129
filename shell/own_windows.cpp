#include "shell/own_windows.hpp"

#include <cmath>

namespace marn {

std::optional<DesktopRect> window_rect(const WindowFacts& facts) {
  if (!facts.visible || !*facts.visible) return std::nullopt;
  if (facts.minimized.value_or(false)) return std::nullopt;
  if (!facts.x || !facts.y) return std::nullopt;
  if (!facts.width || !facts.height) return std::nullopt;
  double scale = facts.scale.value_or(1.0);
  // A scale that can't be one would turn the rectangle into infinities; take it as unknown.
  if (!std::isfinite(scale) || scale <= 0) scale = 1.0;
  return DesktopRect{static_cast<double>(*facts.x) / scale, static_cast<double>(*facts.y) / scale,
                     static_cast<double>(*facts.width) / scale, static_cast<double>(*facts.height) / scale};
}

std::vector<DesktopRect> ShellOwnWindows::own_window_rects() {
  std::vector<DesktopRect> rects;
  for (auto label : kOwnWindowLabels) {
    auto facts = desktop_.window_facts(label);
    if (!facts) continue;
    if (auto rect = window_rect(*facts)) rects.push_back(*rect);
  }
  return rects;
}

bool ShellOwnWindows::app_has_focus() {
  for (auto label : kOwnWindowLabels) {
    auto facts = desktop_.window_facts(label);
    if (facts && facts->focused.value_or(false)) return true;
  }
  return false;
}

}  // namespace marn
