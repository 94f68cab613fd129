#include "platform/linux/x11_layout_map.hpp"

#include <unicode/uchar.h>
#include <xkbcommon/xkbcommon-x11.h>

#include <algorithm>
#include <array>

namespace marn::x11 {

namespace {

const Error kNoLayout("the X server didn't give us the keyboard layout");

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }
bool is_keypad(xkb_keysym_t ks) { return ks >= XKB_KEY_KP_Space && ks <= XKB_KEY_KP_Equal; }
// Keys that modify others; Caps Lock and Num Lock are plain keys here.
bool is_modifier_keysym(xkb_keysym_t ks) {
  return ks == XKB_KEY_Shift_L || ks == XKB_KEY_Shift_R || ks == XKB_KEY_Control_L ||
         ks == XKB_KEY_Control_R || (ks >= XKB_KEY_Meta_L && ks <= XKB_KEY_Hyper_R) ||
         ks == XKB_KEY_ISO_Level3_Shift || ks == XKB_KEY_ISO_Level5_Shift ||
         ks == XKB_KEY_Mode_switch;
}

struct KeyRow {
  std::uint32_t code;
  char32_t plain = 0;
  char32_t shifted = 0;
  xkb_keysym_t plain_sym = XKB_KEY_NoSymbol;
  bool keypad = false;
};

std::vector<KeyRow> read_rows(xkb_keymap* keymap, xkb_layout_index_t group, xkb_mod_mask_t locked,
                              const std::set<std::uint32_t>& ours) {
  std::vector<KeyRow> rows;
  std::unique_ptr<xkb_state, decltype(&xkb_state_unref)> state(xkb_state_new(keymap),
                                                               &xkb_state_unref);
  if (!state) return rows;
  const xkb_mod_index_t shift_index = xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_SHIFT);
  const xkb_mod_mask_t shift = shift_index == XKB_MOD_INVALID ? 0 : (1u << shift_index);
  const xkb_keycode_t lo = xkb_keymap_min_keycode(keymap), hi = xkb_keymap_max_keycode(keymap);
  xkb_state_update_mask(state.get(), 0, 0, locked, 0, 0, group);
  for (xkb_keycode_t k = lo; k <= hi && k <= 255; ++k) {
    if (ours.count(k) != 0 || xkb_keymap_num_layouts_for_key(keymap, k) == 0) continue;
    KeyRow row{k};
    row.plain = xkb_state_key_get_utf32(state.get(), k);
    row.plain_sym = xkb_state_key_get_one_sym(state.get(), k);
    row.keypad = is_keypad(row.plain_sym);
    rows.push_back(row);
  }
  xkb_state_update_mask(state.get(), shift, 0, locked, 0, 0, group);
  for (auto& row : rows) {
    row.shifted = xkb_state_key_get_utf32(state.get(), row.code);
    if (is_keypad(xkb_state_key_get_one_sym(state.get(), row.code))) row.keypad = true;
  }
  return rows;
}

// Four passes: main keys plain, main keys shifted, keypad plain, keypad shifted; the first key
// found wins, so a character reachable without Shift is taken without it, and the main
// keyboard wins over the keypad.
std::unique_ptr<LayoutMap> map_from_rows(const std::vector<KeyRow>& rows) {
  auto map = std::make_unique<LayoutMap>();
  for (bool keypad : {false, true}) {
    for (std::uint8_t kind : {0, 1}) {
      for (const auto& row : rows) {
        if (row.keypad != keypad) continue;
        char32_t c = kind == 0 ? row.plain : row.shifted;
        if (c == 0 || is_control(c)) continue;
        map->keys.emplace(c, LayoutKey{row.code, kind});
      }
    }
  }
  if (map->keys.empty()) return nullptr;
  return map;
}

bool is_shortcut_keysym(xkb_keysym_t ks) {
  return ks == XKB_KEY_Control_L || ks == XKB_KEY_Control_R || (ks >= XKB_KEY_Meta_L && ks <= XKB_KEY_Hyper_R);
}

bool latin(const LayoutMap& map) {
  for (char32_t c = U'a'; c <= U'z'; ++c) {
    auto it = map.keys.find(c);
    if (it == map.keys.end() || it->second.kind != 0) return false;
  }
  return true;
}

}  // namespace

std::optional<LayoutKey> layout_lookup(const LayoutMap& map, char32_t ch, bool modifiers_held) {
  if (modifiers_held && u_isUAlphabetic(static_cast<UChar32>(ch))) {
    auto lower = static_cast<char32_t>(u_tolower(static_cast<UChar32>(ch)));
    if (auto it = map.keys.find(lower); it != map.keys.end()) return LayoutKey{it->second.code, 0};
  }
  if (auto it = map.keys.find(ch); it != map.keys.end()) return it->second;
  return std::nullopt;
}

const LayoutMap& latin_map(const LayoutMap& map) { return map.next ? *map.next : map; }

std::optional<LayoutKey> layout_lookup_all(const LayoutMap& map, char32_t ch,
                                           bool modifiers_held) {
  for (const LayoutMap* m = &map; m != nullptr; m = m->next.get()) {
    if (auto found = layout_lookup(*m, ch, modifiers_held)) return found;
  }
  return std::nullopt;
}

Result<KeyboardLayout> build_keyboard_layout(xkb_keymap* keymap, xkb_layout_index_t group,
                                             xkb_mod_mask_t locked,
                                             const std::set<std::uint32_t>& ours) {
  if (keymap == nullptr) return kNoLayout;
  const xkb_layout_index_t groups = xkb_keymap_num_layouts(keymap);
  if (groups == 0) return kNoLayout;
  if (group >= groups) group = 0;

  auto rows = read_rows(keymap, group, locked, ours);
  auto current = map_from_rows(rows);

  // The fallback: the first group that types every Latin letter, when that is not the
  // current one.
  std::unique_ptr<LayoutMap> fallback;
  for (xkb_layout_index_t g = 0; g < groups; ++g) {
    auto candidate = g == group ? nullptr : map_from_rows(read_rows(keymap, g, locked, ours));
    if (g == group) {
      if (current && latin(*current)) break;
      continue;
    }
    if (candidate && latin(*candidate)) {
      fallback = std::move(candidate);
      break;
    }
  }
  KeyboardLayout out;
  if (current) {
    out.map = std::move(*current);
    out.map.next = std::move(fallback);
  } else if (fallback) {
    out.map = std::move(*fallback);
  } else {
    return kNoLayout;
  }

  for (const auto& row : rows) {
    if (row.plain_sym != XKB_KEY_NoSymbol) out.keysym_codes.emplace(row.plain_sym, row.code);
  }
  const xkb_keycode_t lo = xkb_keymap_min_keycode(keymap), hi = xkb_keymap_max_keycode(keymap);
  for (xkb_keycode_t k = std::max<xkb_keycode_t>(lo, 8); k <= hi && k <= 255; ++k) {
    bool empty = true;
    for (xkb_layout_index_t l = 0; empty && l < xkb_keymap_num_layouts_for_key(keymap, k); ++l) {
      for (xkb_level_index_t v = 0; empty && v < xkb_keymap_num_levels_for_key(keymap, k, l); ++v) {
        const xkb_keysym_t* syms = nullptr;
        int n = xkb_keymap_key_get_syms_by_level(keymap, k, l, v, &syms);
        for (int i = 0; i < n; ++i) {
          if (syms[i] != XKB_KEY_NoSymbol) empty = false;
          if (is_modifier_keysym(syms[i])) out.modifier_codes.insert(k);
          if (is_shortcut_keysym(syms[i])) out.shortcut_codes.insert(k);
        }
      }
    }
    if (empty || ours.count(k) != 0) out.spare_codes.push_back(k);
  }
  return out;
}

Result<KeyboardLayout> read_keyboard_layout(xcb_connection_t* conn, xkb_context* context,
                                            const std::set<std::uint32_t>& ours) {
  const std::int32_t device = xkb_x11_get_core_keyboard_device_id(conn);
  if (device < 0) return kNoLayout;
  std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)> keymap(
      xkb_x11_keymap_new_from_device(context, conn, device, XKB_KEYMAP_COMPILE_NO_FLAGS),
      &xkb_keymap_unref);
  if (!keymap) return kNoLayout;
  std::unique_ptr<xkb_state, decltype(&xkb_state_unref)> state(
      xkb_x11_state_new_from_device(keymap.get(), conn, device), &xkb_state_unref);
  if (!state) return kNoLayout;
  const xkb_layout_index_t group = xkb_state_serialize_layout(state.get(), XKB_STATE_LAYOUT_EFFECTIVE);
  const xkb_mod_mask_t locked = xkb_state_serialize_mods(state.get(), XKB_STATE_MODS_LOCKED);
  return build_keyboard_layout(keymap.get(), group, locked, ours);
}

}  // namespace marn::x11
