#pragma once

// The file system as the file service reaches it: every lookup starts from an open handle, so a
// symbolic link swapped in after a path was checked can't carry an operation somewhere else.
//
// Inside an allowed folder, lookups are made beneath an open handle of that folder and can't
// leave it (openat2 with RESOLVE_BENEATH and RESOLVE_NO_MAGICLINKS; where the kernel lacks
// openat2, a walk one name at a time that follows no link at all). Outside every allowed folder
// (after the person said yes) the path is used as resolved, except that a link at its last
// component is never followed when data is read or written.
//
// Every call blocks on the file system: run it on the blocking pool. Errors carry the system's
// own text ("no such file or directory"), so that the caller can put its words in front.
//
//   auto anchor = FsAnchor::beneath("/home/a/work");
//   auto file = anchor->open("/home/a/work/notes.txt", O_RDONLY);
//   auto target = anchor->make_parent_dirs("/home/a/work/new/sub/report.txt");
//   auto key = push_lock_key(*target);
//   auto held = co_await PushLocks::process().lock(*key, stop);   // one push per target
//   auto partial = PartialFile::create(std::move(*target));
//   partial->write(bytes); partial->complete(); partial->put_in_place(/*replace=*/true);

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/base/async/credit.hpp"
#include "core/base/async/flag.hpp"
#include "core/base/async/task.hpp"
#include "core/base/error.hpp"

namespace marn {

// An owned file descriptor, closed when it goes.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  void reset();
  // Closes now; the close's own error (a delayed write can fail there) as an errno, else 0.
  int close();

 private:
  int fd_ = -1;
};

// Whether a lookup follows a symbolic link at the path's last component.
enum class Follow : std::uint8_t { no, yes };

// An open folder and the name of one entry in it: where an operation on a single entry acts.
struct EntryRef {
  OwnedFd dir;
  std::string name;
};

// How lookups beneath a folder are made: openat2 where the kernel has it, else the walk; or
// always the walk (what a kernel without openat2 gets, so its tests can run anywhere).
enum class FsLookup : std::uint8_t { best, walk };

// Where the paths of one request are reached from. Owns its handle; move-only.
class FsAnchor {
 public:
  // Beneath the allowed folder at `folder` (its canonical path). Fails with the system's error
  // when the folder can't be opened.
  static Result<FsAnchor> beneath(std::string folder, FsLookup lookup = FsLookup::best);
  // From "/", for a path outside every allowed folder.
  static Result<FsAnchor> outside();

  bool is_beneath() const { return beneath_; }
  const std::string& root() const { return root_; }

  // Opens `path` (absolute, resolved) with `flags` (O_CLOEXEC is added). Beneath a folder a link
  // at the last component is followed only with Follow::yes, and never out of the folder;
  // outside, a link at the last component is never followed. A path that isn't the folder or
  // below it fails with "invalid cross-device link", as an escape does.
  Result<OwnedFd> open(std::string_view path, int flags, Follow follow = Follow::yes, mode_t mode = 0) const;

  // The metadata of `path`; with Follow::yes a link at its end is followed (beneath a folder,
  // only within it; outside, wherever it leads: metadata reveals no contents).
  Result<struct stat> stat(std::string_view path, Follow follow) const;

  // The folder that holds `path` (opened for reading) and `path`'s last name. Fails with
  // "device or resource busy" for the anchor's own folder and for "/", which have no parent
  // the request may touch.
  Result<EntryRef> parent_of(std::string_view path) const;

  // The same, first creating the folder that holds `path` and every missing folder above it
  // (mode 0777 less the umask). Folders made here stay even when the caller fails later.
  Result<EntryRef> make_parent_dirs(std::string_view path) const;

 private:
  FsAnchor(OwnedFd fd, std::string root, bool beneath, FsLookup lookup)
      : fd_(std::move(fd)), root_(std::move(root)), beneath_(beneath), lookup_(lookup) {}
  // `path` relative to the root: "." for the root itself; none when it lies elsewhere.
  std::optional<std::string> relative(std::string_view path) const;

  OwnedFd fd_;
  std::string root_;
  bool beneath_ = true;
  FsLookup lookup_ = FsLookup::best;
};

// One entry of a folder, as listing reads it: its name's bytes and its own metadata (a link is
// not followed).
struct DirEntry {
  std::string name;
  struct stat st {};
};

struct DirListing {
  std::vector<DirEntry> entries;  // in the order the system gave them
  bool more = false;              // entries after the first `limit` were left out
};

// Reads the entries of the open folder `dir` (consumed), skipping "." and "..", and any entry
// that can't be read or whose metadata can't be. Stops once `limit` entries are held and one
// more arrives.
Result<DirListing> read_dir_entries(OwnedFd dir, std::size_t limit);

// Removes `entry`: a folder with everything in it, anything else (a file, a link) by itself.
// Nothing is followed on the way down: a link inside the folder is removed as a link, and a
// folder swapped for a link meanwhile is refused instead of entered.
Result<void> remove_entry(const EntryRef& entry);

// Reads once into `buffer` (retrying on EINTR): the byte count, 0 at the end of the file.
Result<std::size_t> read_some(int fd, std::span<std::uint8_t> buffer);

// ---- Pushes.

// Names the target of a push by the folder's identity and the name, so that two spellings of
// one target share a lock.
struct PushLockKey {
  dev_t dev = 0;
  ino_t ino = 0;
  std::string name;

  friend auto operator<=>(const PushLockKey&, const PushLockKey&) = default;
};

Result<PushLockKey> push_lock_key(const EntryRef& target);

// The process-wide locks of push targets: from creating the partial file to the rename only one
// push holds a target; a second one waits. Safe from any thread.
class PushLocks {
 public:
  // The one set of the process.
  static PushLocks& process();

  // A held lock; released when it goes.
  class Held {
   public:
    Held(Held&& other) noexcept : locks_(std::exchange(other.locks_, nullptr)), key_(std::move(other.key_)) {}
    Held& operator=(Held&&) = delete;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held();

   private:
    friend class PushLocks;
    Held(PushLocks* locks, PushLockKey key) : locks_(locks), key_(std::move(key)) {}
    PushLocks* locks_;
    PushLockKey key_;
  };

  // Waits for the target's lock; none when `stop` came first.
  Task<std::optional<Held>> lock(PushLockKey key, StopSignal stop);

  // Targets that are held or waited for (a test's view).
  std::size_t size() const;

 private:
  struct Slot {
    Credit free{1};
    std::size_t users = 0;  // holders and waiters
  };
  Credit join(const PushLockKey& key);
  void leave(const PushLockKey& key, bool release);

  mutable std::mutex mu_;
  std::map<PushLockKey, Slot> slots_;
};

// ".{name}.vantrel-marn-partial": the file a push writes before it is put in place. A name too
// long for that (past the system's name length) gives ".{start of name}.{digest}.vantrel-marn-partial"
// within it, so any name that fits the folder can be pushed.
std::string partial_name(std::string_view target_name);

// The file a push writes beside its target, under the target's push lock. Move-only; a partial
// file neither completed and put in place nor discarded is removed when it goes.
class PartialFile {
 public:
  // Removes a leftover partial file of the target's name (a stale one: the caller holds the
  // lock; a link is removed itself, never followed) and creates a new one with
  // O_CREAT|O_EXCL|O_NOFOLLOW and mode 0666 less the umask.
  static Result<PartialFile> create(EntryRef target);

  PartialFile(PartialFile&& other) noexcept;
  PartialFile& operator=(PartialFile&&) = delete;
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  ~PartialFile();

  // Appends every byte (retrying short writes).
  Result<void> write(std::span<const std::uint8_t> bytes);
  // Flushes the file to the disk, gives it the permission bits of the file it replaces (a new
  // file keeps 0666 less the umask) and closes it.
  Result<void> complete();

  enum class Placed : std::uint8_t { done, target_exists };
  // Renames the completed file over the target and flushes the folder (once renamed, the file is
  // in place: a failed flush alone still gives done). Without `replace` the
  // rename never replaces anything: a file that appeared meanwhile gives target_exists, and the
  // partial file stays for the caller to discard.
  Result<Placed> put_in_place(bool replace);
  // Closes and removes the partial file, ignoring errors.
  void discard();

  const std::string& name() const { return partial_; }

 private:
  PartialFile(EntryRef target, std::string partial, OwnedFd file)
      : target_(std::move(target)), partial_(std::move(partial)), file_(std::move(file)) {}

  EntryRef target_;
  std::string partial_;
  OwnedFd file_;
  bool settled_ = false;  // put in place or discarded
};

}  // namespace marn
