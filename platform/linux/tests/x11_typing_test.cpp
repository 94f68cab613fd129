// Typing through the real backend as a new user's applications see it: spare key codes that
// clients read late, Caps Lock, and keys on layouts whose current group isn't Latin.

#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <thread>

#include "core/screen/keys.hpp"
#include "platform/linux/tests/x11_input_fixture.hpp"
#include "testing/eventually.hpp"

namespace marn::x11 {
namespace {

class X11Typing : public X11Input {};

// 24 letters the US layout lacks: more than the spare key codes Xvfb's key map leaves.
const std::string kGreekLetters = "αβγδεζηθικλμνξοπρστυφχψω";

TEST_F(X11Typing, TextArrivesExactlyWhenTheApplicationIsBusy) {
  // The Greek text needs more spare codes than there are, so codes are bound again while the
  // terminal is stopped.
  const std::string texts[] = {"Καλημέρα κόσμε, " + kGreekLetters, "aé€ñ"};
  int n = 0;
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    auto path = reading_terminal("paused" + std::to_string(n++));
    // The terminal reads nothing for 300 ms while the characters arrive, and then reads them
    // all with the key map of that later moment.
    ASSERT_EQ(::kill(terminal_pid_, SIGSTOP), 0);
    testing::Later busy_ends(std::chrono::milliseconds(300), [&] { EXPECT_EQ(::kill(terminal_pid_, SIGCONT), 0); });
    auto done = desktop_->input({TextStep{text + "\n"}});
    busy_ends.join();
    ASSERT_TRUE(done.ok()) << done.error().full();
    EXPECT_EQ(line_from(path), text);
    EXPECT_EQ(xvfb_->held_inputs(), std::vector<std::string>{});
  }
}

TEST_F(X11Typing, MoreDistinctMissingLettersThanSpareCodes) {
  // Every run binds the spare codes again and again. A code bound anew before the terminal has
  // read its last press types the wrong letter, now and then: hence ten runs. One terminal reads
  // them all, as a long-running application would, refreshing its key map at each change.
  std::string text;
  for (int i = 0; i < 4; ++i) text += kGreekLetters;
  const auto stem = lines_terminal("cycled");
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE(run);
    auto done = desktop_->input({TextStep{text + "\n"}});
    ASSERT_TRUE(done.ok()) << done.error().full();
    EXPECT_EQ(line_from(lines_path(stem, run)), text);
  }
  EXPECT_EQ(xvfb_->held_inputs(), std::vector<std::string>{});
}

TEST_F(X11Typing, CapsLockChangesNothingTyped) {
  auto path = reading_terminal("caps");
  ASSERT_TRUE(xvfb_->run({"xdotool", "key", "Caps_Lock"}).ok());
  auto done = desktop_->input({TextStep{"Hello é ñ Ω ü\n"}});
  ASSERT_TRUE(done.ok()) << done.error().full();
  EXPECT_EQ(line_from(path), "Hello é ñ Ω ü");
  ASSERT_TRUE(xvfb_->run({"xdotool", "key", "Caps_Lock"}).ok());
}

TEST_F(X11Typing, KeyOfALetterOnACyrillicLayout) {
  ASSERT_TRUE(xvfb_->run({"setxkbmap", "-layout", "ru,us"}).ok());
  auto path = reading_terminal("ru-key");
  auto done = desktop_->input({KeyStep{Key::character(U'a'), D::click}, KeyStep{Key::character(U'ф'), D::click},
                               KeyStep{Key::named(NamedKey::Kind::return_), D::click}});
  ASSERT_TRUE(done.ok()) << done.error().full();
  EXPECT_EQ(line_from(path), "aф");

  // A shortcut goes by the Latin group's key code, as applications match it.
  const auto log = key_window("keys");
  ASSERT_TRUE(desktop_->input({KeyStep{Key::named(NamedKey::Kind::control), D::press},
                               KeyStep{Key::character(U'c'), D::click},
                               KeyStep{Key::named(NamedKey::Kind::control), D::release}})
                  .ok());
  std::vector<int> codes;
  ASSERT_TRUE(Xvfb::wait_until([&] { return (codes = xev_keys(log, "KeyRelease")).size() >= 2; }))
      << testing::read_file(log).value_or("");
  codes = xev_keys(log, "KeyPress");
  EXPECT_EQ(codes, (std::vector<int>{37, 54}));
  EXPECT_EQ(xvfb_->held_inputs(), std::vector<std::string>{});
}

const char* const kLayouts[] = {"us", "de", "fr", "ru,us"};

TEST_F(X11Typing, TextArrivesExactlyOnceOnEveryLayout) {
  struct Text { const char* name; std::string text; };
  const Text texts[] = {
      {"shifted punctuation", "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~"},
      {"accented letters", "é è ü ß ñ ç É Ü"},
      {"AltGr characters", "@ € { } | \\ ~"},
      {"Cyrillic", "Привет, мир! Ёж"},
      {"Chinese", "中文"},
      {"emoji sequences", "😀 🇫🇷 👨‍👩‍👧"},
      {"a combining accent", "e\u0301 a\u0300"},
  };
  int n = 0;
  for (const char* layout : kLayouts) {
    SCOPED_TRACE(layout);
    ASSERT_TRUE(xvfb_->run({"setxkbmap", "-layout", layout}).ok());
    for (const auto& t : texts) {
      SCOPED_TRACE(t.name);
      auto path = reading_terminal("table" + std::to_string(n++));
      auto done = desktop_->input({TextStep{t.text + "\n"}});
      ASSERT_TRUE(done.ok()) << done.error().full();
      EXPECT_EQ(line_from(path), t.text);
      EXPECT_EQ(xvfb_->held_inputs(), std::vector<std::string>{});
    }
  }
}

TEST_F(X11Typing, KeysPressTheRightKeyOnEveryLayout) {
  // xev's key presses for each combination: the key code and the symbol xev read, or 0 for a
  // spare code (whose number the server's map decides).
  struct Press { int code; const char* keysym; };
  struct Row { const char* layout; const char* combo; std::vector<Press> presses; };
  const Row rows[] = {
      {"us", "A", {{50, "Shift_L"}, {38, "A"}}},
      {"us", "?", {{50, "Shift_L"}, {61, "question"}}},
      {"us", "ctrl+shift+t", {{37, "Control_L"}, {50, "Shift_L"}, {28, "T"}}},
      {"us", "z", {{52, "z"}}},
      {"de", "A", {{50, "Shift_L"}, {38, "A"}}},
      {"de", "?", {{50, "Shift_L"}, {20, "question"}}},
      {"de", "ctrl+shift+t", {{37, "Control_L"}, {50, "Shift_L"}, {28, "T"}}},
      {"de", "z", {{29, "z"}}},  // QWERTZ
      {"fr", "A", {{50, "Shift_L"}, {24, "A"}}},  // AZERTY
      {"fr", "?", {{50, "Shift_L"}, {58, "question"}}},
      {"fr", "ctrl+shift+t", {{37, "Control_L"}, {50, "Shift_L"}, {28, "T"}}},
      {"fr", "z", {{25, "z"}}},
      // The Russian group lacks Latin letters: they go through spare codes, without Shift; with
      // Control they are the Latin group's keys (which xev, like other clients, reads as the
      // Latin letter under Control).
      {"ru,us", "A", {{0, "A"}}},
      {"ru,us", "?", {{50, "Shift_L"}, {16, "question"}}},
      {"ru,us", "ctrl+shift+t", {{37, "Control_L"}, {50, "Shift_L"}, {28, "T"}}},
      {"ru,us", "z", {{0, "z"}}},
      {"ru,us", "ctrl+z", {{37, "Control_L"}, {52, "z"}}},
  };
  std::string layout;
  std::string log;
  std::size_t seen = 0;
  int windows = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.layout) + " " + row.combo);
    if (layout != row.layout) {
      layout = row.layout;
      ASSERT_TRUE(xvfb_->run({"setxkbmap", "-layout", layout}).ok());
      log = key_window("keys" + std::to_string(++windows));
      seen = 0;
    }
    auto keys = parse_key_combo(row.combo);
    ASSERT_TRUE(keys.ok());
    auto steps = press_steps(*keys);
    append_release_steps(steps, *keys);
    ASSERT_TRUE(desktop_->input(steps).ok());
    // Every press has its release, so nothing stays down.
    std::vector<XEvent> presses;
    ASSERT_TRUE(Xvfb::wait_until([&] {
      return xev_key_events(log, "KeyRelease", seen).size() >= row.presses.size();
    })) << testing::read_file(log).value_or("");
    presses = xev_key_events(log, "KeyPress", seen);
    seen += presses.size();
    ASSERT_EQ(presses.size(), row.presses.size());
    for (std::size_t i = 0; i < presses.size(); ++i) {
      if (row.presses[i].code == 0) {
        EXPECT_NE(presses[i].keycode, 52) << "a spare code, not the Latin group's key";
      } else {
        EXPECT_EQ(presses[i].keycode, row.presses[i].code) << i;
      }
      EXPECT_EQ(presses[i].keysym, row.presses[i].keysym) << i;
    }
    EXPECT_EQ(xvfb_->held_inputs(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace marn::x11
