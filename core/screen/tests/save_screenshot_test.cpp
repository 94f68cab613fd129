#include "core/screen/save_screenshot.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <set>

#include "core/base/clock.hpp"
#include "testing/settable_clock.hpp"
#include "testing/temp_dir.hpp"

namespace marn {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

constexpr std::uint64_t kFixedMs = 1797662653123;  // 2026-12-19 06:44:13.123

const std::vector<std::uint8_t> kBytes(100, 7);

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A sparse file of `size` bytes, modified `age` ago (negative: in the future).
void make_file(const fs::path& p, std::uint64_t size, std::chrono::seconds age) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
  const auto when = std::chrono::system_clock::now() - age;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(SaveScreenshot, NamesByTheTimeAndNeverReusesAName) {
  const testing::SettableClock clock(kFixedMs);
  TempDir dir;
  const fs::path screens = dir / "data" / "screens";
  EXPECT_EQ(screenshot_stamp(clock.now_ms()), "20261219-064413-123");
  EXPECT_EQ(save_screenshot(screens, "png", kBytes, clock), "20261219-064413-123.png");
  EXPECT_EQ(save_screenshot(screens, "png", kBytes, clock), "20261219-064413-123-2.png");  // the same millisecond
  EXPECT_EQ(save_screenshot(screens, "jpg", kBytes, clock), "20261219-064413-123.jpg");
  EXPECT_EQ(mode_of(screens / "20261219-064413-123.png"), 0600u);
  EXPECT_EQ(mode_of(screens), 0700u);
  EXPECT_EQ(mode_of(dir / "data"), 0700u);
  EXPECT_EQ(fs::file_size(screens / "20261219-064413-123-2.png"), kBytes.size());
}

TEST(SaveScreenshot, APlantedLinkIsNeverFollowed) {
  const testing::SettableClock clock(kFixedMs);
  TempDir dir;
  const fs::path screens = dir / "screens";
  fs::create_directory(screens);
  make_file(dir / "victim", 5, std::chrono::seconds(0));
  fs::create_symlink(dir / "victim", screens / "20261219-064413-123.png");
  // A dangling link to a file that doesn't exist yet must not create it either.
  fs::create_symlink(dir / "created", screens / "20261219-064413-123-2.png");
  EXPECT_EQ(save_screenshot(screens, "png", kBytes, clock), "20261219-064413-123-3.png");
  EXPECT_EQ(fs::file_size(dir / "victim"), 5u);
  EXPECT_FALSE(fs::exists(dir / "created"));
  EXPECT_TRUE(fs::is_symlink(screens / "20261219-064413-123.png"));  // pruning leaves links alone
}

TEST(SaveScreenshot, PrunesTo200MiBOldestFirst) {
  TempDir dir;
  const fs::path screens = dir / "screens";
  fs::create_directory(screens);
  constexpr std::uint64_t kMiB = 1 << 20;
  for (int i = 0; i < 25; ++i) {
    make_file(screens / ("old-" + std::to_string(100 + i)), 10 * kMiB, std::chrono::seconds(1000 - i * 10));
  }
  const auto saved = save_screenshot(screens, "png", kBytes, system_wall_clock());
  ASSERT_TRUE(saved);
  // 250 MiB and the new file: the six oldest go (five would leave 200 MiB and 100 bytes).
  std::set<std::string> want{*saved};
  for (int i = 6; i < 25; ++i) want.insert("old-" + std::to_string(100 + i));
  EXPECT_EQ(names_in(screens), want);
}

TEST(SaveScreenshot, FilesOlderThanADayGoWhateverTheirSize) {
  TempDir dir;
  const fs::path screens = dir / "screens";
  fs::create_directory(screens);
  make_file(screens / "a-day-and-an-hour", 10, std::chrono::hours(25));
  make_file(screens / "23-hours", 10, std::chrono::hours(23));
  make_file(screens / "from-the-future", 10, -std::chrono::hours(48));  // age 0
  make_file(dir / "old-outside", 10, std::chrono::hours(48));
  fs::create_symlink(dir / "old-outside", screens / "link-to-old");
  fs::create_directory(screens / "a-folder");
  const auto saved = save_screenshot(screens, "png", kBytes, system_wall_clock());
  ASSERT_TRUE(saved);
  EXPECT_EQ(names_in(screens), (std::set<std::string>{*saved, "23-hours", "from-the-future", "link-to-old", "a-folder"}));
  EXPECT_TRUE(fs::exists(dir / "old-outside"));
}

TEST(SaveScreenshot, AFolderThatCantBeMadeSavesNothing) {
  TempDir dir;
  make_file(dir / "file", 1, std::chrono::seconds(0));
  // A file where a folder should be.
  EXPECT_FALSE(save_screenshot(dir / "file" / "screens", "png", kBytes, system_wall_clock()));
}

}  // namespace
}  // namespace marn
