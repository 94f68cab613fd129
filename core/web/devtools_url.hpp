#pragma once

// Whether Yeb's browser runs, and where its DevTools endpoint is: the profile's
// DevToolsActivePort file, checked against the browser's own answer, so a file left behind by a
// browser that has gone (its port now free, or another program's, or another browser's) gives
// none. Nothing is cached: every call reads the file and asks again.
//
//   auto url = co_await devtools_url(blocking, profile_dir, limits.devtools_request);   // "ws://127.0.0.1:41234/devtools/browser/…"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/async/task.hpp"

namespace marn {

class BlockingPool;

// The port and path a DevToolsActivePort text names: line 1 trimmed a decimal port of 16 bits
// (a leading "+" allowed), line 2 trimmed a path beginning "/devtools/browser/".
struct DevToolsPort {
  std::uint16_t port = 0;
  std::string path;
};
std::optional<DevToolsPort> parse_devtools_port(std::string_view text);

// Blocks: reads the file, then GETs http://127.0.0.1:{port}/json/version within `request_limit`
// (the DevTools request limit) for the whole exchange, through no proxy whatever the environment
// says. The URL is built from the file once the answer's webSocketDebuggerUrl ends with its path.
std::optional<std::string> devtools_url_blocking(const std::filesystem::path& profile_dir,
                                                  std::chrono::milliseconds request_limit);

// The same on the blocking pool, from a task.
// `profile_dir` is borrowed until the first suspension: await at once.
Task<std::optional<std::string>> devtools_url(BlockingPool& blocking, const std::filesystem::path& profile_dir,
                                              std::chrono::milliseconds request_limit);

}  // namespace marn
