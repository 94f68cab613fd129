// Typing through the real backend as a new user's applications see it: spare key codes that
// clients read late, Caps Lock, and keys on layouts whose current group isn't Latin.

#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <thread>

#include "platform/linux/tests/x11_input_fixture.hpp"

namespace marn::x11 {
namespace {

class X11Typing : public X11Input {};

// 24 letters the US layout lacks: more than the spare key codes Xvfb's key map leaves.
const std::string kGreekLetters = "αβγδεζηθικλμνξοπρστυφχψω";

TEST_F(X11Typing, TextArrivesExactlyWhenTheApplicationIsBusy) {
  const std::string texts[] = {"Καλημέρα κόσμε, ψυχή ζωή", "aé€ñ"};
  int n = 0;
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    auto path = reading_terminal("paused" + std::to_string(n++));
    // The terminal reads nothing for 300 ms while the characters arrive, and then reads them
    // all with the key map of that later moment.
    ASSERT_EQ(::kill(terminal_pid_, SIGSTOP), 0);
    auto typed = std::async(std::launch::async, [&] { return desktop_->input({TextStep{text + "\n"}}); });
    Xvfb::sleep_ms(300);
    ASSERT_EQ(::kill(terminal_pid_, SIGCONT), 0);
    auto done = typed.get();
    ASSERT_TRUE(done.ok()) << done.error().full();
    EXPECT_EQ(line_from(path), text);
    EXPECT_EQ(xvfb_->held_inputs(), std::vector<std::string>{});
  }
}

TEST_F(X11Typing, MoreDistinctMissingLettersThanSpareCodes) {
  std::string text;
  for (int i = 0; i < 4; ++i) text += kGreekLetters;
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE(run);
    auto path = reading_terminal("cycled" + std::to_string(run));
    auto done = desktop_->input({TextStep{text + "\n"}});
    ASSERT_TRUE(done.ok()) << done.error().full();
    EXPECT_EQ(line_from(path), text);
  }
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

}  // namespace
}  // namespace marn::x11
