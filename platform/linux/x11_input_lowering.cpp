#include "platform/linux/x11_input_lowering.hpp"

// g++ 12 warns wrongly about moving a vector of these variants out of the lowering.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <fmt/format.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include "platform/linux/x11_text.hpp"

namespace marn::x11 {

bool needs_layout(const std::vector<InputStep>& steps) {
  for (const auto& s : steps) {
    if (std::holds_alternative<KeyStep>(s) || std::holds_alternative<TextStep>(s)) return true;
  }
  return false;
}

std::uint32_t keysym_for_char(char32_t c) {
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
  return 0x01000000u | c;
}

std::optional<std::uint32_t> named_keysym(const NamedKey& key) {
  using K = NamedKey::Kind;
  switch (key.kind) {
    case K::return_: return XKB_KEY_Return;
    case K::tab: return XKB_KEY_Tab;
    case K::escape: return XKB_KEY_Escape;
    case K::backspace: return XKB_KEY_BackSpace;
    case K::delete_: return XKB_KEY_Delete;
    case K::space: return XKB_KEY_space;
    case K::up: return XKB_KEY_Up;
    case K::down: return XKB_KEY_Down;
    case K::left: return XKB_KEY_Left;
    case K::right: return XKB_KEY_Right;
    case K::home: return XKB_KEY_Home;
    case K::end: return XKB_KEY_End;
    case K::page_up: return XKB_KEY_Prior;
    case K::page_down: return XKB_KEY_Next;
    case K::insert: return XKB_KEY_Insert;
    case K::caps_lock: return XKB_KEY_Caps_Lock;
    case K::f:
      if (key.number < 1 || key.number > 24) return std::nullopt;
      return XKB_KEY_F1 + (key.number - 1u);
    case K::shift: return XKB_KEY_Shift_L;
    case K::control: return XKB_KEY_Control_L;
    case K::alt: return XKB_KEY_Alt_L;
    case K::meta: return XKB_KEY_Super_L;  // the Command key's place on a PC keyboard
    case K::volume_up: return XKB_KEY_XF86AudioRaiseVolume;
    case K::volume_down: return XKB_KEY_XF86AudioLowerVolume;
    case K::volume_mute: return XKB_KEY_XF86AudioMute;
    case K::media_play_pause: return XKB_KEY_XF86AudioPlay;
    case K::media_next: return XKB_KEY_XF86AudioNext;
    case K::media_prev: return XKB_KEY_XF86AudioPrev;
  }
  return std::nullopt;
}

namespace {

class Lowering {
 public:
  Lowering(const KeyboardLayout* layout, std::set<std::uint32_t> held)
      : layout_(layout), held_(std::move(held)) {
    if (layout_ != nullptr) {
      for (auto sym : {XKB_KEY_Shift_L, XKB_KEY_Shift_R}) {
        if (auto it = layout_->keysym_codes.find(sym); it != layout_->keysym_codes.end()) {
          shift_codes_.insert(it->second);
        }
      }
      if (auto it = layout_->keysym_codes.find(XKB_KEY_Shift_L); it != layout_->keysym_codes.end()) {
        shift_code_ = it->second;
      } else if (!shift_codes_.empty()) {
        shift_code_ = *shift_codes_.begin();
      }
    }
  }

  Result<std::vector<EventStep>> run(const std::vector<InputStep>& steps) {
    for (const auto& step : steps) {
      Result<void> r = std::visit([this](const auto& s) { return lower(s); }, step);
      if (!r.ok()) return std::move(r).error();
    }
    return std::move(out_);
  }

 private:
  bool modifiers_held() const {
    for (auto code : held_) {
      if (layout_->modifier_codes.count(code) != 0) return true;
    }
    return false;
  }
  bool shortcut_held() const {
    for (auto code : held_) {
      if (layout_->shortcut_codes.count(code) != 0) return true;
    }
    return false;
  }
  bool shift_held() const {
    for (auto code : held_) {
      if (shift_codes_.count(code) != 0) return true;
    }
    return false;
  }
  void follow(std::uint32_t code, Direction d) {
    if (d == Direction::press) held_.insert(code);
    if (d == Direction::release) held_.erase(code);
  }

  Result<void> lower(const MoveTo& s) {
    out_.push_back(EvMove{s.x, s.y});
    return Ok{};
  }
  Result<void> lower(const ButtonStep& s) {
    static constexpr std::uint8_t kX[] = {1, 3, 2};  // left, right, middle
    out_.push_back(EvButton{kX[static_cast<int>(s.button)], s.direction});
    return Ok{};
  }
  Result<void> lower(const ScrollStep& s) {
    auto clicks = [](std::int32_t v) { return static_cast<std::uint32_t>(v < 0 ? -static_cast<std::int64_t>(v) : v); };
    if (s.dy != 0) out_.push_back(EvWheel{static_cast<std::uint8_t>(s.dy < 0 ? 4 : 5), clicks(s.dy)});
    if (s.dx != 0) out_.push_back(EvWheel{static_cast<std::uint8_t>(s.dx < 0 ? 6 : 7), clicks(s.dx)});
    return Ok{};
  }
  Result<void> lower(const PauseStep& s) {
    out_.push_back(EvPause{s.ms});
    return Ok{};
  }
  Result<void> lower(const KeyStep& s) {
    if (const NamedKey* named = s.key.as_named()) return lower_named(*named, s.direction);
    return lower_char(*s.key.as_char(), s.direction);
  }
  Result<void> lower(const TextStep& s) {
    EvText text;
    text.shift_code = shift_code_;
    auto cps = code_points(s.text);
    for (std::size_t i = 0; i < cps.size(); ++i) {
      char32_t c = cps[i];
      if (c == U'\r' || c == U'\n') {
        if (c == U'\r' && i + 1 < cps.size() && cps[i + 1] == U'\n') ++i;  // CR LF is one Return
        text.chars.push_back(key_for_sym(XKB_KEY_Return));
        continue;
      }
      if (c == U'\t') {
        text.chars.push_back(key_for_sym(XKB_KEY_Tab));
        continue;
      }
      // Typed text must come out exactly: only the current group's keys, never the fallback's.
      auto found = layout_lookup(layout_->map, c, false);
      if (found && (found->kind == 0 || shift_code_ != 0)) {
        text.chars.push_back(TypedChar{found->code, found->kind == 1, 0});
      } else {
        if (layout_->spare_codes.empty()) {
          return Error(fmt::format("there's no free key code to type {}", to_utf8(c)));
        }
        text.chars.push_back(TypedChar{0, false, keysym_for_char(c)});
      }
    }
    if (!text.chars.empty()) out_.push_back(std::move(text));
    return Ok{};
  }

  TypedChar key_for_sym(std::uint32_t sym) const {
    if (auto it = layout_->keysym_codes.find(sym); it != layout_->keysym_codes.end()) {
      return TypedChar{it->second, false, 0};
    }
    return TypedChar{0, false, sym};
  }

  Result<void> lower_named(const NamedKey& key, Direction d) {
    auto sym = named_keysym(key);
    if (!sym) return Error(fmt::format("F{} isn't on this keyboard", key.number));
    if (auto it = layout_->keysym_codes.find(*sym); it != layout_->keysym_codes.end()) {
      if (d == Direction::release && held_.count(it->second) == 0) return Ok{};  // nothing to let go
      out_.push_back(EvKey{it->second, d});
      follow(it->second, d);
      return Ok{};
    }
    if (layout_->spare_codes.empty()) {
      return Error(fmt::format("there's no free key code to post {}", debug_name(key)));
    }
    out_.push_back(EvBoundKey{*sym, d});
    return Ok{};
  }

  Result<void> lower_char(char32_t c, Direction d) {
    const bool mods = modifiers_held();
    const bool shortcut = shortcut_held();
    // A shortcut goes by the Latin group's key, as applications match it by key code; any
    // other key must make its character in the current group, or "a" on a Cyrillic layout
    // would type the letter of the Cyrillic group on that key.
    auto found = shortcut ? layout_lookup(latin_map(layout_->map), c, mods) : layout_lookup(layout_->map, c, mods);
    if (!found && shortcut) found = layout_lookup(layout_->map, c, mods);
    if (found && found->kind == 1 && shift_code_ == 0) found.reset();
    if (found && d == Direction::release) {
      // Only a key this thread holds is let go, and never with a Shift around it.
      if (held_.count(found->code) != 0) {
        out_.push_back(EvKey{found->code, d});
        follow(found->code, d);
      }
      return Ok{};
    }
    if (found && (found->kind == 0 || shift_held())) {
      out_.push_back(EvKey{found->code, d});
      follow(found->code, d);
      return Ok{};
    }
    if (found) {
      // The Shift added for the character is released at once, also after a press: the person
      // must never be left with a Shift the agent didn't ask for.
      out_.push_back(EvKey{shift_code_, Direction::press});
      out_.push_back(EvKey{found->code, d});
      out_.push_back(EvKey{shift_code_, Direction::release});
      follow(found->code, d);
      return Ok{};
    }
    if (!shortcut && d == Direction::click) return lower(TextStep{to_utf8(c)});
    if (!shortcut && !layout_->spare_codes.empty()) {
      // Held or let go through a spare key code bound to the character; a release of one
      // never bound lifts nothing.
      out_.push_back(EvBoundKey{keysym_for_char(c), d});
      return Ok{};
    }
    return Error(fmt::format(
        "there's no {} key on this keyboard layout; type it with the type action instead", to_utf8(c)));
  }

  const KeyboardLayout* layout_;
  std::set<std::uint32_t> held_;
  std::set<std::uint32_t> shift_codes_;
  std::uint32_t shift_code_ = 0;
  std::vector<EventStep> out_;
};

}  // namespace

Result<std::vector<EventStep>> lower_steps(const std::vector<InputStep>& steps,
                                           const KeyboardLayout* layout,
                                           std::set<std::uint32_t> held) {
  static const KeyboardLayout kEmpty;
  if (layout == nullptr) {
    if (needs_layout(steps)) return Error("the X server didn't give us the keyboard layout");
    layout = &kEmpty;
  }
  return Lowering(layout, std::move(held)).run(steps);
}

}  // namespace marn::x11
