#include "core/screen/keys.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/base/utf8.hpp"
#include "core/commands/command_line.hpp"

namespace marn {

namespace {

using K = NamedKey::Kind;

struct Alias {
  std::string_view name;
  K kind;
  char32_t ch;  // 0 for a named key
};

constexpr Alias named(std::string_view name, K kind) { return Alias{name, kind, 0}; }
constexpr Alias character(std::string_view name, char32_t ch) { return Alias{name, K::return_, ch}; }

constexpr std::array kAliases = {
    named("enter", K::return_), named("return", K::return_), named("kp_enter", K::return_),
    named("tab", K::tab), named("iso_left_tab", K::tab),
    named("esc", K::escape), named("escape", K::escape),
    named("backspace", K::backspace),
    named("del", K::delete_), named("delete", K::delete_), named("kp_delete", K::delete_),
    named("space", K::space),
    named("up", K::up), named("kp_up", K::up), named("arrowup", K::up),
    named("down", K::down), named("kp_down", K::down), named("arrowdown", K::down),
    named("left", K::left), named("kp_left", K::left), named("arrowleft", K::left),
    named("right", K::right), named("kp_right", K::right), named("arrowright", K::right),
    named("home", K::home), named("kp_home", K::home),
    named("end", K::end), named("kp_end", K::end),
    named("prior", K::page_up), named("pageup", K::page_up), named("page_up", K::page_up),
    named("kp_prior", K::page_up),
    named("next", K::page_down), named("pagedown", K::page_down), named("page_down", K::page_down),
    named("kp_next", K::page_down),
    named("insert", K::insert), named("kp_insert", K::insert),
    named("capslock", K::caps_lock), named("caps_lock", K::caps_lock),
    named("shift", K::shift), named("shift_l", K::shift), named("shift_r", K::shift),
    named("ctrl", K::control), named("ctrl_l", K::control), named("ctrl_r", K::control),
    named("control", K::control), named("control_l", K::control), named("control_r", K::control),
    named("alt", K::alt), named("opt", K::alt), named("option", K::alt), named("alt_l", K::alt),
    named("alt_r", K::alt),
    // The left and right Meta keys of X keyboards sit where Alt is.
    named("meta_l", K::alt), named("meta_r", K::alt),
    named("cmd", K::meta), named("command", K::meta), named("meta", K::meta), named("super", K::meta),
    named("super_l", K::meta), named("super_r", K::meta), named("hyper", K::meta), named("win", K::meta),
    named("windows", K::meta),
    named("xf86audioraisevolume", K::volume_up),
    named("xf86audiolowervolume", K::volume_down),
    named("xf86audiomute", K::volume_mute),
    named("xf86audioplay", K::media_play_pause), named("xf86audiopause", K::media_play_pause),
    named("xf86audionext", K::media_next),
    named("xf86audioprev", K::media_prev),
    character("plus", U'+'), character("kp_add", U'+'),
    character("minus", U'-'), character("kp_subtract", U'-'),
    character("equal", U'='),
    character("comma", U','),
    character("period", U'.'), character("kp_decimal", U'.'),
    character("slash", U'/'), character("kp_divide", U'/'),
    character("asterisk", U'*'), character("kp_multiply", U'*'),
    character("backslash", U'\\'),
    character("semicolon", U';'),
    character("apostrophe", U'\''), character("quoteright", U'\''),
    character("grave", U'`'), character("quoteleft", U'`'),
    character("bracketleft", U'['),
    character("bracketright", U']'),
};

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// f1 to f24, leading zeros allowed.
std::optional<std::uint8_t> function_number(std::string_view lower) {
  if (!lower.starts_with('f')) return std::nullopt;
  std::string_view digits = lower.substr(1);
  if (!all_digits(digits)) return std::nullopt;
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  if (digits.size() > 2) return std::nullopt;
  int n = 0;
  for (char c : digits) n = n * 10 + (c - '0');
  if (n < 1 || n > 24) return std::nullopt;
  return static_cast<std::uint8_t>(n);
}

void append_steps(std::vector<InputStep>& steps, const std::vector<Key>& keys, Direction direction) {
  auto add = [&](const Key& key) { steps.emplace_back(KeyStep{key, direction}); };
  if (direction == Direction::release) {
    std::for_each(keys.rbegin(), keys.rend(), add);
  } else {
    std::for_each(keys.begin(), keys.end(), add);
  }
}

// Unprintable in a character literal: controls, format and unassigned characters, separators
// other than the plain space, and marks that only combine with what comes before.
bool needs_escape(char32_t c) {
  const auto u = static_cast<UChar32>(c);
  if (c == U' ') return false;
  switch (u_charType(u)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_UNASSIGNED:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    default:
      return u_hasBinaryProperty(u, UCHAR_GRAPHEME_EXTEND) != 0;
  }
}

std::string char_literal(char32_t c) {
  switch (c) {
    case U'\t': return "'\\t'";
    case U'\r': return "'\\r'";
    case U'\n': return "'\\n'";
    case U'\\': return "'\\\\'";
    case U'\'': return "'\\''";
    case U'\0': return "'\\0'";
    default: break;
  }
  if (needs_escape(c)) return fmt::format("'\\u{{{:x}}}'", static_cast<std::uint32_t>(c));
  std::string out = "'";
  utf8_append(out, c);
  out += '\'';
  return out;
}

}  // namespace

Result<Key> named_key(std::string_view piece) {
  if (piece == "+") return Key::character(U'+');
  const std::string_view trimmed = trim_white_space(piece);
  const std::string lower = ascii_lower(trimmed);
  for (const auto& alias : kAliases) {
    if (alias.name != lower) continue;
    return alias.ch != 0 ? Key::character(alias.ch) : Key::named(alias.kind);
  }
  if (auto n = function_number(lower)) return Key::named(NamedKey::function(*n));
  if (lower.size() == 4 && lower.starts_with("kp_") && all_digits(lower.substr(3))) {
    return Key::character(static_cast<char32_t>(lower[3]));
  }
  if (!trimmed.empty()) {
    const Utf8Step step = utf8_step(trimmed, 0);
    if (step.valid && step.len == trimmed.size()) return Key::character(step.ch);
  }
  return Error(fmt::format("unknown key {}", trimmed));
}

Result<std::vector<Key>> parse_key_combo(std::string_view text) {
  std::string_view rest = trim_white_space(text);
  if (rest.empty()) return Error("which key?");
  std::vector<Key> keys;
  while (!rest.empty()) {
    std::string_view piece;
    if (rest.front() == '+') {
      piece = rest.substr(0, 1);
      rest.remove_prefix(1);
      if (rest.starts_with('+')) rest.remove_prefix(1);  // the separator after the plus key
    } else if (auto plus = rest.find('+'); plus != std::string_view::npos) {
      piece = rest.substr(0, plus);
      rest.remove_prefix(plus + 1);
    } else {
      piece = rest;
      rest = {};
    }
    auto key = named_key(piece);
    if (!key.ok()) return std::move(key).error();
    keys.push_back(*key);
  }
  if (keys.size() > kMaxComboKeys) return Error("too many keys at once");
  return keys;
}

std::vector<InputStep> press_steps(const std::vector<Key>& keys) {
  std::vector<InputStep> steps;
  append_press_steps(steps, keys);
  return steps;
}

void append_press_steps(std::vector<InputStep>& steps, const std::vector<Key>& keys) {
  append_steps(steps, keys, Direction::press);
}

std::vector<InputStep> release_steps(const std::vector<Key>& keys) {
  std::vector<InputStep> steps;
  append_release_steps(steps, keys);
  return steps;
}

void append_release_steps(std::vector<InputStep>& steps, const std::vector<Key>& keys) {
  append_steps(steps, keys, Direction::release);
}

std::string debug_form(const Key& key) {
  if (const NamedKey* n = key.as_named()) return "Named(" + debug_name(*n) + ")";
  return "Char(" + char_literal(*key.as_char()) + ")";
}

}  // namespace marn
