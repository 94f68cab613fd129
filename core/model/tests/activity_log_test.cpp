#include "core/model/activity_log.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "core/base/clock.hpp"
#include "testing/activity.hpp"
#include "testing/settable_clock.hpp"
#include "testing/temp_dir.hpp"

namespace marn {
namespace {

using testing::mode_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr std::uint64_t kAt = 1769850307042;  // 2026-01-31T09:05:07.042Z
#define AT R"({"at":"2026-01-31T09:05:07.042Z",)"

struct LineCase {
  const char* name;
  ActivityEvent event;
  const char* line;
};

TEST(ActivityLog, WritesEachKindWithItsKeysInOrder) {
  const LineCase cases[] = {
      {"proxy without address", activity::Proxy{"example.com", 443, std::nullopt, 10, 20, 30},
       AT R"("kind":"proxy","host":"example.com","port":443,"ip":null,"bytesUp":10,"bytesDown":20,"ms":30})"},
      {"proxy", activity::Proxy{"example.com", 80, "93.184.216.34", 0, 0, 0},
       AT R"("kind":"proxy","host":"example.com","port":80,"ip":"93.184.216.34","bytesUp":0,"bytesDown":0,"ms":0})"},
      {"refused", activity::Refused{"10.0.0.1", 22, "port 22 isn't allowed"},
       AT R"("kind":"refused","host":"10.0.0.1","port":22,"reason":"port 22 isn't allowed"})"},
      {"browser, bare", activity::Browser{"opened", std::nullopt, std::nullopt},
       AT R"("kind":"browser","action":"opened"})"},
      {"browser", activity::Browser{"navigate", "https://a.example/", "blocked"},
       AT R"("kind":"browser","action":"navigate","url":"https://a.example/","detail":"blocked"})"},
      {"command without folder, exit code or time",
       activity::Command{"started", "ls -la", std::nullopt, "yeb", std::nullopt, std::nullopt, std::nullopt},
       AT R"("kind":"command","action":"started","command":"ls -la","by":"yeb"})"},
      {"command", activity::Command{"finished", "make", "/w/p", "session:7", -9, 1500, "killed"},
       AT R"("kind":"command","action":"finished","command":"make","cwd":"/w/p","by":"session:7","exitCode":-9,"ms":1500,"detail":"killed"})"},
      {"file without size", activity::File{"delete", "/w/a.txt", "yeb", std::nullopt, std::nullopt},
       AT R"("kind":"file","action":"delete","path":"/w/a.txt","by":"yeb","bytes":null})"},
      {"file", activity::File{"push", "/w/b.bin", "box", 4096, "replaced"},
       AT R"("kind":"file","action":"push","path":"/w/b.bin","by":"box","bytes":4096,"detail":"replaced"})"},
      {"approval", activity::Approval{"run make", "yeb", false, "no answer"},
       AT R"("kind":"approval","what":"run make","by":"yeb","allowed":false,"detail":"no answer"})"},
      {"approval, bare", activity::Approval{"screen", "yeb", true, std::nullopt},
       AT R"("kind":"approval","what":"screen","by":"yeb","allowed":true})"},
      {"screen, bare", activity::Screen{"session_started", "yeb", std::nullopt, std::nullopt},
       AT R"("kind":"screen","action":"session_started","by":"yeb"})"},
      {"screen", activity::Screen{"screenshot", "yeb", "display 0", "20260131-090507-042.png"},
       AT R"("kind":"screen","action":"screenshot","by":"yeb","detail":"display 0","image":"20260131-090507-042.png"})"},
      {"folder", activity::Folder{"added", "/w/p", "once"},
       AT R"("kind":"folder","action":"added","path":"/w/p","ask":"once"})"},
      {"paired", activity::Paired{"Ada's box"}, AT R"("kind":"paired","boxName":"Ada's box"})"},
      {"connected", activity::Connected{"Ada's box"}, AT R"("kind":"connected","boxName":"Ada's box"})"},
      {"disconnected", activity::Disconnected{"stopped"}, AT R"("kind":"disconnected","reason":"stopped"})"},
      {"tier changed", activity::TierChanged{"homeInternet", true},
       AT R"("kind":"tier_changed","tier":"homeInternet","on":true})"},
      {"paused", activity::Paused{1769853907042}, AT R"("kind":"paused","untilMs":1769853907042})"},
      {"resumed", activity::Paused{std::nullopt}, AT R"("kind":"paused","untilMs":null})"},
      {"unlinked", activity::Unlinked{"computer"}, AT R"("kind":"unlinked","by":"computer"})"},
      {"escaped text", activity::Disconnected{"a \"b\"\n\\ é"},
       AT R"("kind":"disconnected","reason":"a \"b\"\n\\ é"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(activity_line(c.event, kAt), c.line);
  }
}

TEST(ActivityLog, TimeTextIsAlways24CharactersCutToTheMillisecond) {
  struct TimeCase {
    const char* name;
    std::uint64_t ms;
    const char* text;
  };
  const TimeCase cases[] = {
      {"epoch", 0, "1970-01-01T00:00:00.000Z"},
      {"a known moment", kAt, "2026-01-31T09:05:07.042Z"},
      {"last millisecond of a second", 1234567890999, "2009-02-13T23:31:30.999Z"},
      {"leap day", 951782400000, "2000-02-29T00:00:00.000Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(activity_time_text(c.ms), c.text);
    EXPECT_EQ(std::string(c.text).size(), 24u);
  }
}

TEST(ActivityLog, StampsTheWallClockWithoutRoundingUp) {
  TempDir dir;
  const auto moment = std::chrono::system_clock::time_point(
      std::chrono::microseconds(1234567890999999));  // 999.999 ms past a second
  ASSERT_EQ(ms_since_epoch(moment), 1234567890999u);
  const testing::SettableClock clock(ms_since_epoch(moment));
  record_activity(ActivityLog::in(dir.path(), clock), activity::Unlinked{"computer"});
  EXPECT_EQ(read_file(dir / "activity.jsonl"),
            R"({"at":"2009-02-13T23:31:30.999Z","kind":"unlinked","by":"computer"})" "\n");
}

TEST(ActivityLog, FirstEventCreatesAPrivateFolderAndFile) {
  TempDir dir;
  const auto data = dir / "missing" / "data";
  const auto log = ActivityLog::in(data);
  record_activity(log, activity::Paired{"b"});
  record_activity(log, activity::Unlinked{"computer"});
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "activity.jsonl"), 0600u);
  std::vector<std::string> kinds;
  for (const auto& line : testing::activity_lines(data)) kinds.push_back(line["kind"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"paired", "unlinked"}));
}

TEST(ActivityLog, RotatesOnlyAboveTenMebibytes) {
  struct RotateCase {
    const char* name;
    std::uint64_t size;
    bool rotates;
  };
  const RotateCase cases[] = {
      {"exactly the limit", kActivityRotateBytes, false},  // the limit itself stays
      {"one byte over", kActivityRotateBytes + 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto log = ActivityLog::in(dir.path());
    std::string old(c.size - 1, 'x');
    old.push_back('\n');
    write_file(dir / "activity.jsonl", old);
    write_file(dir / "activity.jsonl.1", "older generation\n");
    record_activity(log, activity::Unlinked{"computer"});
    const auto current = read_file(dir / "activity.jsonl");
    if (c.rotates) {
      EXPECT_EQ(std::filesystem::file_size(dir / "activity.jsonl.1"), c.size);  // replaced, not kept
      EXPECT_EQ(current.find('x'), std::string::npos);
      EXPECT_EQ(std::count(current.begin(), current.end(), '\n'), 1);
    } else {
      EXPECT_EQ(read_file(dir / "activity.jsonl.1"), "older generation\n");
      EXPECT_GT(current.size(), c.size);
      EXPECT_EQ(current.substr(0, c.size), old);
    }
  }
}

TEST(ActivityLog, LinesFromManyThreadsStayWhole) {
  TempDir dir;
  const auto log = ActivityLog::in(dir.path());
  constexpr int kThreads = 8;
  constexpr int kEach = 300;
  const std::string filler(2000, 'f');  // 2400 lines stay below the rotation size
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread writes through its own copy of the handle, as Services and ScreenControl do.
      const ActivityLog copy = log;
      for (int i = 0; i < kEach; ++i) {
        record_activity(copy, activity::Command{"ran", filler, std::nullopt, std::to_string(t),
                                                i, std::nullopt, std::nullopt});
      }
    });
  }
  for (auto& th : threads) th.join();

  std::istringstream lines(read_file(dir / "activity.jsonl"));
  std::set<std::pair<std::string, int>> seen;
  std::string last_at;
  for (std::string line; std::getline(lines, line);) {
    auto json = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(json.is_discarded()) << line.substr(0, 80);
    ASSERT_EQ(json["command"], filler);
    seen.emplace(json["by"], json["exitCode"]);
    const std::string at = json["at"];
    EXPECT_LE(last_at, at);  // times never go back
    last_at = at;
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(ActivityLog, FailuresAreDroppedAndLaterEventsStillLand) {
  TempDir dir;
  // The data folder is a file: the event is lost without a report.
  write_file(dir / "data", "not a folder");
  record_activity(ActivityLog::in(dir / "data"), activity::Unlinked{"computer"});
  EXPECT_EQ(read_file(dir / "data"), "not a folder");

  // The log is a folder: lost as well, and nothing is put inside it.
  std::filesystem::create_directories(dir / "d2" / "activity.jsonl");
  record_activity(ActivityLog::in(dir / "d2"), activity::Unlinked{"computer"});
  EXPECT_TRUE(std::filesystem::is_empty(dir / "d2" / "activity.jsonl"));

  // A line cut short by an earlier failure is closed, so the next line stays readable.
  std::filesystem::create_directories(dir / "d3");
  write_file(dir / "d3" / "activity.jsonl", R"({"at":"2026-01)");
  record_activity(ActivityLog::in(dir / "d3"), activity::Unlinked{"computer"});
  const auto text = read_file(dir / "d3" / "activity.jsonl");
  const auto second = text.substr(text.find('\n') + 1);
  EXPECT_EQ(text.substr(0, text.find('\n')), R"({"at":"2026-01)");
  EXPECT_FALSE(nlohmann::json::parse(second, nullptr, false).is_discarded()) << second;
}

}  // namespace
}  // namespace marn
