#pragma once

// Screen-control overlays on X11: windows kept above every other, on every workspace, out of
// the taskbar and pager, raised again when another window comes above them; a ring overlay is
// shaped to its ring and lets every click through, with or without a compositor.

#include <xcb/xcb.h>

#include <memory>
#include <string>

#include "core/base/error.hpp"

namespace marn::x11 {

// Looks after overlay windows of any client on one display, from a connection and an event
// thread of its own. Windows leave it when they are destroyed.
class OverlayKeeper {
 public:
  // Connects to `display_name` (DISPLAY when empty); an error without the SHAPE extension.
  static Result<std::unique_ptr<OverlayKeeper>> open(const std::string& display_name = {});
  ~OverlayKeeper();
  OverlayKeeper(const OverlayKeeper&) = delete;
  OverlayKeeper& operator=(const OverlayKeeper&) = delete;

  // Makes `window` (a top-level client window, mapped or not) an overlay. With `ring` its shape
  // becomes the ring of `ring_px` pixels along its edges, kept as the window changes size, and
  // its input shape empty. Any thread.
  Result<void> add(xcb_window_t window, bool ring, int ring_px);

  struct Impl;

 private:
  explicit OverlayKeeper(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace marn::x11
