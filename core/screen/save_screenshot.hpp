#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/clock.hpp"

namespace marn {

// The screens folder's bounds: every save prunes it to these.
inline constexpr std::uint64_t kScreensMaxBytes = 209715200;  // 200 MiB
inline constexpr std::uint64_t kScreensMaxAgeSecs = 86400;    // 24 h

// Keeps a copy of a screenshot in `folder` (made 0700 when missing) as "{stamp}.{ext}", stamp
// the UTC time of `clock` as YYYYMMDD-HHMMSS-mmm, or "{stamp}-{n}.{ext}" from n = 2 when that exists. The
// file is new (never through a link or over another file) with mode 0600; a write that fails
// removes it. Then prunes the folder's regular files (links are never followed): those older than
// 24 hours, and oldest first while the folder holds more than 200 MiB. Gives the file name, or
// none when the folder or the file couldn't be made or written. Blocking: the blocking pool.
std::optional<std::string> save_screenshot(const std::filesystem::path& folder, std::string_view ext,
                                           std::span<const std::uint8_t> bytes, const WallClock& clock);

// "20261219-064413-123" for that many milliseconds since 1970.
std::string screenshot_stamp(std::uint64_t ms_since_epoch);

}  // namespace marn
