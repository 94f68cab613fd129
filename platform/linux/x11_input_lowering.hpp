#pragma once

// Turns a job's input steps into X-level steps before anything is posted, so a step that can't
// be done fails the whole job with nothing sent.

#include <cstdint>
#include <set>
#include <variant>
#include <vector>

#include "core/base/error.hpp"
#include "core/screen/desktop_backend.hpp"
#include "platform/linux/x11_layout_map.hpp"

namespace marn::x11 {

struct EvMove {
  std::int32_t x = 0, y = 0;
  bool operator==(const EvMove&) const = default;
};
// X buttons: 1 left, 2 middle, 3 right.
struct EvButton {
  std::uint8_t button = 1;
  Direction direction = Direction::click;
  bool operator==(const EvButton&) const = default;
};
// Wheel clicks: button 4 up, 5 down, 6 left, 7 right.
struct EvWheel {
  std::uint8_t button = 4;
  std::uint32_t clicks = 0;
  bool operator==(const EvWheel&) const = default;
};
// A key of the layout.
struct EvKey {
  std::uint32_t code = 0;
  Direction direction = Direction::click;
  bool operator==(const EvKey&) const = default;
};
// A key symbol the layout has no key for, posted through a spare key code bound to it.
struct EvBoundKey {
  std::uint32_t keysym = 0;
  Direction direction = Direction::click;
  bool operator==(const EvBoundKey&) const = default;
};
// One typed character: a layout key (with Shift when `shift`), or, when `code` is 0, a spare
// key code bound to `keysym`.
struct TypedChar {
  std::uint32_t code = 0;
  bool shift = false;
  std::uint32_t keysym = 0;
  bool operator==(const TypedChar&) const = default;
};
// Text, typed with the thread's held modifiers released around it.
struct EvText {
  std::vector<TypedChar> chars;
  std::uint32_t shift_code = 0;
  bool operator==(const EvText&) const = default;
};
struct EvPause {
  std::uint64_t ms = 0;
  bool operator==(const EvPause&) const = default;
};

using EventStep = std::variant<EvMove, EvButton, EvWheel, EvKey, EvBoundKey, EvText, EvPause>;

// Whether lowering needs the keyboard layout (any key or text step).
bool needs_layout(const std::vector<InputStep>& steps);

// The key symbol X uses for a character: Latin-1 as itself, the rest in the Unicode range.
std::uint32_t keysym_for_char(char32_t c);
// The key symbol of a named key; none for a function key outside F1..F24.
std::optional<std::uint32_t> named_keysym(const NamedKey& key);

// `held`: the key codes the input thread holds down now (modifiers pressed by earlier jobs
// count as held). `layout` may be null when `needs_layout` is false.
Result<std::vector<EventStep>> lower_steps(const std::vector<InputStep>& steps,
                                           const KeyboardLayout* layout,
                                           std::set<std::uint32_t> held);

}  // namespace marn::x11
