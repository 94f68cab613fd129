#include "core/model/zoza_file_io.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <random>

#include <sys/wait.h>
#include <unistd.h>

#include "testing/eventually.hpp"
#include "testing/temp_dir.hpp"

namespace marn {
namespace {

using testing::mode_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr const char* kDefaultFile = R"({
  "pairing": null,
  "settings": {
    "tiers": {
      "homeInternet": true,
      "browser": false,
      "commands": false,
      "screen": false
    },
    "pausedUntil": null,
    "allowedPorts": [
      80,
      443,
      8080,
      8443
    ],
    "folders": [],
    "screenAsk": true
  }
})";

ZozaFile full_file() {
  ZozaFile z;
  z.pairing = Pairing{"dev-1", "Ada's box", "wss://box.example/zoza", "https://cp.example", 1767225600000, std::nullopt};
  z.settings.tiers = Tiers{false, true, true, true};
  z.settings.paused_until = 1767229200000;
  z.settings.allowed_ports = {};
  z.settings.folders = {
      AllowedFolder{"/w/plain", AskMode::once, {}, false},
      AllowedFolder{"/w/remembered", AskMode::every, {"git", "make"}, true},
  };
  z.settings.screen_ask = false;
  z.settings.screen_auto_hand_back_secs = 30;
  z.control_plane = "https://cp.example";
  z.screen_grants_version = "0.4.1";
  return z;
}

TEST(ZozaFile, WritesTheDefaultFileByteForByte) {
  auto text = render_zoza_file(ZozaFile{});
  ASSERT_TRUE(text) << text.error().full();
  EXPECT_EQ(*text, kDefaultFile);

  TempDir dir;
  ASSERT_TRUE(save_zoza_file(dir.path(), ZozaFile{}));
  EXPECT_EQ(read_file(dir / "zoza.json"), kDefaultFile);
}

TEST(ZozaFile, WritesEveryFieldInOrderAndLeavesOutDefaults) {
  auto text = render_zoza_file(full_file());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({
  "pairing": {
    "deviceId": "dev-1",
    "boxName": "Ada's box",
    "endpoint": "wss://box.example/zoza",
    "apiBase": "https://cp.example",
    "pairedAtMs": 1767225600000,
    "deviceName": null
  },
  "settings": {
    "tiers": {
      "homeInternet": false,
      "browser": true,
      "commands": true,
      "screen": true
    },
    "pausedUntil": 1767229200000,
    "allowedPorts": [],
    "folders": [
      {
        "path": "/w/plain",
        "ask": "once"
      },
      {
        "path": "/w/remembered",
        "ask": "every",
        "approvedPrograms": [
          "git",
          "make"
        ],
        "deletesApproved": true
      }
    ],
    "screenAsk": false,
    "screenAutoHandBackSecs": 30
  },
  "controlPlane": "https://cp.example",
  "screenGrantsVersion": "0.4.1"
})");
}

TEST(ZozaFile, EscapesTextsAsJsonAndKeepsNonAscii) {
  ZozaFile z;
  z.control_plane = std::string("q\" b\\ \b\f\n\r\t \x01\x1f é/\x7f");
  auto text = render_zoza_file(z);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("controlPlane": "q\" b\\ \b\f\n\r\t \u0001\u001f é/)" "\x7f\""), std::string::npos)
      << *text;

  // A text JSON can't hold is refused rather than written changed.
  z.control_plane = std::string("bad \xff byte");
  EXPECT_FALSE(render_zoza_file(z));
}

TEST(ZozaFile, ReadsBackWhatItWrites) {
  TempDir dir;
  for (const ZozaFile& z : {ZozaFile{}, full_file()}) {
    ASSERT_TRUE(save_zoza_file(dir.path(), z));
    auto back = load_zoza_file(dir.path());
    ASSERT_TRUE(back) << back.error().full();
    EXPECT_EQ(*back, z);
  }
}

TEST(ZozaFile, MissingFileGivesDefaultsAndCreatesNothing) {
  TempDir dir;
  auto got = load_zoza_file(dir / "not-yet");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, ZozaFile{});
  EXPECT_FALSE(got->pairing);
  EXPECT_EQ(got->settings.tiers, (Tiers{true, false, false, false}));
  EXPECT_EQ(got->settings.allowed_ports, (std::vector<std::uint16_t>{80, 443, 8080, 8443}));
  EXPECT_TRUE(got->settings.screen_ask);
  EXPECT_FALSE(std::filesystem::exists(dir / "not-yet"));
}

struct AcceptCase {
  const char* name;
  const char* text;
  ZozaFile expected;
};

ZozaFile with_settings(Settings s) {
  ZozaFile z;
  z.settings = std::move(s);
  return z;
}

TEST(ZozaFile, ReadsMissingKeysAsDefaults) {
  Settings screen_ask_off;
  screen_ask_off.screen_ask = false;
  Settings no_ports;
  no_ports.allowed_ports = {};
  Settings folder_once;
  folder_once.folders = {AllowedFolder{"/w/a", AskMode::once, {}, false}};
  Settings zero_hand_back;
  zero_hand_back.screen_auto_hand_back_secs = 0;
  ZozaFile unnamed_device;
  unnamed_device.pairing = Pairing{"d", "b", "wss://e", "https://a", 5, std::nullopt};

  const AcceptCase cases[] = {
      {"empty object", "{}", ZozaFile{}},
      {"empty settings", R"({"settings": {}})", ZozaFile{}},
      {"one setting", R"({"settings": {"screenAsk": false}})", with_settings(screen_ask_off)},
      {"null pairing", R"({"pairing": null})", ZozaFile{}},
      {"pairing without device name",
       R"({"pairing": {"deviceId": "d", "boxName": "b", "endpoint": "wss://e", "apiBase": "https://a", "pairedAtMs": 5}})",
       unnamed_device},
      {"folder without ask", R"({"settings": {"folders": [{"path": "/w/a"}]}})", with_settings(folder_once)},
      {"empty port list", R"({"settings": {"allowedPorts": []}})", with_settings(no_ports)},
      {"null optional fields",
       R"({"controlPlane": null, "screenGrantsVersion": null, "settings": {"pausedUntil": null, "screenAutoHandBackSecs": null}})",
       ZozaFile{}},
      {"hand-back of zero", R"({"settings": {"screenAutoHandBackSecs": 0}})", with_settings(zero_hand_back)},
      {"unknown keys at every level",
       R"({"extra": [1, {"x": null}], "extra": 2, "settings": {"folders": [{"path": "/w/a", "color": "red"}],
           "tiers": {"homeInternet": true, "browser": false, "commands": false, "screen": false, "future": true},
           "later": {}}})",
       with_settings(folder_once)},
      {"white space around", " \n\t{}\r\n ", ZozaFile{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_zoza_file(c.text);
    ASSERT_TRUE(got) << got.error().full();
    EXPECT_EQ(*got, c.expected);
  }
}

TEST(ZozaFile, UnknownKeysAreGoneAfterTheNextSave) {
  TempDir dir;
  write_file(dir / "zoza.json", R"({"settings": {"folders": [{"path": "/w/a", "color": "red"}]}, "old": 1})");
  auto got = load_zoza_file(dir.path());
  ASSERT_TRUE(got);
  ASSERT_TRUE(save_zoza_file(dir.path(), *got));
  const std::string text = read_file(dir / "zoza.json");
  EXPECT_EQ(text.find("color"), std::string::npos);
  EXPECT_EQ(text.find("\"old\""), std::string::npos);
  EXPECT_NE(text.find(R"("path": "/w/a")"), std::string::npos);
}

struct RejectCase {
  const char* name;
  const char* text;
  const char* error;  // part of the reader's message
};

// Every one of these must fail to load, and the file must stay as it was.
const RejectCase kRejectCases[] = {
    {"empty file", "", ""},                                  // no value at all
    {"only white space", "  \n\t ", ""},                     // no value at all
    {"null", "null", "expected an object"},                  // the file holds an object
    {"a list", "[]", "expected an object"},
    {"cut short", R"({"settings": {"tiers": {"homeInternet": tr)", ""},
    {"text after the object", R"({} x)", ""},                // only white space may follow
    {"a second object", R"({}{})", ""},
    {"duplicate folders", R"({"settings": {"folders": [], "folders": []}})", "duplicate field `folders`"},
    {"duplicate pairing", R"({"pairing": null, "pairing": null})", "duplicate field `pairing`"},
    {"port above 65535", R"({"settings": {"allowedPorts": [80, 65536]}})", "65536"},
    {"negative port", R"({"settings": {"allowedPorts": [-1]}})", "-1"},
    {"fractional port", R"({"settings": {"allowedPorts": [80.0]}})", "80"},
    {"negative pause", R"({"settings": {"pausedUntil": -1}})", "-1"},
    {"hand-back beyond u32", R"({"settings": {"screenAutoHandBackSecs": 4294967296}})", "4294967296"},
    {"tiers missing browser", R"({"settings": {"tiers": {"homeInternet": true}}})", "missing field `browser`"},
    {"tiers missing screen",
     R"({"settings": {"tiers": {"homeInternet": true, "browser": false, "commands": false}}})",
     "missing field `screen`"},
    {"pairing without pairedAtMs",
     R"({"pairing": {"deviceId": "d", "boxName": "b", "endpoint": "wss://e", "apiBase": "https://a"}})",
     "missing field `pairedAtMs`"},
    {"pairing without anything", R"({"pairing": {}})", "missing field `deviceId`"},  // first in order
    {"folder without path", R"({"settings": {"folders": [{"ask": "once"}]}})", "missing field `path`"},
    {"unknown ask mode", R"({"settings": {"folders": [{"path": "/w", "ask": "sometimes"}]}})",
     "unknown variant `sometimes`, expected one of `every`, `once`, `never`"},
    {"ask mode in capitals", R"({"settings": {"folders": [{"path": "/w", "ask": "Once"}]}})",
     "unknown variant `Once`"},
    {"null settings", R"({"settings": null})", "null"},     // settings can't be none
    {"null tiers", R"({"settings": {"tiers": null}})", "null"},
    {"null folders", R"({"settings": {"folders": null}})", "null"},
    {"null ports", R"({"settings": {"allowedPorts": null}})", "null"},
    {"text for a boolean", R"({"settings": {"screenAsk": "yes"}})", "yes"},
    {"number for a path", R"({"settings": {"folders": [{"path": 7}]}})", "7"},
};

TEST(ZozaFile, RefusesBadContentAndLeavesTheFileAsItWas) {
  for (const auto& c : kRejectCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "zoza.json", c.text);
    auto got = load_zoza_file(dir.path());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, "parsing " + (dir / "zoza.json").string());
    ASSERT_NE(got.error().cause, nullptr);
    EXPECT_NE(got.error().full().find(c.error), std::string::npos) << got.error().full();
    EXPECT_EQ(read_file(dir / "zoza.json"), c.text);
  }
}

TEST(ZozaFile, ReadFailureIsNotParsing) {
  TempDir dir;
  std::filesystem::create_directory(dir / "zoza.json");  // a folder where the file should be
  auto got = load_zoza_file(dir.path());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "reading " + (dir / "zoza.json").string());
  EXPECT_NE(got.error().cause, nullptr);
}

TEST(ZozaFile, CreatesPrivateFilesAndFolders) {
  TempDir dir;
  const auto data = dir / "share" / "app";
  ::umask(022);
  ASSERT_TRUE(save_zoza_file(data, ZozaFile{}));
  EXPECT_EQ(mode_of(data / "zoza.json"), 0600u);
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(dir / "share"), 0700u);
  EXPECT_FALSE(std::filesystem::exists(data / "zoza.json.tmp"));

  // A temporary file left behind with looser bits does not pass them on.
  write_file(data / "zoza.json.tmp", "junk");
  std::filesystem::permissions(data / "zoza.json.tmp", std::filesystem::perms(0644));
  ASSERT_TRUE(save_zoza_file(data, full_file()));
  EXPECT_EQ(mode_of(data / "zoza.json"), 0600u);
  EXPECT_EQ(*load_zoza_file(data), full_file());
}

struct SaveFailCase {
  const char* name;
  void (*arrange)(const std::filesystem::path& data);
};

// Tests run as root, so each failure is made with something in the way, not with permissions.
const SaveFailCase kSaveFailCases[] = {
    {"temporary file is a folder",
     [](const std::filesystem::path& data) { std::filesystem::create_directory(data / "zoza.json.tmp"); }},
    {"temporary file is a link elsewhere",  // never written through
     [](const std::filesystem::path& data) {
       write_file(data.parent_path() / "elsewhere", "keep me");
       std::filesystem::create_symlink(data.parent_path() / "elsewhere", data / "zoza.json.tmp");
     }},
    {"zoza.json is a folder",
     [](const std::filesystem::path& data) {
       std::filesystem::remove(data / "zoza.json");
       std::filesystem::create_directory(data / "zoza.json");
       write_file(data / "zoza.json" / "inside", "x");
     }},
};

TEST(ZozaFile, FailedSaveLeavesTheOldBytes) {
  for (const auto& c : kSaveFailCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto data = dir / "data";
    ASSERT_TRUE(save_zoza_file(data, ZozaFile{}));
    c.arrange(data);
    const bool had_file = std::filesystem::is_regular_file(data / "zoza.json");
    EXPECT_FALSE(save_zoza_file(data, full_file()));
    if (had_file) {
      EXPECT_EQ(read_file(data / "zoza.json"), kDefaultFile);
    }
    if (std::filesystem::exists(dir / "elsewhere")) {
      EXPECT_EQ(read_file(dir / "elsewhere"), "keep me");
    }
  }
}

TEST(ZozaFile, SaveFailsWhenTheDataFolderIsAFile) {
  TempDir dir;
  write_file(dir / "data", "a file");
  auto saved = save_zoza_file(dir / "data", ZozaFile{});
  ASSERT_FALSE(saved);
  EXPECT_EQ(read_file(dir / "data"), "a file");
  EXPECT_FALSE(load_zoza_file(dir / "data"));  // and reading says so instead of giving defaults
}

// A save cut off at any moment by the death of the process leaves a file that reads as the old
// settings or the new ones, never a mix, an empty file or nothing.
TEST(ZozaFile, KillDuringSaveLeavesOldOrNewFile) {
  TempDir dir;
  ZozaFile a;
  ZozaFile b = full_file();
  // Long enough that a write takes more than one step.
  for (int i = 0; i < 200; ++i) b.settings.folders.push_back(AllowedFolder{"/w/folder-" + std::to_string(i), AskMode::once, {}, false});
  ASSERT_TRUE(save_zoza_file(dir.path(), a));

  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delay_us(0, 20000);
  for (int round = 0; round < 60; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (std::uint64_t i = 0;; ++i) {
        if (!save_zoza_file(dir.path(), i % 2 == 0 ? b : a)) ::_exit(3);
      }
    }
    // Killed from outside while it saves, as the end of a process comes: at any moment.
    testing::Later killer(std::chrono::microseconds(delay_us(rng)), [child] { ::kill(child, SIGKILL); });
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child failed on its own";
    auto got = load_zoza_file(dir.path());
    ASSERT_TRUE(got) << "round " << round << ": " << got.error().full();
    ASSERT_TRUE(*got == a || *got == b) << "round " << round;
  }
}

}  // namespace
}  // namespace marn
