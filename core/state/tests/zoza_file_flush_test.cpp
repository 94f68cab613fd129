#include <sys/stat.h>

#include <atomic>
#include <cerrno>

#include <gtest/gtest.h>

#include "core/state/tests/temp_dir.hpp"
#include "core/state/zoza_file_io.hpp"

namespace marn {
namespace {

// Set by the test: this binary links the code's fsync to the wrapper below, which then fails
// for folders.
std::atomic<bool> g_fail_folder_flush{false};

}  // namespace
}  // namespace marn

extern "C" int __real_fsync(int fd);

extern "C" int __wrap_fsync(int fd) {
  struct stat st {};
  if (marn::g_fail_folder_flush && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EIO;
    return -1;
  }
  return __real_fsync(fd);
}

namespace marn {
namespace {

// Once zoza.json is renamed into place the save is done: reporting a failure would make the
// caller undo a grant that is already on disk, leaving memory and file apart.
TEST(SaveZozaFile, AFailedFolderFlushAfterTheRenameIsStillASave) {
  testing::TempDir dir;
  ZozaFile file;
  file.settings.folders.push_back(AllowedFolder{"/w/a", AskMode::once, {}, false});
  g_fail_folder_flush = true;
  auto saved = save_zoza_file(dir.path(), file);
  g_fail_folder_flush = false;
  ASSERT_TRUE(saved.ok()) << saved.error().full();
  auto loaded = load_zoza_file(dir.path());
  ASSERT_TRUE(loaded.ok()) << loaded.error().full();
  EXPECT_EQ(loaded->settings, file.settings);
}

}  // namespace
}  // namespace marn
