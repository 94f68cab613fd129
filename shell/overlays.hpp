#pragma once

// The screen-control overlays: a click-through frame over each display and the stop bar.

#include "shell/app.hpp"

namespace marn {

inline constexpr int kBorderRingPx = 6;

// Main thread. Makes what is missing of the frames ("screen-border-{i}", one per display in
// the desktop's order) and the bar ("screen-pill"); windows that exist are left as they are.
// A failure writes "vantrel-marn: screen overlays: {}" and stops, keeping what was made.
void show_overlays(App& app);

// Main thread. Destroys the bar and every frame; errors are dropped.
void hide_overlays(App& app);

}  // namespace marn
