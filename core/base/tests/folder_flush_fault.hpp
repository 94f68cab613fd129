#pragma once

// A fault for tests of durable saves: while `g_fail_folder_flush` is set, fsync of a folder
// fails with EIO. The test binary must link with -Wl,--wrap=fsync, and exactly one of its
// sources includes this header (it defines the wrapper).

#include <sys/stat.h>

#include <atomic>
#include <cerrno>

namespace marn::testing {
inline std::atomic<bool> g_fail_folder_flush{false};
}  // namespace marn::testing

extern "C" int __real_fsync(int fd);

extern "C" int __wrap_fsync(int fd) {
  struct stat st {};
  if (marn::testing::g_fail_folder_flush && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EIO;
    return -1;
  }
  return __real_fsync(fd);
}
