#include "core/base/open_files.hpp"

#include <cerrno>

namespace marn {

Result<rlim_t> raise_open_files_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return errno_error("reading the open-files limit", errno);
  if (limit.rlim_cur == limit.rlim_max) return limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return errno_error("raising the open-files limit", errno);
  return limit.rlim_cur;
}

}  // namespace marn
