#include "core/model/activity_log.hpp"

#include <cerrno>
#include <cstdio>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/base/clock.hpp"
#include "core/base/json_write.hpp"
#include "core/base/durable_file.hpp"

namespace marn {
namespace {

using Ordered = nlohmann::ordered_json;

template <class T>
void put_if(Ordered& o, const char* key, const std::optional<T>& v) {
  if (v) o[key] = *v;
}
template <class T>
void put_or_null(Ordered& o, const char* key, const std::optional<T>& v) {
  o[key] = v ? Ordered(*v) : Ordered(nullptr);
}

struct Fields {
  Ordered& o;

  const char* operator()(const activity::Proxy& e) {
    o["host"] = e.host;
    o["port"] = e.port;
    put_or_null(o, "ip", e.ip);
    o["bytesUp"] = e.bytes_up;
    o["bytesDown"] = e.bytes_down;
    o["ms"] = e.ms;
    return "proxy";
  }
  const char* operator()(const activity::Refused& e) {
    o["host"] = e.host;
    o["port"] = e.port;
    o["reason"] = e.reason;
    return "refused";
  }
  const char* operator()(const activity::Browser& e) {
    o["action"] = e.action;
    put_if(o, "url", e.url);
    put_if(o, "detail", e.detail);
    return "browser";
  }
  const char* operator()(const activity::Command& e) {
    o["action"] = e.action;
    o["command"] = e.command;
    put_if(o, "cwd", e.cwd);
    o["by"] = e.by;
    put_if(o, "exitCode", e.exit_code);
    put_if(o, "ms", e.ms);
    put_if(o, "detail", e.detail);
    return "command";
  }
  const char* operator()(const activity::File& e) {
    o["action"] = e.action;
    o["path"] = e.path;
    o["by"] = e.by;
    put_or_null(o, "bytes", e.bytes);
    put_if(o, "detail", e.detail);
    return "file";
  }
  const char* operator()(const activity::Approval& e) {
    o["what"] = e.what;
    o["by"] = e.by;
    o["allowed"] = e.allowed;
    put_if(o, "detail", e.detail);
    return "approval";
  }
  const char* operator()(const activity::Screen& e) {
    o["action"] = e.action;
    o["by"] = e.by;
    put_if(o, "detail", e.detail);
    put_if(o, "image", e.image);
    return "screen";
  }
  const char* operator()(const activity::Folder& e) {
    o["action"] = e.action;
    o["path"] = e.path;
    o["ask"] = e.ask;
    return "folder";
  }
  const char* operator()(const activity::Paired& e) {
    o["boxName"] = e.box_name;
    return "paired";
  }
  const char* operator()(const activity::Connected& e) {
    o["boxName"] = e.box_name;
    return "connected";
  }
  const char* operator()(const activity::Disconnected& e) {
    o["reason"] = e.reason;
    return "disconnected";
  }
  const char* operator()(const activity::TierChanged& e) {
    o["tier"] = e.tier;
    o["on"] = e.on;
    return "tier_changed";
  }
  const char* operator()(const activity::Paused& e) {
    put_or_null(o, "untilMs", e.until_ms);
    return "paused";
  }
  const char* operator()(const activity::Unlinked& e) {
    o["by"] = e.by;
    return "unlinked";
  }
};

// Appends `line` with one write call. A line that an earlier failed write left without its line
// feed is closed first, so the new line never runs into it.
void append_line(const std::filesystem::path& path, std::string line) {
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') line.insert(line.begin(), '\n');
  }
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the event is lost; the next one tries again
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

}  // namespace

ActivityLog ActivityLog::in(const std::filesystem::path& data_dir, const WallClock& clock) {
  return ActivityLog{data_dir / "activity.jsonl", std::make_shared<std::mutex>(), &clock};
}

std::string activity_time_text(std::uint64_t ms) {
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03uZ", (tm.tm_year + 1900) % 10000,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<unsigned>(ms % 1000));
  return buf;
}

std::string activity_line(const ActivityEvent& event, std::uint64_t at_ms) {
  Ordered o = Ordered::object();
  o["at"] = activity_time_text(at_ms);
  o["kind"] = nullptr;  // holds second place; filled in once the kind's fields are added
  const char* kind = std::visit(Fields{o}, event);
  o["kind"] = kind;
  return write_declared(o);
}

void record_activity(const ActivityLog& log, ActivityEvent event) {
  if (!log.lock) return;
  std::lock_guard guard(*log.lock);
  std::string line = activity_line(event, log.clock->now_ms());
  line.push_back('\n');

  struct stat st {};
  if (::stat(log.path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kActivityRotateBytes) {
    std::filesystem::path older = log.path;
    older += ".1";
    ::rename(log.path.c_str(), older.c_str());  // a failed rename only means no rotation this time
  }
  if (log.path.has_parent_path() && !create_private_dir(log.path.parent_path())) return;
  append_line(log.path, std::move(line));
}

}  // namespace marn
