#pragma once

// Key combinations as the key and hold_key actions and the modifier lists of clicks take them
// ("ctrl+shift+t", "cmd + space", "xf86audioraisevolume"), and the input steps that press and
// release them. Pure functions; any thread. Nothing here touches the desktop.

#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/screen/desktop_backend.hpp"

namespace marn {

// At most this many keys at once.
constexpr std::size_t kMaxComboKeys = 6;

// The keys of a combination in the order written, 1 to 6 of them, or "which key?",
// "unknown key {}" or "too many keys at once".
Result<std::vector<Key>> parse_key_combo(std::string_view text);

// One piece of a combination: a key name or alias (any letter case), f1 to f24, kp_0 to kp_9,
// or a single character, which keeps its case. "unknown key {}" with the trimmed piece.
Result<Key> named_key(std::string_view piece);

// Each key pressed, in order.
std::vector<InputStep> press_steps(const std::vector<Key>& keys);
void append_press_steps(std::vector<InputStep>& steps, const std::vector<Key>& keys);
// Each key released, last first.
std::vector<InputStep> release_steps(const std::vector<Key>& keys);
void append_release_steps(std::vector<InputStep>& steps, const std::vector<Key>& keys);

// The form messages show: Char('x') with the character written as a character literal,
// Named(Return), Named(F(5)).
std::string debug_form(const Key& key);

}  // namespace marn
