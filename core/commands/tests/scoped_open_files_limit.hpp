#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <stdexcept>

namespace marn::testing {

// Lowers this process's soft limit of open files for the scope, as a machine with a small
// default has it; the old limit comes back at the end.
class ScopedOpenFilesLimit {
 public:
  explicit ScopedOpenFilesLimit(rlim_t soft) {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) throw std::runtime_error("getrlimit failed");
    struct rlimit low = saved_;
    low.rlim_cur = std::min(soft, saved_.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) throw std::runtime_error("setrlimit failed");
  }
  ScopedOpenFilesLimit(const ScopedOpenFilesLimit&) = delete;
  ScopedOpenFilesLimit& operator=(const ScopedOpenFilesLimit&) = delete;
  ~ScopedOpenFilesLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  struct rlimit saved_ {};
};

}  // namespace marn::testing
