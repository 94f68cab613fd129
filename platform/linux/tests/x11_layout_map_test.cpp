#include "platform/linux/x11_layout_map.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace marn::x11 {
namespace {

// evdev key codes of a PC keyboard.
constexpr std::uint32_t kA = 38, kZ = 52, k1 = 10, kShiftL = 50, kControlL = 37, kKeypad1 = 87;

using Keymap = std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)>;

Keymap keymap_of(const char* layouts) {
  static xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  xkb_rule_names names{"evdev", "pc105", layouts, "", ""};
  return Keymap(xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS),
                &xkb_keymap_unref);
}

xkb_mod_mask_t caps_lock(xkb_keymap* keymap) {
  return 1u << xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_CAPS);
}

TEST(LayoutMap, FindsKeysOfAUsLayout) {
  auto keymap = keymap_of("us");
  ASSERT_TRUE(keymap);
  auto layout = build_keyboard_layout(keymap.get(), 0, 0, {});
  ASSERT_TRUE(layout.ok()) << layout.error().text;
  struct Case {
    const char* name;
    char32_t ch;
    bool modifiers;
    std::optional<LayoutKey> want;
  };
  const Case cases[] = {
      {"plain letter", U'a', false, LayoutKey{kA, 0}},
      {"capital needs shift", U'A', false, LayoutKey{kA, 1}},
      {"digit from the main row, not the keypad", U'1', false, LayoutKey{k1, 0}},
      {"shifted digit", U'!', false, LayoutKey{k1, 1}},
      {"capital with a modifier held is the key alone", U'A', true, LayoutKey{kA, 0}},
      // Control characters type nothing visible; the map leaves them out.
      {"tab is not a character key", U'\t', false, std::nullopt},
      {"outside the layout", U'é', false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(layout_lookup(layout->map, c.ch, c.modifiers), c.want);
  }
  EXPECT_EQ(layout->map.next, nullptr) << "a Latin layout needs no fallback";
  EXPECT_EQ(layout->keysym_codes.at(XKB_KEY_Shift_L), kShiftL);
  EXPECT_EQ(layout->keysym_codes.at(XKB_KEY_KP_End), kKeypad1);
  EXPECT_TRUE(layout->modifier_codes.count(kControlL));
  EXPECT_FALSE(layout->modifier_codes.count(66)) << "Caps Lock is a plain key";
  ASSERT_FALSE(layout->spare_codes.empty());
  for (auto code : layout->spare_codes) EXPECT_NE(code, kA);
}

TEST(LayoutMap, CapsLockSwapsTheLevels) {
  auto keymap = keymap_of("us");
  auto layout = build_keyboard_layout(keymap.get(), 0, caps_lock(keymap.get()), {});
  ASSERT_TRUE(layout.ok());
  EXPECT_EQ(layout_lookup(layout->map, U'A', false), (LayoutKey{kA, 0}));
  EXPECT_EQ(layout_lookup(layout->map, U'a', false), (LayoutKey{kA, 1}));
}

TEST(LayoutMap, FallsBackToTheFirstLatinGroup) {
  auto keymap = keymap_of("ru,us");
  ASSERT_TRUE(keymap);
  auto russian = build_keyboard_layout(keymap.get(), 0, 0, {});
  ASSERT_TRUE(russian.ok());
  EXPECT_EQ(layout_lookup(russian->map, U'z', false), std::nullopt);
  ASSERT_NE(russian->map.next, nullptr);
  EXPECT_EQ(layout_lookup_all(russian->map, U'z', false), (LayoutKey{kZ, 0}));
  EXPECT_EQ(layout_lookup(russian->map, U'я', false), (LayoutKey{kZ, 0}));

  auto latin = build_keyboard_layout(keymap.get(), 1, 0, {});
  ASSERT_TRUE(latin.ok());
  EXPECT_EQ(latin->map.next, nullptr) << "the current group is the Latin one";
  EXPECT_EQ(layout_lookup(latin->map, U'z', false), (LayoutKey{kZ, 0}));
}

TEST(LayoutMap, CodesBoundByTheThreadTypeNothing) {
  auto keymap = keymap_of("us");
  auto layout = build_keyboard_layout(keymap.get(), 0, 0, {kA});
  ASSERT_TRUE(layout.ok());
  EXPECT_EQ(layout_lookup(layout->map, U'a', false), std::nullopt);
  EXPECT_NE(std::find(layout->spare_codes.begin(), layout->spare_codes.end(), kA),
            layout->spare_codes.end());
}

}  // namespace
}  // namespace marn::x11
