#include "core/commands/folders.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/model/settings_store.hpp"
#include "testing/temp_dir.hpp"
#include "core/model/zoza_file_io.hpp"

namespace marn {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// A tree of real folders: Work (with a file, a link out to Other, a dangling link and a link
// loop), Docs and DOCS (two folders on Linux), Other with a file, and w/sub, w/subway, w/other.
class Tree {
 public:
  Tree() : root_(fs::canonical(dir_.path()).string()) {
    for (const char* d : {"Work", "Docs", "DOCS", "Other", "w/sub", "w/subway", "w/other", "Gone"}) {
      fs::create_directories(at(d));
    }
    write_file(at("Work/file.txt"), "x");
    write_file(at("Other/f"), "f");
    fs::create_directory_symlink(at("Other"), at("Work/link"));
    fs::create_symlink(at("nowhere"), at("Work/dangling"));
    fs::create_symlink(at("Work/loop"), at("Work/loop"));
    fs::create_directory_symlink(at("Work"), at("WorkLink"));
  }
  std::string at(std::string_view rel) const { return root_ + "/" + std::string(rel); }
  const std::string& root() const { return root_; }

 private:
  TempDir dir_;
  std::string root_;
};

AllowedFolder folder(std::string path, AskMode ask = AskMode::once) {
  AllowedFolder f;
  f.path = std::move(path);
  f.ask = ask;
  return f;
}

TEST(ResolvePath, ResolvesTheExistingPartAndKeepsTheMissingTail) {
  Tree t;
  struct Case {
    const char* name;
    std::string request;
    std::string base;
    std::string want;  // empty: see error
    std::string error;
  };
  const Case cases[] = {
      {"relative joins the base", "notes/a.txt", t.at("Work"), t.at("Work/notes/a.txt"), ""},
      {"a tilde is an ordinary name", "~/x", t.at("Work"), t.at("Work/~/x"), ""},
      {"missing folders stay as written", t.at("Work/new/sub/file.txt"), "", t.at("Work/new/sub/file.txt"), ""},
      {"dot dot inside what exists", t.at("Work/../Other/f"), "", t.at("Other/f"), ""},
      {"a link is followed to its target", t.at("Work/link/f"), "", t.at("Other/f"), ""},
      {"a dangling link at the end stays a name", t.at("Work/dangling"), "", t.at("Work/dangling"), ""},
      {"a link to a folder as the base", "file.txt", t.at("WorkLink"), t.at("Work/file.txt"), ""},
      {"the root", "/", "", "/", ""},
      {"repeated and trailing slashes", t.root() + "//Work///file.txt/", "", t.at("Work/file.txt"), ""},
      {"a dot as the request", ".", t.at("Work"), t.at("Work"), ""},
      // A missing folder must never let ".." climb out of an allowed folder.
      {"dot dot after a missing folder", t.at("Work/missing/../../secret"), "", "",
       t.at("Work/missing/../../secret") + ": no such place"},
      {"dot dot after a missing relative folder", "missing/../x", t.at("Work"), "", "missing/../x: no such place"},
      // The child can't be handed a path it can't open, nor one cut at a NUL.
      {"empty", "", t.at("Work"), "", "empty path"},
      {"a NUL byte", std::string("a\0b", 3), t.at("Work"), "", "empty path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = resolve_path(c.request, c.base);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().full();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().text, c.error);
    }
  }
}

TEST(PathWithin, ComparesWholeComponentsByteForByte) {
  struct Case {
    const char* name;
    const char* path;
    const char* folder;
    bool inside;
  };
  constexpr Case kCases[] = {
      {"the folder itself", "/w/a", "/w/a", true},
      {"a child", "/w/a/b.txt", "/w/a", true},
      {"trailing and doubled slashes", "/w//a/b/", "/w/a/", true},
      {"the root holds everything", "/etc/passwd", "/", true},
      {"shared name prefix", "/w/ab/c", "/w/a", false},  // a name prefix is not containment
      {"other letter case", "/w/A/c", "/w/a", false},    // a different folder on Linux
      {"other letter case of the folder", "/W/a/c", "/w/a", false},
      {"the parent", "/w", "/w/a", false},
      {"root is only in root", "/", "/w", false},
      {"relative against absolute", "w/a/b", "/w/a", false},
      {"invalid bytes compared as bytes", "/w/\xff/x", "/w/\xfe", false},  // both would read U+FFFD
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(path_within(c.path, c.folder), c.inside);
  }
}

TEST(ContainingFolder, TheDeepestAndThenTheLaterFolderWins) {
  Tree t;
  const std::vector<AllowedFolder> nested = {folder(t.at("w")), folder(t.at("w/sub"))};
  const std::vector<AllowedFolder> twice = {folder(t.at("Work")), folder(t.at("Docs")), folder(t.at("WorkLink"))};
  const std::vector<AllowedFolder> gone = {folder(t.at("Gone"))};
  const std::vector<AllowedFolder> docs = {folder(t.at("Docs"))};
  struct Case {
    const char* name;
    const std::vector<AllowedFolder>* folders;
    std::string path;
    std::optional<std::size_t> want;
  };
  fs::remove(t.at("Gone"));
  const Case cases[] = {
      {"inside the deeper folder", &nested, t.at("w/sub/file"), 1},
      {"beside it", &nested, t.at("w/other"), 0},
      {"a name that only starts like it", &nested, t.at("w/subway"), 0},
      {"the same folder listed twice, through a link", &twice, t.at("Work/x"), 2},
      {"a deleted folder holds nothing", &gone, t.at("Gone/x"), std::nullopt},
      // DOCS is a folder of its own next to Docs.
      {"other letter case", &docs, t.at("DOCS/x"), std::nullopt},
      {"outside every folder", &nested, t.at("Other/f"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(containing_folder(c.path, *c.folders), c.want);
  }
}

TEST(LocateInFolders, RelativeRequestsUseTheFirstFolderAndLinksDecide) {
  Tree t;
  const std::vector<AllowedFolder> folders = {folder(t.at("Work")), folder(t.at("Docs"))};
  struct Case {
    const char* name;
    std::string request;
    LocatedPath want;
  };
  const Case cases[] = {
      {"relative goes to the first folder", "notes/a.txt", {t.at("Work/notes/a.txt"), 0}},
      {"absolute in the second", t.at("Docs/x"), {t.at("Docs/x"), 1}},
      {"a link inside points outside", t.at("Work/link/f"), {t.at("Other/f"), std::nullopt}},
      {"climbing out by dot dot", "../Other/f", {t.at("Other/f"), std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = locate_in_folders(c.request, folders);
    ASSERT_TRUE(got) << got.error().full();
    EXPECT_EQ(*got, c.want);
  }

  auto none = locate_in_folders(t.at("Work/file.txt"), {});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->folder, std::nullopt);
  auto bad = locate_in_folders("", folders);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "empty path");
}

TEST(DisplayTexts, PathsAndFolderNamesForPeople) {
  struct Case {
    const char* name;
    std::string path;
    std::string display;
    std::string folder;
  };
  const Case cases[] = {
      {"plain", "/home/ada/Work", "/home/ada/Work", "Work"},
      {"trailing slash", "/home/ada/Work/", "/home/ada/Work/", "Work"},
      {"root has no name", "/", "/", "/"},
      {"invalid UTF-8", "/w/caf\xe9", "/w/caf\xef\xbf\xbd", "caf\xef\xbf\xbd"},
      {"verbatim UNC prefix", "\\\\?\\UNC\\server\\share", "\\\\server\\share", "\\\\?\\UNC\\server\\share"},
      {"verbatim prefix", "\\\\?\\C:\\x", "C:\\x", "\\\\?\\C:\\x"},
      {"a bare verbatim prefix", "\\\\?\\", "", "\\\\?\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(display_path(c.path), c.display);
    EXPECT_EQ(folder_name(c.path), c.folder);
  }
  EXPECT_EQ(delete_note(true, "/home/ada/Work"), "If you allow it, Yeb won't ask again before deleting in Work.");
  EXPECT_EQ(delete_note(false, "/home/ada/Work"), std::nullopt);
}

TEST(DeleteQuestion, FollowsTheAskModeAndTheRememberedYes) {
  struct Case {
    const char* name;
    AskMode ask;
    bool approved;
    bool asks;
  };
  constexpr Case kCases[] = {
      {"every asks even after a yes", AskMode::every, true, true},
      {"once asks first", AskMode::once, false, true},
      {"once remembers", AskMode::once, true, false},
      {"never", AskMode::never, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    AllowedFolder f = folder("/w", c.ask);
    f.deletes_approved = c.approved;
    EXPECT_EQ(delete_needs_question(f), c.asks);
  }
}

// A settings store over zoza.json in a temporary folder whose changes have no effects.
class PlainStore : public SettingsStore {
 public:
  explicit PlainStore(const TempDir& dir)
      : SettingsStore(Settings{}, std::make_shared<ZozaStore>(dir.path(), ZozaFile{})) {}

 protected:
  void apply_settings_effects(const Settings&) override {}
};

TEST(RememberDeleteApproval, MarksTheExactFolderAndSavesQuietly) {
  TempDir dir;
  PlainStore services(dir);
  (void)services.change_settings([](Settings& s) { s.folders = {folder("/w/a"), folder("/w/A"), folder("/w/a")}; });

  EXPECT_TRUE(remember_delete_approval(services, "/w/a"));

  const auto live = services.settings_snapshot().folders;
  EXPECT_TRUE(live[0].deletes_approved);
  EXPECT_FALSE(live[1].deletes_approved);  // another folder on Linux
  EXPECT_FALSE(live[2].deletes_approved);  // only the first match
  auto saved = load_zoza_file(dir.path());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->settings.folders, live);
  EXPECT_FALSE(fs::exists(dir / "activity.jsonl"));

  EXPECT_TRUE(remember_delete_approval(services, "/w/missing"));
  EXPECT_EQ(services.settings_snapshot().folders, live);
}

TEST(RememberDeleteApproval, AFailedSaveForgetsTheYesAndSaysWhy) {
  TempDir dir;
  PlainStore services(dir);
  (void)services.change_settings([](Settings& s) { s.folders = {folder("/w/a")}; });
  fs::create_directory(dir / "zoza.json.tmp");  // in the way of every save

  // Remembered only in memory, the yes would vanish at the next start; asking again is honest.
  auto saved = remember_delete_approval(services, "/w/a");
  EXPECT_FALSE(saved);
  EXPECT_FALSE(services.settings_snapshot().folders[0].deletes_approved);
}

}  // namespace
}  // namespace marn
