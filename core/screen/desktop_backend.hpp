#pragma once

// The desktop as screen control sees it: displays, windows, pictures of a display, the pointer,
// synthetic input, the app in front, and the watch on the person's own input. The core reaches
// the desktop only through `DesktopBackend`; the platform layer implements it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/base/error.hpp"

namespace marn {

// ---- Input steps ---------------------------------------------------------------------------

enum class MouseButton : std::uint8_t { left = 0, right = 1, middle = 2 };

// press: down only; release: up only; click: down, then up at once.
enum class Direction : std::uint8_t { press = 0, release = 1, click = 2 };

// A key with a name of its own. `number` is n of the function key F(n) and 0 for every other kind.
struct NamedKey {
  enum class Kind : std::uint8_t {
    return_,
    tab,
    escape,
    backspace,
    delete_,
    space,
    up,
    down,
    left,
    right,
    home,
    end,
    page_up,
    page_down,
    insert,
    caps_lock,
    f,
    shift,
    control,
    alt,
    meta,
    volume_up,
    volume_down,
    volume_mute,
    media_play_pause,
    media_next,
    media_prev,
  };
  Kind kind = Kind::return_;
  std::uint8_t number = 0;

  static NamedKey function(std::uint8_t n) { return NamedKey{Kind::f, n}; }
  bool is_modifier() const {
    return kind == Kind::shift || kind == Kind::control || kind == Kind::alt || kind == Kind::meta;
  }
  bool operator==(const NamedKey&) const = default;
};

// The variant name used in messages: "Return", "PageUp", "F(21)".
std::string debug_name(const NamedKey& key);

// One key of a combination: a named key, or the key that types one Unicode scalar value on the
// current keyboard layout.
struct Key {
  std::variant<NamedKey, char32_t> value;

  static Key named(NamedKey k) { return Key{k}; }
  static Key named(NamedKey::Kind kind) { return Key{NamedKey{kind}}; }
  static Key character(char32_t c) { return Key{c}; }
  const NamedKey* as_named() const { return std::get_if<NamedKey>(&value); }
  const char32_t* as_char() const { return std::get_if<char32_t>(&value); }
  bool operator==(const Key&) const = default;
};

// Move the pointer to a point in global desktop coordinates (points, origin top left).
struct MoveTo {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const MoveTo&) const = default;
};
// Press, release or click a mouse button at the pointer's current position.
struct ButtonStep {
  MouseButton button = MouseButton::left;
  Direction direction = Direction::click;
  bool operator==(const ButtonStep&) const = default;
};
// Scroll by whole lines (wheel clicks); dx > 0 scrolls right, dy > 0 scrolls down.
struct ScrollStep {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  bool operator==(const ScrollStep&) const = default;
};
// Press, release or click one key.
struct KeyStep {
  Key key;
  Direction direction = Direction::click;
  bool operator==(const KeyStep&) const = default;
};
// Type the text as characters, whatever the layout.
struct TextStep {
  std::string text;  // UTF-8
  bool operator==(const TextStep&) const = default;
};
// Wait that many milliseconds.
struct PauseStep {
  std::uint64_t ms = 0;
  bool operator==(const PauseStep&) const = default;
};

using InputStep = std::variant<MoveTo, ButtonStep, ScrollStep, KeyStep, TextStep, PauseStep>;

// ---- Records -------------------------------------------------------------------------------

// One display. Positions and sizes are global desktop points, always whole numbers.
struct DisplayInfo {
  std::string name;
  std::uint64_t index = 0;  // position in the list of this call, from 0
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  float scale = 1;  // pixels per point
  bool primary = false;
  bool operator==(const DisplayInfo&) const = default;
};

// One on-screen window, front to back in a listing.
struct WindowInfo {
  std::string title;  // as the window gives it, not trimmed
  std::string app;    // the owning app's name; empty when it gives none
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  std::uint32_t id = 0;
  bool minimized = false;
  bool front = false;  // the front window of the app in front
  std::optional<std::int32_t> pid;
  bool operator==(const WindowInfo&) const = default;
};

struct FrontApp {
  std::string name;
  std::optional<WindowInfo> window;  // the app's front window, when one is listed
  std::optional<std::int32_t> pid;
  bool operator==(const FrontApp&) const = default;
};

// A picture of a display at its pixel size: 4 bytes a pixel (red, green, blue, alpha), rows top
// to bottom, packed without gaps.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4 bytes
};

struct PointerPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PointerPosition&) const = default;
};

// What the platform says about one privacy permission that screen control needs.
enum class PermissionState : std::uint8_t { granted, missing, cant_tell };

// Can't tell for both means the permissions don't apply on this platform.
struct DesktopPermissions {
  PermissionState screen_recording = PermissionState::cant_tell;
  PermissionState accessibility = PermissionState::cant_tell;
  bool operator==(const DesktopPermissions&) const = default;
};

// ---- The person-input watch ----------------------------------------------------------------

// A screen session's hold on the desktop: the watch on the person's own mouse and keyboard, if
// one could start. Destroying it (the end of the session) stops the watch and lets go of every
// key and button the input thread still holds; that never blocks for more than a few seconds.
class InputWatch {
 public:
  virtual ~InputWatch() = default;
};

// What a person-input watch calls, on its own thread, for each input of the person. Handed to
// the watch by whoever starts it (the screen session), so it reaches that session's screen
// control and nothing else; it must not block.
using PersonInputReport = std::function<void()>;

// ---- The backend ---------------------------------------------------------------------------

// The platform's desktop operations. One instance lives as long as the core state, shared by
// every caller through a std::shared_ptr; every operation is safe from any thread at any time.
// Operations marked "may block" are called from the blocking pool (or another plain thread),
// never from the runtime thread.
class DesktopBackend {
 public:
  virtual ~DesktopBackend() = default;

  // Why screen control can't work here, or none. Cheap after the first call; any thread.
  virtual std::optional<std::string> unsupported() = 0;
  // The two permission answers. Never prompts, never fails; any thread.
  virtual DesktopPermissions permissions() = 0;
  // Asks the platform to prompt for missing permissions. May block briefly; blocking pool.
  virtual Result<void> request_permissions() = 0;
  // The displays, or "can't list displays: {}". May block; blocking pool.
  virtual Result<std::vector<DisplayInfo>> displays() = 0;
  // The on-screen windows, front to back. May block; blocking pool.
  virtual Result<std::vector<WindowInfo>> windows() = 0;
  // A picture of one display at its pixel size, or "couldn't capture the screen: {}" or
  // "the displays changed; take a new screenshot". May block; blocking pool.
  virtual Result<RgbaImage> capture(const DisplayInfo& display) = 0;
  // The pointer position in points, or "can't read the pointer position". Blocking pool.
  virtual Result<PointerPosition> pointer() = 0;
  // Performs the steps in order on the input thread and waits for it; calls from several
  // threads are served one after the other. Blocks for as long as the steps take; blocking pool
  // or the thread that ends a session.
  virtual Result<void> input(std::vector<InputStep> steps) = 0;
  // Control passed to the person: the job being performed stops after its current step, and
  // every key and button the agent holds, from this job or earlier ones, is let go. Returns at
  // once, without waiting for either; a job queued after the call runs as usual. Any thread.
  virtual void interrupt_input() = 0;
  // The app in front, or "can't tell which app is in front". May block; blocking pool.
  virtual Result<FrontApp> front_app() = 0;
  // Starts watching the person's input for one screen session; the watch reports each input
  // through `report` and interrupts nothing itself (the caller calls interrupt_input when
  // control really passes to the person). Blocks until the watch is live or failed (bounded). A watch that can't start leaves
  // a session that never notices the person; null only when the backend is unsupported.
  // Blocking pool.
  virtual std::unique_ptr<InputWatch> start_input_watch(PersonInputReport report) = 0;
};

}  // namespace marn
