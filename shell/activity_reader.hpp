#pragma once

// The newest entries of activity.jsonl for the window, read without the log's lock.

#include <cstdint>
#include <filesystem>

#include <nlohmann/json.hpp>

namespace marn {

// At most `n` entries, newest first, each the object as the log holds it. A line being appended
// at this moment, a torn one or one that isn't UTF-8 is skipped, so one bad write can't blank
// the view; a log that can't be read gives none. The rotated activity.jsonl.1 is never read.
// Blocks on file I/O.
nlohmann::json read_activity(const std::filesystem::path& log_path, std::uint64_t n);

}  // namespace marn
