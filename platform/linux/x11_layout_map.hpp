#pragma once

// The keyboard layout map: which key code types a character on the current layout, and
// whether Shift is needed. Built with xkbcommon from the server's keymap for the current group,
// with the first Latin group as the fallback for characters the current one lacks.

#include <xkbcommon/xkbcommon.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "core/base/error.hpp"

struct xcb_connection_t;

namespace marn::x11 {

// kind 0: the key alone types the character; kind 1: the key with Shift.
struct LayoutKey {
  std::uint32_t code = 0;  // X key code
  std::uint8_t kind = 0;
  bool operator==(const LayoutKey&) const = default;
};

// Never empty: a group that yields no character gives no map.
struct LayoutMap {
  std::unordered_map<char32_t, LayoutKey> keys;
  std::unique_ptr<LayoutMap> next;  // the fallback, searched when this map has no answer
};

// Searches only the map it is given. With modifiers held, an alphabetic character stands for
// its lower-case key alone (Control+A is the A key, not Shift+A).
std::optional<LayoutKey> layout_lookup(const LayoutMap& map, char32_t ch, bool modifiers_held);
// The map first, then its fallback.
std::optional<LayoutKey> layout_lookup_all(const LayoutMap& map, char32_t ch, bool modifiers_held);

// Everything the input thread reads from the keymap for one job.
struct KeyboardLayout {
  LayoutMap map;
  // The key code of each key symbol at the first level of the current group (named keys).
  std::unordered_map<xkb_keysym_t, std::uint32_t> keysym_codes;
  // Key codes with no symbol at all: free for binding characters the layout can't type.
  std::vector<std::uint32_t> spare_codes;
  // The key codes of every modifier key of the current group (Shift_L, Control_L, ...).
  std::set<std::uint32_t> modifier_codes;
  // Those of Control, Alt, Meta, Super and Hyper: held, they make a key a shortcut, which
  // applications match by the key code of the Latin group.
  std::set<std::uint32_t> shortcut_codes;
};

// The map of the first group that types every Latin letter: the fallback when there is one,
// else the current group's own.
const LayoutMap& latin_map(const LayoutMap& map);

// Builds the layout for `group` with the `locked` modifiers (Caps Lock, Num Lock) in force;
// codes in `ours` (bound by the input thread itself) count as spare and type nothing.
// "the X server didn't give us the keyboard layout" when no group yields a character.
Result<KeyboardLayout> build_keyboard_layout(xkb_keymap* keymap, xkb_layout_index_t group,
                                             xkb_mod_mask_t locked,
                                             const std::set<std::uint32_t>& ours);

// Reads the core keyboard's keymap and state from the server (XKB must be set up on `conn`).
Result<KeyboardLayout> read_keyboard_layout(xcb_connection_t* conn, xkb_context* context,
                                            const std::set<std::uint32_t>& ours);

}  // namespace marn::x11
