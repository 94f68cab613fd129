#pragma once

// Where the app data folder is (XDG rules). Owned by core/app; the shell and tools call it once.

#include <filesystem>
#include <string_view>

#include "core/base/error.hpp"

namespace marn {

// The app data folder: $XDG_DATA_HOME/{identifier} when XDG_DATA_HOME is an absolute path, else
// $HOME/.local/share/{identifier}. Only finds the path; the first save creates it (mode 0700).
// Fails when neither variable gives an absolute path.
Result<std::filesystem::path> resolve_app_data_dir(std::string_view identifier);

}  // namespace marn
