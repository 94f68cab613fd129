#include "core/tunnel/control.hpp"

#include <gtest/gtest.h>

namespace marn {
namespace {

ScreenView idle_screen() {
  ScreenView s;
  s.available = true;
  s.displays = {{0, "Built-in", 1456, 816, true}};
  s.ask = true;
  return s;
}

Settings settings_with_folders() {
  Settings s;
  s.tiers = {.home_internet = true, .browser = false, .commands = true, .screen = false};
  s.folders = {{"/home/a/src", AskMode::every, {}, false}, {"/w/\"q\"", AskMode::never, {"git"}, true}};
  return s;
}

TEST(SerializeControl, WritesHelloWithItsKeyOrder) {
  Settings settings = settings_with_folders();
  settings.paused_until = 5000;
  const Control hello = hello_message("dev-1", "My computer", "linux", "0.4.1", settings, idle_screen(), 4999);
  EXPECT_EQ(serialize_control(hello),
            R"({"t":"hello","protocol":1,"deviceId":"dev-1","name":"My computer","os":"linux","appVersion":"0.4.1",)"
            R"("tiers":{"homeInternet":true,"browser":false,"commands":true,"screen":false},"pausedUntil":5000,)"
            R"("folders":[{"path":"/home/a/src","ask":"every"},{"path":"/w/\"q\"","ask":"never"}],"shell":"sh",)"
            R"("screen":{"available":true,"displays":[{"index":0,"name":"Built-in","width":1456,"height":816,)"
            R"("primary":true}],"ask":true,"pausedByPerson":false,"handedOver":false,"waitingForControl":false}})");
}

TEST(SerializeControl, WritesPauseOnlyWhileItLasts) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> paused_until;
    std::uint64_t now;
    const char* want;  // what follows "pausedUntil":
  };
  const Case cases[] = {
      {"no pause", std::nullopt, 1000, "null"},
      {"ended a millisecond ago", 999, 1000, "null"},
      {"ends now", 1000, 1000, "null"},
      {"ends in the future", 1001, 1000, "1001"},
      {"largest time", UINT64_MAX, 1000, "18446744073709551615"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s;
    s.paused_until = c.paused_until;
    const std::string hello = serialize_control(hello_message("d", "n", "linux", "0.4.1", s, idle_screen(), c.now));
    const std::string status = serialize_control(status_message(s, idle_screen(), c.now));
    const std::string want = std::string(R"("pausedUntil":)") + c.want + ",";
    EXPECT_NE(hello.find(want), std::string::npos) << hello;
    EXPECT_NE(status.find(want), std::string::npos) << status;
  }
}

TEST(SerializeControl, WritesStatusAndTheOtherVariants) {
  Settings s;  // home internet only, no folders
  ScreenView screen;
  screen.available = false;
  screen.reason = "no display";
  screen.ask = false;
  screen.session = "yeb";
  screen.paused_by_person = true;
  screen.handed_over = true;
  screen.waiting_for_control = true;
  EXPECT_EQ(serialize_control(status_message(s, screen, 0)),
            R"({"t":"status","tiers":{"homeInternet":true,"browser":false,"commands":false,"screen":false},)"
            R"("pausedUntil":null,"folders":[],"screen":{"available":false,"reason":"no display","displays":[],)"
            R"("ask":false,"session":"yeb","pausedByPerson":true,"handedOver":true,"waitingForControl":true}})");

  // Fields that are absent are not written at all, except "pausedUntil".
  control::Status bare;
  EXPECT_EQ(serialize_control(bare),
            R"({"t":"status","tiers":{"homeInternet":false,"browser":false,"commands":false,"screen":false},)"
            R"("pausedUntil":null})");
  EXPECT_EQ(serialize_control(control::Unlink{}), R"({"t":"unlink"})");
  EXPECT_EQ(serialize_control(control::Welcome{1, "Box \u00e9", 262144}),
            "{\"t\":\"welcome\",\"protocol\":1,\"boxName\":\"Box \u00e9\",\"window\":262144}");
}

TEST(DeserializeControl, ReadsEachVariant) {
  struct Case {
    const char* name;
    const char* text;
    Control want;
  };
  control::Hello hello;
  hello.protocol = 1;
  hello.device_id = "d";
  hello.name = "n";
  hello.os = "linux";
  hello.app_version = "0.4.1";
  hello.tiers = {.home_internet = true, .browser = true, .commands = false, .screen = true};
  control::Hello full = hello;
  full.paused_until = 7;
  full.folders = std::vector<FolderView>{{"/p", "once"}};
  full.shell = "sh";
  ScreenView screen;
  screen.available = true;
  screen.ask = false;
  full.screen = screen;
  control::Status status;
  status.tiers = {.home_internet = false, .browser = false, .commands = true, .screen = false};
  const char* tiers = R"({"homeInternet":true,"browser":true,"commands":false,"screen":true})";
  const std::string bare_hello = std::string(R"({"t":"hello","protocol":1,"deviceId":"d","name":"n","os":"linux",)")
                                 + R"("appVersion":"0.4.1","tiers":)" + tiers + "}";
  const std::string full_hello =
      std::string(R"({"protocol":1,"deviceId":"d","name":"n","os":"linux","appVersion":"0.4.1","tiers":)") + tiers +
      R"(,"pausedUntil":7,"folders":[{"ask":"once","path":"/p","x":1}],"shell":"sh",)"
      R"("screen":{"ask":false,"available":true,"future":[]},"t":"hello"})";
  const Case cases[] = {
      {"unlink", R"({"t":"unlink"})", control::Unlink{}},
      {"unlink with whitespace after", "{\"t\":\"unlink\"} \n", control::Unlink{}},
      {"welcome in any key order with an unknown key",
       R"({"boxName":"B","window":262144,"protocol":1,"t":"welcome","extra":true})", control::Welcome{1, "B", 262144}},
      {"hello with only its required keys", bare_hello.c_str(), hello},
      {"hello with every key, nested unknown keys ignored", full_hello.c_str(), full},
      {"status with only tiers", R"({"t":"status","tiers":{"screen":false,"commands":true,"browser":false,)"
                                 R"("homeInternet":false}})", status},
      {"status with null pause", R"({"t":"status","pausedUntil":null,"tiers":{"homeInternet":false,)"
                                 R"("browser":false,"commands":true,"screen":false}})", status},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = deserialize_control(c.text);
    ASSERT_TRUE(got.ok()) << got.error().full();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(DeserializeControl, RefusesWhatIsNotAControl) {
  const char* tiers = R"("tiers":{"homeInternet":true,"browser":true,"commands":false,"screen":true})";
  const std::string status_with = std::string(R"({"t":"status",)") + tiers;
  const std::string rejected[] = {
      R"({"t":"Unlink"})",                                     // the tag is case-sensitive
      R"({"t":"bye"})",                                        // not a known tag
      R"({"boxName":"B"})",                                    // no tag
      R"({"t":1})",                                            // the tag is a string
      R"({"t":"unlink","t":"unlink"})",                        // a key given twice
      R"({"t":"unlink"}{"t":"unlink"})",                       // a second object after the first
      R"({"t":"unlink"} x)",                                   // text after the object
      R"(["unlink"])",                                         // not an object
      "",                                                      // not JSON
      R"({"t":"welcome","protocol":-1,"boxName":"B","window":1})",        // protocol is u32
      R"({"t":"welcome","protocol":1,"boxName":null,"window":1})",        // boxName may not be null
      R"({"t":"welcome","protocol":1,"window":1})",                       // boxName is required
      R"({"t":"welcome","protocol":1,"boxName":"B"})",                    // window is required
      R"({"t":"welcome","protocol":1,"boxName":"B","window":4294967296})",  // above u32
      R"({"t":"welcome","protocol":1.0,"boxName":"B","window":1})",       // a fraction is no integer
      R"({"t":"status"})",                                                // tiers are required
      R"({"t":"status","tiers":{"homeInternet":true}})",                  // every tier is required
      R"({"t":"status","tiers":{"homeInternet":1,"browser":true,"commands":false,"screen":true}})",
      status_with + R"(,"pausedUntil":-1})",                              // pause is u64
      status_with + R"(,"pausedUntil":"5"})",
      status_with + R"(,"folders":null})",                                // may be absent, not null
      status_with + R"(,"folders":[{"path":"/p"}]})",                     // a folder needs its ask
      status_with + R"(,"screen":{"available":true}})",                   // the screen needs ask
      status_with + R"(,"screen":{"available":true,"ask":true,"displays":[{"index":0,"name":"D",)"
                    R"("width":1,"height":1}]}})",                        // a display needs primary
      status_with + R"(,"screen":{"available":true,"ask":true,"displays":[{"index":0,"name":"D",)"
                    R"("width":4294967296,"height":1,"primary":true}]}})",  // width is u32
      std::string(R"({"t":"hello","protocol":1,"deviceId":"d","name":"n","os":"linux",)") + tiers + "}",  // no appVersion
  };
  for (const std::string& text : rejected) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(deserialize_control(text).ok());
  }
}

TEST(DeserializeControl, ReadsBackWhatItWrites) {
  ScreenView screen = idle_screen();
  screen.reason = "r";
  screen.session = "session:abc";
  screen.waiting_for_control = true;
  Settings settings = settings_with_folders();
  settings.paused_until = 99;
  const Control messages[] = {
      hello_message("d", "n", "linux", "0.4.1", settings, screen, 1),
      status_message(settings, screen, 1),
      control::Status{},
      control::Welcome{1, "B", 2},
      control::Unlink{},
  };
  for (const Control& m : messages) {
    const std::string text = serialize_control(m);
    SCOPED_TRACE(text);
    auto got = deserialize_control(text);
    ASSERT_TRUE(got.ok()) << got.error().full();
    EXPECT_EQ(*got, m);
  }
}

TEST(FolderViews, KeepOrderPathAndAskText) {
  const std::vector<FolderView> want = {{"/home/a/src", "every"}, {"/w/\"q\"", "never"}};
  EXPECT_EQ(folder_views(settings_with_folders().folders), want);
  EXPECT_EQ(folder_views({{"/x", AskMode::once, {}, false}}), (std::vector<FolderView>{{"/x", "once"}}));
  EXPECT_TRUE(folder_views({}).empty());
}

TEST(CloseReasonSuffix, ShowsTheReasonNotTheCode) {
  EXPECT_EQ(close_reason_suffix(std::nullopt), "");
  EXPECT_EQ(close_reason_suffix(CloseFrame{1000, "bye"}), " (bye)");
  EXPECT_EQ(close_reason_suffix(CloseFrame{1000, ""}), " ()");
  EXPECT_EQ(close_reason_suffix(CloseFrame{4000, "going away"}), " (going away)");
}

}  // namespace
}  // namespace marn
