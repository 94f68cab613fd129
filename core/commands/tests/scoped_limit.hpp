#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <stdexcept>

namespace marn::testing {

// Lowers one of this process's soft limits for the scope (open files, as a machine with a small
// default has them; the size a file may grow to, as a full disk stops it); the old limit comes
// back at the end.
class ScopedLimit {
 public:
  ScopedLimit(int resource, rlim_t soft) : resource_(resource) {
    if (::getrlimit(resource_, &saved_) != 0) throw std::runtime_error("getrlimit failed");
    struct rlimit low = saved_;
    low.rlim_cur = std::min(soft, saved_.rlim_max);
    if (::setrlimit(resource_, &low) != 0) throw std::runtime_error("setrlimit failed");
  }
  ScopedLimit(const ScopedLimit&) = delete;
  ScopedLimit& operator=(const ScopedLimit&) = delete;
  ~ScopedLimit() { ::setrlimit(resource_, &saved_); }

 private:
  int resource_;
  struct rlimit saved_ {};
};

}  // namespace marn::testing
