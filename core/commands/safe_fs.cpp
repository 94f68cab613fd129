#include "core/commands/safe_fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <utility>

#include <fmt/format.h>

#include "core/base/utf8.hpp"
#include "core/commands/folders.hpp"

namespace marn {

namespace {

// Set once openat2 answered ENOSYS (an old kernel, or a sandbox that hides it): from then on
// every lookup beneath a folder walks.
std::atomic<bool> g_no_openat2{false};

Error sys_error(int err) { return errno_error(err); }

// Splits "a/b/c" into its names.
std::vector<std::string_view> split_names(std::string_view rel) {
  std::vector<std::string_view> out;
  if (rel == ".") return out;
  std::size_t at = 0;
  while (at <= rel.size()) {
    std::size_t end = rel.find('/', at);
    if (end == std::string_view::npos) end = rel.size();
    if (end > at) out.push_back(rel.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

std::string join_names(const std::vector<std::string_view>& names, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (!out.empty()) out += '/';
    out += names[i];
  }
  return out.empty() ? std::string(".") : out;
}

long raw_openat2(int dirfd, const char* path, int flags, mode_t mode) {
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
}

struct Walked {
  OwnedFd fd;
  int err = 0;
};

// Beneath `root`, one name at a time, following no link at all: the form for kernels without
// openat2. Stricter than openat2's (a link that stays inside is refused too), never looser.
Walked walk_beneath(int root, std::string_view rel, int flags, mode_t mode) {
  const auto names = split_names(rel);
  if (names.empty()) {
    int fd = ::openat(root, ".", flags | O_CLOEXEC, mode);
    if (fd < 0) return {OwnedFd(), errno};
    return {OwnedFd(fd), 0};
  }
  OwnedFd cur;
  int at = root;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    if (names[i] == "..") return {OwnedFd(), EXDEV};
    const std::string name(names[i]);
    int fd = ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return {OwnedFd(), errno};
    cur = OwnedFd(fd);
    at = cur.get();
  }
  if (names.back() == "..") return {OwnedFd(), EXDEV};
  const std::string last(names.back());
  int fd = ::openat(at, last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return {OwnedFd(), errno};
  return {OwnedFd(fd), 0};
}

bool is_dot_name(const char* name) { return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')); }

int fsync_retrying(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Past this many levels a delete closes the outer folders it holds open and opens them again
// from above when it climbs back, so no depth of tree runs it out of descriptors.
constexpr std::size_t kOpenLevels = 64;

// The names in the open folder `fd`, "." and ".." left out.
Result<std::vector<std::string>> names_in(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return sys_error(errno);
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    const int err = errno;
    ::close(copy);
    return sys_error(err);
  }
  std::unique_ptr<DIR, int (*)(DIR*)> owned(dir, &::closedir);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) return sys_error(errno);
      break;
    }
    if (!is_dot_name(e->d_name)) names.emplace_back(e->d_name);
  }
  return names;
}

// One folder on the way down: its name in the folder above, its identity, its handle while it is
// held open, and the names in it still to remove.
struct Level {
  std::string name;
  dev_t dev = 0;
  ino_t ino = 0;
  OwnedFd fd;
  std::vector<std::string> left;
};

// Opens the folder `name` in `at` without following a link; `expected` (when given) is the
// level it must still be, since a folder swapped in while it was closed is someone else's.
Result<OwnedFd> open_level(int at, const std::string& name, Level* expected, dev_t& dev, ino_t& ino) {
  OwnedFd fd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return sys_error(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return sys_error(errno);
  if (expected != nullptr && (st.st_dev != expected->dev || st.st_ino != expected->ino)) {
    return Error(name + " was replaced while it was being deleted");
  }
  dev = st.st_dev;
  ino = st.st_ino;
  return fd;
}

// Removes the folder `name` in `parent` and everything in it, entering nothing through a link.
// Names first, removals after: a folder changed while it is read may skip entries.
Result<void> remove_tree(int parent, const std::string& name) {
  std::vector<Level> levels;
  // The handle of level `i`, opening it again (and the closed levels above it) from the
  // nearest one still open; only the deepest kOpenLevels stay open.
  auto handle = [&](std::size_t i) -> Result<int> {
    if (levels[i].fd.valid()) return levels[i].fd.get();
    std::size_t from = i;
    while (from > 0 && !levels[from - 1].fd.valid()) --from;
    for (std::size_t k = from; k <= i; ++k) {
      const int at = k == 0 ? parent : levels[k - 1].fd.get();
      dev_t dev = 0;
      ino_t ino = 0;
      auto fd = open_level(at, levels[k].name, &levels[k], dev, ino);
      if (!fd) return std::move(fd).error();
      levels[k].fd = std::move(fd).value();
      if (k >= kOpenLevels) levels[k - kOpenLevels].fd.reset();
    }
    return levels[i].fd.get();
  };
  auto descend = [&](int at, const std::string& child) -> Result<void> {
    Level level;
    level.name = child;
    auto fd = open_level(at, child, nullptr, level.dev, level.ino);
    if (!fd) return std::move(fd).error();
    level.fd = std::move(fd).value();
    auto names = names_in(level.fd.get());
    if (!names) return std::move(names).error();
    level.left = std::move(names).value();
    levels.push_back(std::move(level));
    if (levels.size() > kOpenLevels) levels[levels.size() - 1 - kOpenLevels].fd.reset();
    return Ok{};
  };

  if (auto top = descend(parent, name); !top) return top;
  while (!levels.empty()) {
    const std::size_t i = levels.size() - 1;
    auto fd = handle(i);
    if (!fd) return std::move(fd).error();
    if (levels[i].left.empty()) {
      const std::string done = std::move(levels[i].name);
      levels.pop_back();
      int above = parent;
      if (!levels.empty()) {
        auto up = handle(levels.size() - 1);
        if (!up) return std::move(up).error();
        above = *up;
      }
      if (::unlinkat(above, done.c_str(), AT_REMOVEDIR) != 0) return sys_error(errno);
      continue;
    }
    const std::string next = std::move(levels[i].left.back());
    levels[i].left.pop_back();
    if (::unlinkat(*fd, next.c_str(), 0) == 0) continue;
    const int err = errno;
    if (err == ENOENT) continue;
    if (err != EISDIR) return sys_error(err);
    if (auto inner = descend(*fd, next); !inner) return inner;
  }
  return Ok{};
}

}  // namespace

// ---- OwnedFd

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

int OwnedFd::release() { return std::exchange(fd_, -1); }

void OwnedFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int OwnedFd::close() {
  if (fd_ < 0) return 0;
  const int rc = ::close(std::exchange(fd_, -1));
  return rc == 0 ? 0 : errno;
}

// ---- FsAnchor

Result<FsAnchor> FsAnchor::beneath(std::string folder, FsLookup lookup) {
  int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return sys_error(errno);
  return FsAnchor(OwnedFd(fd), std::move(folder), true, lookup);
}

Result<FsAnchor> FsAnchor::outside() {
  int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return sys_error(errno);
  return FsAnchor(OwnedFd(fd), "/", false, FsLookup::best);
}

std::optional<std::string> FsAnchor::relative(std::string_view path) const {
  if (path.empty() || path.front() != '/' || !path_within(path, root_)) return std::nullopt;
  const auto outer = path_components(root_);
  const auto inner = path_components(path);
  std::string rel;
  for (std::size_t i = outer.size(); i < inner.size(); ++i) {
    // A resolved path holds only names below its folder; anything else is no path of ours.
    if (inner[i].kind != PathComponent::Kind::name) return std::nullopt;
    if (!rel.empty()) rel += '/';
    rel += inner[i].text;
  }
  return rel.empty() ? std::string(".") : rel;
}

namespace {

// Opens `rel` from the anchor's handle into `out`; the errno of a failure, else 0. Beneath a
// folder: never out of it. Outside: links on the way are followed, the last one only with
// Follow::yes.
int open_rel_raw(int root, bool beneath, FsLookup lookup, const std::string& rel, int flags, Follow follow,
                 mode_t mode, OwnedFd& out) {
  if (follow == Follow::no) flags |= O_NOFOLLOW;
  if (!beneath) {
    int fd = ::openat(root, rel.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) return errno;
    out = OwnedFd(fd);
    return 0;
  }
  if (lookup == FsLookup::best && !g_no_openat2.load()) {
    const long fd = raw_openat2(root, rel.c_str(), flags, mode);
    if (fd >= 0) {
      out = OwnedFd(static_cast<int>(fd));
      return 0;
    }
    const int err = errno;
    if (err != ENOSYS) return err;
    g_no_openat2.store(true);
  }
  auto walked = walk_beneath(root, rel, flags, mode);
  if (!walked.fd.valid()) return walked.err;
  out = std::move(walked.fd);
  return 0;
}

Result<OwnedFd> open_rel(int root, bool beneath, FsLookup lookup, const std::string& rel, int flags, Follow follow,
                         mode_t mode) {
  OwnedFd fd;
  if (int err = open_rel_raw(root, beneath, lookup, rel, flags, follow, mode, fd)) return sys_error(err);
  return fd;
}

}  // namespace

Result<OwnedFd> FsAnchor::open(std::string_view path, int flags, Follow follow, mode_t mode) const {
  auto rel = relative(path);
  if (!rel) return sys_error(EXDEV);
  // Outside every folder the person allowed, a link at the end is never followed: it may have
  // been swapped in after the person said yes.
  return open_rel(fd_.get(), beneath_, lookup_, *rel, flags, beneath_ ? follow : Follow::no, mode);
}

Result<struct stat> FsAnchor::stat(std::string_view path, Follow follow) const {
  auto rel = relative(path);
  if (!rel) return sys_error(EXDEV);
  auto fd = open_rel(fd_.get(), beneath_, lookup_, *rel, O_PATH, follow, 0);
  if (!fd) return std::move(fd).error();
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return sys_error(errno);
  return st;
}

Result<EntryRef> FsAnchor::parent_of(std::string_view path) const {
  auto rel = relative(path);
  if (!rel) return sys_error(EXDEV);
  const auto names = split_names(*rel);
  if (names.empty()) return sys_error(EBUSY);
  auto dir = open_rel(fd_.get(), beneath_, lookup_, join_names(names, names.size() - 1), O_RDONLY | O_DIRECTORY,
                      Follow::yes, 0);
  if (!dir) return std::move(dir).error();
  return EntryRef{std::move(dir).value(), std::string(names.back())};
}

Result<EntryRef> FsAnchor::make_parent_dirs(std::string_view path) const {
  auto rel = relative(path);
  if (!rel) return sys_error(EXDEV);
  const auto names = split_names(*rel);
  if (names.empty()) return sys_error(EBUSY);
  auto dir = open_rel(fd_.get(), beneath_, lookup_, ".", O_RDONLY | O_DIRECTORY, Follow::yes, 0);
  if (!dir) return std::move(dir).error();
  OwnedFd cur = std::move(dir).value();
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    const std::string prefix = join_names(names, i + 1);
    OwnedFd next;
    int err = open_rel_raw(fd_.get(), beneath_, lookup_, prefix, O_RDONLY | O_DIRECTORY, Follow::yes, 0, next);
    if (err == ENOENT) {
      const std::string name(names[i]);
      // mkdirat never follows a link at its last name: an existing one fails with EEXIST.
      if (::mkdirat(cur.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return sys_error(errno);
      err = open_rel_raw(fd_.get(), beneath_, lookup_, prefix, O_RDONLY | O_DIRECTORY, Follow::yes, 0, next);
    }
    if (err != 0) return sys_error(err);
    cur = std::move(next);
  }
  return EntryRef{std::move(cur), std::string(names.back())};
}

// ---- Listing, removing, reading

Result<DirListing> read_dir_entries(OwnedFd dir, std::size_t limit) {
  DIR* d = ::fdopendir(dir.get());
  if (d == nullptr) return sys_error(errno);
  dir.release();
  std::unique_ptr<DIR, int (*)(DIR*)> owned(d, &::closedir);
  DirListing out;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;  // the end, or an entry that can't be read: nothing more comes
    if (is_dot_name(e->d_name)) continue;
    if (out.entries.size() >= limit) {
      out.more = true;
      break;
    }
    DirEntry entry;
    if (::fstatat(::dirfd(d), e->d_name, &entry.st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entry.name = e->d_name;
    out.entries.push_back(std::move(entry));
  }
  return out;
}

Result<void> remove_entry(const EntryRef& entry) {
  struct stat st {};
  if (::fstatat(entry.dir.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return sys_error(errno);
  if (S_ISDIR(st.st_mode)) return remove_tree(entry.dir.get(), entry.name);
  if (::unlinkat(entry.dir.get(), entry.name.c_str(), 0) == 0) return Ok{};
  const int err = errno;
  // Swapped for a folder since the look: remove that folder the same careful way.
  if (err == EISDIR) return remove_tree(entry.dir.get(), entry.name);
  return sys_error(err);
}

Result<std::size_t> read_some(int fd, std::span<std::uint8_t> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return sys_error(errno);
  }
}

// ---- Push locks

Result<PushLockKey> push_lock_key(const EntryRef& target) {
  struct stat st {};
  if (::fstat(target.dir.get(), &st) != 0) return sys_error(errno);
  return PushLockKey{st.st_dev, st.st_ino, target.name};
}

PushLocks& PushLocks::process() {
  static PushLocks* locks = new PushLocks();  // never destroyed: pushes may run at exit
  return *locks;
}

Credit PushLocks::join(const PushLockKey& key) {
  std::lock_guard lock(mu_);
  Slot& slot = slots_[key];
  ++slot.users;
  return slot.free;
}

void PushLocks::leave(const PushLockKey& key, bool release) {
  std::lock_guard lock(mu_);
  auto it = slots_.find(key);
  if (it == slots_.end()) return;
  if (release) it->second.free.add(1);
  if (--it->second.users == 0) slots_.erase(it);
}

Task<std::optional<PushLocks::Held>> PushLocks::lock(PushLockKey key, StopSignal stop) {
  Credit free = join(key);
  auto got = co_await free.take(1, stop);
  if (!got) {
    leave(key, false);
    co_return std::nullopt;
  }
  co_return Held(this, std::move(key));
}

std::size_t PushLocks::size() const {
  std::lock_guard lock(mu_);
  return slots_.size();
}

PushLocks::Held::~Held() {
  if (locks_ != nullptr) locks_->leave(key_, true);
}

// ---- Partial files

std::string partial_name(std::string_view target_name) {
  constexpr std::string_view kSuffix = ".vantrel-marn-partial";
  std::string name = utf8_lossy(target_name);
  if (1 + name.size() + kSuffix.size() <= NAME_MAX) return "." + name + std::string(kSuffix);
  // Too long for the folder: a cut of the name and a digest of all of it, so that two long
  // names that start alike (each under its own push lock) never share a partial file.
  std::uint64_t digest = 14695981039346656037ull;  // FNV-1a
  for (const char c : target_name) {
    digest ^= static_cast<unsigned char>(c);
    digest *= 1099511628211ull;
  }
  const std::string tail = fmt::format(".{:016x}{}", digest, kSuffix);
  const std::size_t room = NAME_MAX - 1 - tail.size();
  std::size_t cut = 0;
  while (cut < name.size()) {
    const std::size_t len = utf8_step(name, cut).len;
    if (cut + len > room) break;
    cut += len;
  }
  return "." + name.substr(0, cut) + tail;
}

Result<PartialFile> PartialFile::create(EntryRef target) {
  std::string partial = partial_name(target.name);
  // Under the lock nobody else writes this name, so what is there is stale: a crashed push, or
  // a link planted to make the push write elsewhere. unlinkat removes a link itself.
  // A folder of that name can't be removed this way; the exclusive create below reports it.
  (void)::unlinkat(target.dir.get(), partial.c_str(), 0);
  int fd = ::openat(target.dir.get(), partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return sys_error(errno);
  return PartialFile(std::move(target), std::move(partial), OwnedFd(fd));
}

PartialFile::PartialFile(PartialFile&& other) noexcept
    : target_(std::move(other.target_)),
      partial_(std::move(other.partial_)),
      file_(std::move(other.file_)),
      settled_(std::exchange(other.settled_, true)) {}

PartialFile::~PartialFile() {
  if (!settled_) discard();
}

Result<void> PartialFile::write(std::span<const std::uint8_t> bytes) {
  if (!file_.valid()) return sys_error(EBADF);
  while (!bytes.empty()) {
    const ssize_t n = ::write(file_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys_error(errno);
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return Ok{};
}

Result<void> PartialFile::complete() {
  if (!file_.valid()) return sys_error(EBADF);
  // Without this a power loss after the rename could leave a cut or empty file in place.
  if (int err = fsync_retrying(file_.get())) return sys_error(err);
  struct stat old {};
  if (::fstatat(target_.dir.get(), target_.name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode)) {
    // Only the permission bits: a set-id bit of the old file must not bless the box's bytes.
    if (::fchmod(file_.get(), old.st_mode & 0777) != 0) return sys_error(errno);
  }
  if (int err = file_.close()) return sys_error(err);
  return Ok{};
}

Result<PartialFile::Placed> PartialFile::put_in_place(bool replace) {
  const int dir = target_.dir.get();
  if (replace) {
    if (::renameat(dir, partial_.c_str(), dir, target_.name.c_str()) != 0) return sys_error(errno);
  } else if (::renameat2(dir, partial_.c_str(), dir, target_.name.c_str(), RENAME_NOREPLACE) != 0) {
    int err = errno;
    if (err == EINVAL || err == ENOSYS) {
      // A file system without RENAME_NOREPLACE: a hard link fails the same way on an existing
      // name, and the partial name goes after it.
      if (::linkat(dir, partial_.c_str(), dir, target_.name.c_str(), 0) == 0) {
        (void)::unlinkat(dir, partial_.c_str(), 0);
        err = 0;
      } else {
        err = errno;
      }
    }
    if (err == EEXIST) return Placed::target_exists;
    if (err != 0) return sys_error(err);
  }
  settled_ = true;
  // The rename lives in the folder's entries: flush them so it survives a power loss. The file
  // is in place whether or not that flush works, so a failed one can't make the push a failure.
  (void)fsync_retrying(dir);
  return Placed::done;
}

void PartialFile::discard() {
  settled_ = true;
  file_.reset();
  if (target_.dir.valid()) (void)::unlinkat(target_.dir.get(), partial_.c_str(), 0);
}

}  // namespace marn
