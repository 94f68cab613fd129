#pragma once

// The stop hot key, Ctrl+Alt+Shift+S: a passive grab on the root window, on an X connection of
// its own, so that the person can end a screen session whatever application has the focus.

#include <functional>
#include <memory>
#include <string>

#include "core/base/error.hpp"

namespace marn::x11 {

class HotkeyGrab {
 public:
  // true at a press, false at a release. Runs on the grab's own event thread: the caller moves
  // it onto the thread it needs.
  using Handler = std::function<void(bool pressed)>;

  // Grabs the key on `display_name` (DISPLAY when empty), also with Caps Lock and Num Lock on, so
  // the lock keys never make it miss. A grab that another client holds is "Ctrl+Alt+Shift+S is
  // taken by another program", and nothing stays grabbed.
  static Result<std::unique_ptr<HotkeyGrab>> grab(Handler handler, const std::string& display_name = {});
  // Ungrabs (the key is free for others once this returns) and stops the event thread.
  ~HotkeyGrab();
  HotkeyGrab(const HotkeyGrab&) = delete;
  HotkeyGrab& operator=(const HotkeyGrab&) = delete;

  struct Impl;

 private:
  explicit HotkeyGrab(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace marn::x11
