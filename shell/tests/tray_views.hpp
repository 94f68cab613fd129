#pragma once

// Snapshots the tray's tests build menus from.

#include "shell/state_view.hpp"

namespace marn::testing {

// Linked and connected to "Attic", a Chrome-family browser found, every switch off.
inline StateView linked_view() {
  StateView v;
  v.paired = true;
  v.box_name = "Attic";
  v.state = "connected";
  v.browser_name = "Chromium";
  return v;
}

}  // namespace marn::testing
