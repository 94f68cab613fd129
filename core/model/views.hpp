#pragma once

// The box's views of this computer's screen, displays and allowed folders: plain records that
// screen control and the settings build and the control messages carry.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace marn {

// One display as the box sees it; width and height are a default screenshot's size in pixels.
struct DisplayView {
  std::uint64_t index = 0;
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool primary = false;

  bool operator==(const DisplayView&) const = default;
};

// Screen control as the box sees it. Built by screen control from its state and the live
// "screenAsk" setting.
struct ScreenView {
  bool available = false;
  std::optional<std::string> reason;  // why it can't work now; written only when present
  std::vector<DisplayView> displays;
  bool ask = true;
  std::optional<std::string> session;  // the running session's requester; written only when present
  bool paused_by_person = false;
  bool handed_over = false;
  bool waiting_for_control = false;

  bool operator==(const ScreenView&) const = default;
};

// One allowed folder as the box sees it: its path and its ask mode as text.
struct FolderView {
  std::string path;
  std::string ask;  // "every", "once" or "never"

  bool operator==(const FolderView&) const = default;
};

}  // namespace marn
