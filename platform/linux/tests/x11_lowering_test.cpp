#include "platform/linux/x11_input_lowering.hpp"

#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <memory>

namespace marn::x11 {
namespace {

// evdev key codes of a PC keyboard.
constexpr std::uint32_t kA = 38, kB = 56, kE = 26, kH = 43, kShift = 50, kControl = 37,
                        kReturn = 36, kTab = 23, kInsert = 118, kSuper = 133, kVolumeUp = 123;

KeyboardLayout build_layout(const char* layouts) {
  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  xkb_rule_names names{"evdev", "pc105", layouts, "", ""};
  xkb_keymap* keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  auto built = build_keyboard_layout(keymap, 0, 0, {});
  xkb_keymap_unref(keymap);
  xkb_context_unref(context);
  return std::move(built).value();
}

const KeyboardLayout& us_layout() {
  static const KeyboardLayout layout = build_layout("us");
  return layout;
}

// The Russian group current, the US group its Latin fallback.
const KeyboardLayout& ru_us_layout() {
  static const KeyboardLayout layout = build_layout("ru,us");
  return layout;
}

Key ch(char32_t c) { return Key::character(c); }
Key named(NamedKey::Kind k) { return Key::named(k); }

struct LoweringCase {
  const char* name;
  std::vector<InputStep> steps;
  std::set<std::uint32_t> held;
  std::vector<EventStep> want;
};

void expect_lowered(const std::vector<LoweringCase>& cases, const KeyboardLayout& layout) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = lower_steps(c.steps, &layout, c.held);
    ASSERT_TRUE(got.ok()) << got.error().text;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(InputLowering, TurnsStepsIntoXEvents) {
  using D = Direction;
  using K = NamedKey::Kind;
  const std::vector<LoweringCase> cases = {
      {"buttons take X numbers",
       {ButtonStep{MouseButton::left, D::click}, ButtonStep{MouseButton::middle, D::press},
        ButtonStep{MouseButton::right, D::release}},
       {},
       {EvButton{1, D::click}, EvButton{2, D::press}, EvButton{3, D::release}}},
      {"scrolling is wheel clicks, vertical first",
       {ScrollStep{0, 3}, ScrollStep{-2, 0}, ScrollStep{1, -1}},
       {},
       {EvWheel{5, 3}, EvWheel{6, 2}, EvWheel{4, 1}, EvWheel{7, 1}}},
      {"a capital gets Shift around it",
       {KeyStep{ch(U'A'), D::click}},
       {},
       {EvKey{kShift, D::press}, EvKey{kA, D::click}, EvKey{kShift, D::release}}},
      {"a pressed capital lets its Shift go at once",
       {KeyStep{ch(U'A'), D::press}},
       {},
       {EvKey{kShift, D::press}, EvKey{kA, D::press}, EvKey{kShift, D::release}}},
      {"a capital under a held Shift is the key alone", {KeyStep{ch(U'A'), D::click}}, {kShift},
       {EvKey{kA, D::click}}},
      {"a capital under Control is Control+A", {KeyStep{ch(U'A'), D::click}}, {kControl},
       {EvKey{kA, D::click}}},
      {"a modifier pressed earlier in the job counts as held",
       {KeyStep{named(K::control), D::press}, KeyStep{ch(U'B'), D::click}},
       {},
       {EvKey{kControl, D::press}, EvKey{kB, D::click}}},
      {"a character the layout lacks, clicked, is typed", {KeyStep{ch(U'é'), D::click}}, {},
       {EvText{{TypedChar{0, false, 0xE9}}, kShift}}},
      {"keys a PC has and this map doesn't go through a spare code",
       {KeyStep{Key::named(NamedKey::function(21)), D::click}},
       {},
       {EvBoundKey{XKB_KEY_F21, D::click}}},
      {"Insert, Meta and the media keys are real keys",
       {KeyStep{named(K::insert), D::click}, KeyStep{named(K::meta), D::click},
        KeyStep{named(K::volume_up), D::click}},
       {},
       {EvKey{kInsert, D::click}, EvKey{kSuper, D::click}, EvKey{kVolumeUp, D::click}}},
      {"text: Return for CR LF, CR and LF, Tab for TAB",
       {TextStep{"a\r\nb\rc\nd\te"}},
       {},
       {EvText{{TypedChar{kA, false, 0}, TypedChar{kReturn, false, 0}, TypedChar{kB, false, 0},
                TypedChar{kReturn, false, 0}, TypedChar{54, false, 0}, TypedChar{kReturn, false, 0},
                TypedChar{40, false, 0}, TypedChar{kTab, false, 0}, TypedChar{kE, false, 0}},
               kShift}}},
      {"text: shifted and unknown characters",
       {TextStep{"H€😀"}},
       {},
       {EvText{{TypedChar{kH, true, 0}, TypedChar{0, false, 0x10020AC},
                TypedChar{0, false, 0x101F600}},
               kShift}}},
      {"moves and pauses pass through", {MoveTo{-5, 7}, PauseStep{30}}, {},
       {EvMove{-5, 7}, EvPause{30}}},
      {"a missing character pressed and released goes through a spare code",
       {KeyStep{ch(U'é'), D::press}, KeyStep{ch(U'é'), D::release}},
       {},
       {EvBoundKey{0xE9, D::press}, EvBoundKey{0xE9, D::release}}},
      // A redundant release must not send a Shift around the character.
      {"the release of a capital not held sends nothing", {KeyStep{ch(U'A'), D::release}}, {}, {}},
      {"the release of a held capital is the key alone", {KeyStep{ch(U'A'), D::release}}, {kA},
       {EvKey{kA, D::release}}},
      {"the release of a named key not held sends nothing",
       {KeyStep{named(K::shift), D::release}, KeyStep{named(K::return_), D::release}}, {}, {}},
      {"a key pressed and released in one job",
       {KeyStep{named(K::shift), D::press}, KeyStep{named(K::shift), D::release}}, {},
       {EvKey{kShift, D::press}, EvKey{kShift, D::release}}},
  };
  expect_lowered(cases, us_layout());
}

TEST(InputLowering, RefusesTheWholeJobBeforeAnythingIsPosted) {
  using D = Direction;
  struct Case {
    const char* name;
    std::vector<InputStep> steps;
    std::set<std::uint32_t> held;
    const char* error;
  };
  const Case cases[] = {
      // No function key beyond F24 exists to post.
      {"F25 after a click", {ButtonStep{MouseButton::left, D::click}, KeyStep{Key::named(NamedKey::function(25)), D::click}},
       {}, "F25 isn't on this keyboard"},
      // Control+é would be typed without the Control the agent asked for.
      {"a missing character under a modifier", {KeyStep{ch(U'é'), D::click}}, {kControl},
       "there's no é key on this keyboard layout; type it with the type action instead"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = lower_steps(c.steps, &us_layout(), c.held);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text, c.error);
  }
}

TEST(InputLowering, KeysMakeTheirCharacterInTheCurrentGroupAndShortcutsUseTheLatinOne) {
  using D = Direction;
  using K = NamedKey::Kind;
  constexpr std::uint32_t kC = 54, kPeriod = 60, kSlash = 61;
  const std::vector<LoweringCase> cases = {
      // The A key types ф in the Russian group: "a" goes through a spare code.
      {"a Latin letter without a shortcut", {KeyStep{ch(U'a'), D::click}}, {},
       {EvText{{TypedChar{0, false, 'a'}}, kShift}}},
      {"a Latin letter held", {KeyStep{ch(U'a'), D::press}}, {}, {EvBoundKey{'a', D::press}}},
      {"a letter of the current group", {KeyStep{ch(U'ф'), D::click}}, {}, {EvKey{kA, D::click}}},
      {"a full stop is the Russian group's own key", {KeyStep{ch(U'.'), D::click}}, {},
       {EvKey{kSlash, D::click}}},
      {"Control+C is the Latin C key", {KeyStep{ch(U'c'), D::click}}, {kControl}, {EvKey{kC, D::click}}},
      {"ctrl+c in one job",
       {KeyStep{named(K::control), D::press}, KeyStep{ch(U'c'), D::click}, KeyStep{named(K::control), D::release}},
       {},
       {EvKey{kControl, D::press}, EvKey{kC, D::click}, EvKey{kControl, D::release}}},
      {"Control+full stop is the Latin group's key", {KeyStep{ch(U'.'), D::click}}, {kControl},
       {EvKey{kPeriod, D::click}}},
      {"Super+Cyrillic letter falls back to the current group", {KeyStep{ch(U'ф'), D::click}}, {kSuper},
       {EvKey{kA, D::click}}},
      // Shift alone makes no shortcut: the character is still the current group's.
      {"Shift held and a Latin letter", {KeyStep{ch(U'a'), D::click}}, {kShift},
       {EvText{{TypedChar{0, false, 'a'}}, kShift}}},
  };
  expect_lowered(cases, ru_us_layout());
}

TEST(InputLowering, MouseOnlyJobsNeedNoLayout) {
  EXPECT_FALSE(needs_layout({MoveTo{1, 2}, ButtonStep{}, ScrollStep{0, 1}, PauseStep{1}}));
  EXPECT_TRUE(lower_steps({MoveTo{1, 2}}, nullptr, {}).ok());
  EXPECT_TRUE(needs_layout({TextStep{"a"}}));
}

}  // namespace
}  // namespace marn::x11
