#include "core/commands/working_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/temp_dir.hpp"

namespace marn {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

TEST(WorkingFolder, ResolvesAgainstTheFirstFolderAndMustBeAnAllowedFolder) {
  TempDir dir;
  const std::string root = fs::canonical(dir.path()).string();
  fs::create_directories(root + "/Work/sub/dir");
  fs::create_directories(root + "/Docs");
  fs::create_directories(root + "/Outside");
  write_file(root + "/Work/notes.txt", "x");
  fs::create_directory_symlink(root + "/Outside", root + "/Work/out");

  Settings settings;
  settings.folders.resize(2);
  settings.folders[0].path = root + "/Work";
  settings.folders[1].path = root + "/Docs";

  struct Case {
    const char* name;
    std::optional<std::string> cwd;
    std::string path;  // empty: see error
    std::size_t folder = 0;
    std::string error;
  };
  const Case cases[] = {
      {"no cwd is the first folder", std::nullopt, root + "/Work", 0, ""},
      {"an empty cwd too", std::string(), root + "/Work", 0, ""},
      {"relative below the first folder", "sub/dir", root + "/Work/sub/dir", 0, ""},
      {"absolute in the second folder", root + "/Docs", root + "/Docs", 1, ""},
      // The folder test comes before the containment test.
      {"a file", root + "/Work/notes.txt", "", 0, root + "/Work/notes.txt isn't a folder"},
      {"a missing folder", "sub/new", "", 0, root + "/Work/sub/new isn't a folder"},
      {"an existing folder outside", root + "/Outside", "", 0,
       "commands only run inside the folders you allowed in Vantrel Marn"},
      // A link inside an allowed folder can't carry a command out of it.
      {"a link out of the folder", "out", "", 0, "commands only run inside the folders you allowed in Vantrel Marn"},
      {"climbing out", "../Outside", "", 0, "commands only run inside the folders you allowed in Vantrel Marn"},
      {"a resolution error is kept", "x/../../y", "", 0, "x/../../y: no such place"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = resolve_working_folder(c.cwd, settings);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().full();
      EXPECT_EQ(got->path, c.path);
      EXPECT_EQ(got->folder, c.folder);
    } else {
      ASSERT_FALSE(got) << got->path;
      EXPECT_EQ(got.error().text, c.error);
    }
  }
}

TEST(WorkingFolder, WithoutAllowedFoldersFailsWithTheSystemsText) {
  auto got = resolve_working_folder(std::nullopt, Settings{});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "no such file or directory");

  TempDir dir;
  auto outside = resolve_working_folder(dir.path().string(), Settings{});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().text, "commands only run inside the folders you allowed in Vantrel Marn");
}

}  // namespace
}  // namespace marn
