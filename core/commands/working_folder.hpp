#pragma once

// The folder a command runs in: the request's cwd resolved like any request path (relative to
// the first allowed folder), and then tested: it must be an existing folder inside an allowed
// folder.

#include <cstddef>
#include <optional>
#include <string>

#include "core/base/error.hpp"
#include "core/commands/folders.hpp"
#include "core/model/zoza_file.hpp"

namespace marn {

// The working folder and the index of the allowed folder that holds it (`folder` is always set
// on success). A cwd that is absent or empty means the first allowed folder itself; with no
// allowed folder that fails with the system's error for an empty path.
Result<LocatedPath> resolve_working_folder(const std::optional<std::string>& cwd, const Settings& settings);

// The tests after resolution, in this order: a resolution error unchanged; "{} isn't a folder"
// (the display form of the path) unless it is an existing folder after following links;
// "commands only run inside the folders you allowed in Vantrel Marn" unless an allowed folder
// holds it.
Result<LocatedPath> check_cwd(Result<std::string> resolved, const std::vector<AllowedFolder>& folders);

}  // namespace marn
