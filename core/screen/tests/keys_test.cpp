#include "core/screen/keys.hpp"

#include <gtest/gtest.h>

namespace marn {
namespace {

using K = NamedKey::Kind;

Key n(K kind) { return Key::named(kind); }
Key c(char32_t ch) { return Key::character(ch); }
Key f(std::uint8_t number) { return Key::named(NamedKey::function(number)); }

TEST(NamedKey, EveryNameGivesItsKey) {
  struct Case { const char* name; Key key; };
  const Case cases[] = {
      {"enter", n(K::return_)}, {"return", n(K::return_)}, {"kp_enter", n(K::return_)},
      {"tab", n(K::tab)}, {"iso_left_tab", n(K::tab)},
      {"esc", n(K::escape)}, {"escape", n(K::escape)},
      {"backspace", n(K::backspace)},
      {"del", n(K::delete_)}, {"delete", n(K::delete_)}, {"kp_delete", n(K::delete_)},
      {"space", n(K::space)},
      {"up", n(K::up)}, {"kp_up", n(K::up)}, {"arrowup", n(K::up)},
      {"down", n(K::down)}, {"kp_down", n(K::down)}, {"arrowdown", n(K::down)},
      {"left", n(K::left)}, {"kp_left", n(K::left)}, {"arrowleft", n(K::left)},
      {"right", n(K::right)}, {"kp_right", n(K::right)}, {"arrowright", n(K::right)},
      {"home", n(K::home)}, {"kp_home", n(K::home)},
      {"end", n(K::end)}, {"kp_end", n(K::end)},
      {"prior", n(K::page_up)}, {"pageup", n(K::page_up)}, {"page_up", n(K::page_up)},
      {"kp_prior", n(K::page_up)},
      {"next", n(K::page_down)}, {"pagedown", n(K::page_down)}, {"page_down", n(K::page_down)},
      {"kp_next", n(K::page_down)},
      {"insert", n(K::insert)}, {"kp_insert", n(K::insert)},
      {"capslock", n(K::caps_lock)}, {"caps_lock", n(K::caps_lock)},
      {"shift", n(K::shift)}, {"shift_l", n(K::shift)}, {"shift_r", n(K::shift)},
      {"ctrl", n(K::control)}, {"ctrl_l", n(K::control)}, {"ctrl_r", n(K::control)},
      {"control", n(K::control)}, {"control_l", n(K::control)}, {"control_r", n(K::control)},
      {"alt", n(K::alt)}, {"opt", n(K::alt)}, {"option", n(K::alt)}, {"alt_l", n(K::alt)},
      {"alt_r", n(K::alt)}, {"meta_l", n(K::alt)}, {"meta_r", n(K::alt)},
      {"cmd", n(K::meta)}, {"command", n(K::meta)}, {"meta", n(K::meta)}, {"super", n(K::meta)},
      {"super_l", n(K::meta)}, {"super_r", n(K::meta)}, {"hyper", n(K::meta)}, {"win", n(K::meta)},
      {"windows", n(K::meta)},
      {"xf86audioraisevolume", n(K::volume_up)}, {"xf86audiolowervolume", n(K::volume_down)},
      {"xf86audiomute", n(K::volume_mute)}, {"xf86audioplay", n(K::media_play_pause)},
      {"xf86audiopause", n(K::media_play_pause)}, {"xf86audionext", n(K::media_next)},
      {"xf86audioprev", n(K::media_prev)},
      {"plus", c(U'+')}, {"kp_add", c(U'+')}, {"minus", c(U'-')}, {"kp_subtract", c(U'-')},
      {"equal", c(U'=')}, {"comma", c(U',')}, {"period", c(U'.')}, {"kp_decimal", c(U'.')},
      {"slash", c(U'/')}, {"kp_divide", c(U'/')}, {"asterisk", c(U'*')}, {"kp_multiply", c(U'*')},
      {"backslash", c(U'\\')}, {"semicolon", c(U';')}, {"apostrophe", c(U'\'')},
      {"quoteright", c(U'\'')}, {"grave", c(U'`')}, {"quoteleft", c(U'`')},
      {"bracketleft", c(U'[')}, {"bracketright", c(U']')},
      {"kp_0", c(U'0')}, {"kp_1", c(U'1')}, {"kp_2", c(U'2')}, {"kp_3", c(U'3')}, {"kp_4", c(U'4')},
      {"kp_5", c(U'5')}, {"kp_6", c(U'6')}, {"kp_7", c(U'7')}, {"kp_8", c(U'8')}, {"kp_9", c(U'9')},
      {"f1", f(1)}, {"F5", f(5)}, {"f05", f(5)}, {"F0024", f(24)}, {"f12", f(12)},
      // Only names are lower-cased; a single character keeps its case.
      {"A", c(U'A')}, {"a", c(U'a')}, {"é", c(U'é')}, {"Ж", c(U'Ж')}, {"+", c(U'+')},
      {"CTRL", n(K::control)}, {"Page_Up", n(K::page_up)}, {"KP_Enter", n(K::return_)},
      {"  tab\t", n(K::tab)}, {"\u3000esc\u00a0", n(K::escape)},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto got = named_key(row.name);
    ASSERT_TRUE(got.ok()) << got.error().text;
    EXPECT_EQ(*got, row.key);
  }
}

TEST(NamedKey, RefusesWhatNamesNoKey) {
  struct Case { const char* piece; const char* text; };
  const Case cases[] = {
      {"f0", "unknown key f0"},          // below F1
      {"F25", "unknown key F25"},        // above F24; shown as written
      {"f-1", "unknown key f-1"},        // a sign is no digit
      {"f1a", "unknown key f1a"},        // trailing text
      {"kp_77", "unknown key kp_77"},    // the keypad has single digits only
      {"kp_", "unknown key kp_"},
      {"Foo", "unknown key Foo"},        // case kept in the message
      {"  ", "unknown key "},            // a blank piece trims to nothing
      {"ab", "unknown key ab"},
      {"meta_x", "unknown key meta_x"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.piece);
    auto got = named_key(row.piece);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text, row.text);
  }
}

TEST(KeyCombo, CutsOnPlusAndKeepsOrder) {
  struct Case { const char* name; const char* text; std::vector<Key> keys; };
  const Case cases[] = {
      {"three keys", "ctrl+shift+t", {n(K::control), n(K::shift), c(U't')}},
      {"blanks around and inside", " Ctrl + Shift + T ", {n(K::control), n(K::shift), c(U'T')}},
      {"unicode blanks around", "\u2003cmd+space\u00a0", {n(K::meta), n(K::space)}},
      {"plus key after a modifier", "ctrl++", {n(K::control), c(U'+')}},
      {"lone plus", "+", {c(U'+')}},
      {"two plus keys", "+++", {c(U'+'), c(U'+')}},
      {"trailing plus dropped", "ctrl+", {n(K::control)}},
      {"plus key first", "++a", {c(U'+'), c(U'a')}},
      {"six keys", "q+w+e+r+t+y", {c(U'q'), c(U'w'), c(U'e'), c(U'r'), c(U't'), c(U'y')}},
      {"function key", "alt+F05", {n(K::alt), f(5)}},
      {"one named key", "xf86audioraisevolume", {n(K::volume_up)}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto got = parse_key_combo(row.text);
    ASSERT_TRUE(got.ok()) << got.error().text;
    EXPECT_EQ(*got, row.keys);
  }
}

TEST(KeyCombo, RefusesEmptyUnknownAndTooMany) {
  struct Case { const char* name; const char* text; const char* error; };
  const Case cases[] = {
      {"empty", "", "which key?"},
      {"blanks", " \t\u3000", "which key?"},
      {"seven keys", "q+w+e+r+t+y+u", "too many keys at once"},
      {"blank piece", "a+ +b", "unknown key "},          // the blank between two separators
      {"unknown name", "ctrl+frob", "unknown key frob"},
      // The first piece that names no key wins over the count.
      {"unknown among too many", "q+w+e+r+t+y+nope", "unknown key nope"},
      {"only separators after a key", "a++ +", "unknown key "},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto got = parse_key_combo(row.text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text, row.error);
  }
}

TEST(KeyCombo, PressesInOrderAndReleasesInReverse) {
  const std::vector<Key> keys{n(K::control), n(K::alt), c(U'x')};
  const std::vector<InputStep> pressed{KeyStep{keys[0], Direction::press}, KeyStep{keys[1], Direction::press},
                                       KeyStep{keys[2], Direction::press}};
  const std::vector<InputStep> released{KeyStep{keys[2], Direction::release},
                                        KeyStep{keys[1], Direction::release},
                                        KeyStep{keys[0], Direction::release}};
  EXPECT_EQ(press_steps(keys), pressed);
  EXPECT_EQ(release_steps(keys), released);

  // The appending forms keep what is there.
  std::vector<InputStep> steps{MoveTo{1, 2}};
  append_press_steps(steps, keys);
  append_release_steps(steps, keys);
  ASSERT_EQ(steps.size(), 7u);
  EXPECT_EQ(steps[0], InputStep(MoveTo{1, 2}));
  EXPECT_EQ(std::vector<InputStep>(steps.begin() + 1, steps.begin() + 4), pressed);
  EXPECT_EQ(std::vector<InputStep>(steps.begin() + 4, steps.end()), released);
  EXPECT_TRUE(press_steps({}).empty());
}

TEST(KeyDebugForm, WritesCharactersAsLiterals) {
  struct Case { const char* name; Key key; const char* text; };
  const Case cases[] = {
      {"letter", c(U'a'), "Char('a')"},
      {"apostrophe", c(U'\''), "Char('\\'')"},
      {"backslash", c(U'\\'), "Char('\\\\')"},
      {"newline", c(U'\n'), "Char('\\n')"},
      {"tab", c(U'\t'), "Char('\\t')"},
      {"carriage return", c(U'\r'), "Char('\\r')"},
      {"nul", c(U'\0'), "Char('\\0')"},
      {"accented letter stays as it is", c(U'é'), "Char('é')"},
      {"bell", c(U'\u0007'), "Char('\\u{7}')"},
      {"no-break space", c(U'\u00a0'), "Char('\\u{a0}')"},
      {"combining accent alone", c(U'\u0301'), "Char('\\u{301}')"},
      {"double quote needs no escape", c(U'"'), "Char('\"')"},
      {"space", c(U' '), "Char(' ')"},
      {"emoji", c(U'😀'), "Char('😀')"},
      {"named", n(K::return_), "Named(Return)"},
      {"page up", n(K::page_up), "Named(PageUp)"},
      {"function key", f(5), "Named(F(5))"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(debug_form(row.key), row.text);
  }
}

}  // namespace
}  // namespace marn
