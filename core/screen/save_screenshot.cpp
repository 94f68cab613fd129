#include "core/screen/save_screenshot.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base/clock.hpp"
#include "core/model/activity_log.hpp"

namespace marn {

namespace {

constexpr int kMaxNameTries = 10000;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Makes the folder and its missing parents, each new one 0700: the pictures are the person's.
bool make_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return true;
  const auto parent = folder.parent_path();
  if (!parent.empty() && parent != folder && !make_folder(parent)) return false;
  return ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

struct Entry {
  std::int64_t mtime_ns = 0;
  std::uint64_t size = 0;
  std::string name;
};

void prune(int dir) {
  const int listing_fd = ::dup(dir);
  if (listing_fd < 0) return;
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    return;
  }
  std::vector<Entry> entries;
  while (const dirent* e = ::readdir(listing)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // left alone
    if (!S_ISREG(st.st_mode)) continue;
    entries.push_back(Entry{static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                            static_cast<std::uint64_t>(st.st_size), std::string(name)});
  }
  ::closedir(listing);

  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return std::tie(a.mtime_ns, a.size, a.name) < std::tie(b.mtime_ns, b.size, b.name);
  });
  std::uint64_t total = 0;
  for (const auto& e : entries) total += e.size;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t now_ns = static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
  constexpr std::int64_t kMaxAgeNs = static_cast<std::int64_t>(kScreensMaxAgeSecs) * 1000000000;
  for (const auto& e : entries) {
    const std::int64_t age = std::max<std::int64_t>(now_ns - e.mtime_ns, 0);  // a future time is age 0
    if (age > kMaxAgeNs || total > kScreensMaxBytes) {
      // unlinkat never follows a link; a file replaced by one since the listing loses only the link.
      if (::unlinkat(dir, e.name.c_str(), 0) == 0) total -= std::min(total, e.size);
    }
  }
}

}  // namespace

std::string screenshot_stamp(std::uint64_t ms_since_epoch) {
  std::string out;
  for (char c : activity_time_text(ms_since_epoch)) {
    if (c >= '0' && c <= '9') {
      out += c;
    } else if (c == 'T' || c == '.') {
      out += '-';
    }
  }
  return out;
}

std::optional<std::string> save_screenshot(const std::filesystem::path& folder, std::string_view ext,
                                           std::span<const std::uint8_t> bytes, const WallClock& clock) {
  if (!make_folder(folder)) return std::nullopt;
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::nullopt;

  const std::string stamp = screenshot_stamp(clock.now_ms());
  std::string name;
  int fd = -1;
  for (int n = 1; n <= kMaxNameTries; ++n) {
    name = n == 1 ? fmt::format("{}.{}", stamp, ext) : fmt::format("{}-{}.{}", stamp, n, ext);
    // O_EXCL with O_NOFOLLOW: a name taken by anything, a planted link included, is never opened.
    fd = ::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return std::nullopt;
  Fd file(fd);
  const bool written = write_all(file.get(), bytes);
  const bool closed = ::close(file.release()) == 0;
  if (!written || !closed) {
    ::unlinkat(dir.get(), name.c_str(), 0);
    return std::nullopt;
  }
  prune(dir.get());
  return name;
}

}  // namespace marn
