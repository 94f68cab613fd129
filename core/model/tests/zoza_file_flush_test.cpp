#include <gtest/gtest.h>

#include "core/base/tests/folder_flush_fault.hpp"
#include "testing/temp_dir.hpp"
#include "core/model/zoza_file_io.hpp"

namespace marn {
namespace {

// Once zoza.json is renamed into place the save is done: reporting a failure would make the
// caller undo a grant that is already on disk, leaving memory and file apart.
TEST(SaveZozaFile, AFailedFolderFlushAfterTheRenameIsStillASave) {
  testing::TempDir dir;
  ZozaFile file;
  file.settings.folders.push_back(AllowedFolder{"/w/a", AskMode::once, {}, false});
  testing::g_fail_folder_flush = true;
  auto saved = save_zoza_file(dir.path(), file);
  testing::g_fail_folder_flush = false;
  ASSERT_TRUE(saved.ok()) << saved.error().full();
  auto loaded = load_zoza_file(dir.path());
  ASSERT_TRUE(loaded.ok()) << loaded.error().full();
  EXPECT_EQ(loaded->settings, file.settings);
}

}  // namespace
}  // namespace marn
