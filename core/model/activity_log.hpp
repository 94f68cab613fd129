#pragma once

// The activity events and activity.jsonl that records them. Core/model; one log per data folder.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "core/base/clock.hpp"

namespace marn {

// The 14 kinds of activity.jsonl's lines. Fields are written in the order declared here; an
// optional field is left out when absent, except those marked "null when absent".
namespace activity {

struct Proxy {
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> ip;  // null when absent
  std::uint64_t bytes_up = 0;
  std::uint64_t bytes_down = 0;
  std::uint64_t ms = 0;
};
struct Refused {
  std::string host;
  std::uint16_t port = 0;
  std::string reason;
};
struct Browser {
  std::string action;
  std::optional<std::string> url;
  std::optional<std::string> detail;
};
struct Command {
  std::string action;
  std::string command;
  std::optional<std::string> cwd;
  std::string by;
  std::optional<std::int32_t> exit_code;
  std::optional<std::uint64_t> ms;
  std::optional<std::string> detail;
};
struct File {
  std::string action;
  std::string path;
  std::string by;
  std::optional<std::uint64_t> bytes;  // null when absent
  std::optional<std::string> detail;
};
struct Approval {
  std::string what;
  std::string by;
  bool allowed = false;
  std::optional<std::string> detail;
};
struct Screen {
  std::string action;
  std::string by;
  std::optional<std::string> detail;
  std::optional<std::string> image;
};
struct Folder {
  std::string action;
  std::string path;
  std::string ask;
};
struct Paired {
  std::string box_name;
};
struct Connected {
  std::string box_name;
};
struct Disconnected {
  std::string reason;
};
struct TierChanged {
  std::string tier;  // "homeInternet", "browser", "commands" or "screen"
  bool on = false;
};
struct Paused {
  std::optional<std::uint64_t> until_ms;  // null when absent (resumed)
};
struct Unlinked {
  std::string by;
};

}  // namespace activity

// One line of the activity log.
using ActivityEvent =
    std::variant<activity::Proxy, activity::Refused, activity::Browser, activity::Command,
                 activity::File, activity::Approval, activity::Screen, activity::Folder,
                 activity::Paired, activity::Connected, activity::Disconnected,
                 activity::TierChanged, activity::Paused, activity::Unlinked>;

// The handle of activity.jsonl: a cheap copy; every copy shares one mutex, which serialises the
// rotation check, the rotation and the append of each event, across every thread.
struct ActivityLog {
  std::filesystem::path path;  // {data folder}/activity.jsonl
  std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
  // What stamps each line; outlives every copy of the handle.
  const WallClock* clock = &system_wall_clock();

  // The log in `data_dir`, with a new mutex, stamped by `clock`.
  static ActivityLog in(const std::filesystem::path& data_dir, const WallClock& clock = system_wall_clock());
};

// Above this many bytes the log is renamed to activity.jsonl.1 before the next append.
constexpr std::uint64_t kActivityRotateBytes = 10 * 1024 * 1024;

// Appends one line for `event`, stamped with the log's clock under the log's mutex, so that the
// times in the file never go back unless the clock does. Best effort: a failure loses the event
// and is never reported, so the work being logged goes on. Any thread; blocks on file I/O.
void record_activity(const ActivityLog& log, ActivityEvent event);

// "2026-01-31T09:05:07.042Z": UTC, milliseconds cut (not rounded), always 24 characters.
std::string activity_time_text(std::uint64_t ms_since_epoch);

// The line for `event` at `at_ms`, without its line feed: a compact object of "at", "kind" and
// the kind's fields.
std::string activity_line(const ActivityEvent& event, std::uint64_t at_ms);

}  // namespace marn
