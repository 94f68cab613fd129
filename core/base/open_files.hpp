#pragma once

#include <sys/resource.h>

#include "core/base/error.hpp"

namespace marn {

// Raises this process's soft limit of open files to its hard limit, at start-up before any
// thread opens files: the default soft limit (often 1024) is far below what the app's streams,
// children and deep deletes may need at once. The new soft limit, or the failure.
Result<rlim_t> raise_open_files_limit();

}  // namespace marn
