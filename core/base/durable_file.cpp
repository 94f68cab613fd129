#include "core/base/durable_file.hpp"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace marn {
namespace {

// Closes a descriptor on every path out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the close's own error, which can carry a failed delayed write.
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int fsync_retrying(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

Result<void> create_private_dir(const std::filesystem::path& dir) {
  if (dir.empty()) return Ok{};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok{};
    return errno_error("creating " + dir.string(), ENOTDIR);
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto parent = create_private_dir(dir.parent_path()); !parent) return parent;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return errno_error("creating " + dir.string(), errno);
  }
  return Ok{};
}

Result<void> replace_file_durably(const std::filesystem::path& dir, std::string_view name,
                                  std::string_view temp_name, std::string_view bytes,
                                  mode_t mode) {
  if (auto made = create_private_dir(dir); !made) return made;
  const std::filesystem::path target = dir / std::string(name);
  const std::filesystem::path temp = dir / std::string(temp_name);
  const std::string writing = "writing " + temp.string();

  Fd file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (file.get() < 0) return errno_error(writing, errno);
  // A left-over temporary file keeps its old mode through O_TRUNC.
  if (::fchmod(file.get(), mode) != 0) return errno_error(writing, errno);
  if (int err = write_all(file.get(), bytes)) return errno_error(writing, err);
  // Without this a power loss after the rename can leave an empty or cut file in place.
  if (int err = fsync_retrying(file.get())) return errno_error(writing, err);
  if (int err = file.close()) return errno_error(writing, err);

  if (::rename(temp.c_str(), target.c_str()) != 0) {
    return errno_error("renaming " + temp.string() + " to " + target.string(), errno);
  }
  // The rename lives in the folder's entries; flush them so it survives a power loss. The new
  // file is in place whether or not that flush works: reporting a failure now would let the
  // caller undo a change that is already on disk.
  Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() >= 0) (void)fsync_retrying(folder.get());
  return Ok{};
}

}  // namespace marn
