#pragma once

// Writing files so a crash leaves the old or the new one, and private folders. Core/base, used by
// the stores of core/model.

#include <filesystem>
#include <string_view>

#include <sys/types.h>

#include "core/base/error.hpp"

namespace marn {

// Creates `dir` and each missing parent with mode 0700 (less nothing: the folders hold command
// lines, URLs and screenshots). An existing folder is left as it is. "creating {dir}" on failure.
Result<void> create_private_dir(const std::filesystem::path& dir);

// Replaces dir/name with `bytes` so that a crash or a power loss at any moment leaves either the
// old file or the whole new one: the bytes go to dir/temp_name (created or cut to length 0 with
// `mode`, never through a symbolic link), are flushed to the disk, and the file is renamed over
// dir/name, after which the folder itself is flushed. `dir` is created first when missing. A
// failure before the rename leaves dir/name untouched; temp_name may stay behind. Once the
// rename is done the save is done: a failed flush of the folder alone is not a failure.
Result<void> replace_file_durably(const std::filesystem::path& dir, std::string_view name,
                                  std::string_view temp_name, std::string_view bytes,
                                  mode_t mode = 0600);

}  // namespace marn
