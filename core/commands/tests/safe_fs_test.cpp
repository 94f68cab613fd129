#include "core/commands/safe_fs.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "core/base/async/async.hpp"
#include "core/base/tests/folder_flush_fault.hpp"
#include "core/commands/tests/scoped_limit.hpp"
#include "testing/eventually.hpp"
#include "testing/temp_dir.hpp"

namespace marn {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using namespace std::chrono_literals;

// A race the tests put between the code and the file system: this binary links the code's
// unlinkat to the wrapper below (and its fsync to the folder flush fault).
std::function<void(const char*)> g_before_unlink;

}  // namespace
}  // namespace marn

extern "C" int __real_unlinkat(int dir, const char* name, int flags);

extern "C" int __wrap_unlinkat(int dir, const char* name, int flags) {
  if (marn::g_before_unlink) {
    const auto hook = marn::g_before_unlink;  // the hook may clear itself
    hook(name);
  }
  return __real_unlinkat(dir, name, flags);
}

namespace marn {
namespace {

const std::string kNoLink = "too many levels of symbolic links";
const std::string kEscape = "invalid cross-device link";

// Both ways of looking up beneath a folder must hold against the same tricks.
struct WalkMode {
  const char* name;
  bool walk;
};
constexpr WalkMode kModes[] = {{"openat2", false}, {"walk without openat2", true}};

// root/allowed/sub/file.txt, and root/outside/file.txt holding "secret".
struct Tree {
  TempDir dir;
  fs::path root = fs::canonical(dir.path());
  fs::path allowed = root / "allowed";
  fs::path outside = root / "outside";

  Tree() {
    fs::create_directories(allowed / "sub");
    fs::create_directories(outside);
    write_file(allowed / "sub" / "file.txt", "inside");
    write_file(outside / "file.txt", "secret");
  }
  // With `walk`, every lookup walks, as on a kernel without openat2.
  FsAnchor anchor(bool walk = false) const {
    auto a = FsAnchor::beneath(allowed.string(), walk ? FsLookup::walk : FsLookup::best);
    EXPECT_TRUE(a.ok());
    return std::move(a).value();
  }
};

std::string contents(const Result<OwnedFd>& fd) {
  std::string out(64, '\0');
  const ssize_t n = ::pread(fd->get(), out.data(), out.size(), 0);
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

TEST(FsAnchor, OpensOnlyTheFolderAndWhatLiesBelowIt) {
  Tree t;
  fs::create_directories(t.root / "allowed-x");
  write_file(t.root / "allowed-x" / "f", "x");
  struct Case {
    const char* name;
    fs::path path;
    bool opens;
  };
  const Case cases[] = {
      {"a file below", t.allowed / "sub" / "file.txt", true},
      {"the folder itself", t.allowed, true},
      {"another folder", t.outside / "file.txt", false},
      {"a name sharing the folder's prefix", t.root / "allowed-x" / "f", false},  // not below it
      {"the folder's parent", t.root, false},
  };
  for (const auto& mode : kModes) {
    const FsAnchor anchor = t.anchor(mode.walk);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(mode.name) + ": " + c.name);
      auto fd = anchor.open(c.path.string(), O_RDONLY);
      EXPECT_EQ(fd.ok(), c.opens);
      if (!c.opens) {
        EXPECT_EQ(fd.error().text, kEscape);
      }
    }
  }
}

TEST(FsAnchor, LinkSwappedInAfterTheCheckCantLeadOut) {
  for (const auto& mode : kModes) {
    SCOPED_TRACE(mode.name);
    Tree t;
    const FsAnchor anchor = t.anchor(mode.walk);
    const std::string file = (t.allowed / "sub" / "file.txt").string();
    ASSERT_TRUE(anchor.stat(file, Follow::yes).ok());
    // The path was checked; now its folder becomes a link to the other folder.
    fs::rename(t.allowed / "sub", t.allowed / "sub-moved");
    fs::create_directory_symlink(t.outside, t.allowed / "sub");

    EXPECT_FALSE(anchor.open(file, O_RDONLY).ok());
    EXPECT_FALSE(anchor.stat(file, Follow::yes).ok());
    EXPECT_FALSE(anchor.parent_of(file).ok());
    EXPECT_FALSE(anchor.make_parent_dirs((t.allowed / "sub" / "new" / "x.txt").string()).ok());
    EXPECT_FALSE(fs::exists(t.outside / "new"));

    // A link at the last name that leads out is refused too.
    fs::create_symlink(t.outside / "file.txt", t.allowed / "last");
    auto last = anchor.open((t.allowed / "last").string(), O_RDONLY, Follow::yes);
    ASSERT_FALSE(last.ok());
    EXPECT_EQ(last.error().text, mode.walk ? kNoLink : kEscape);
    EXPECT_EQ(read_file(t.outside / "file.txt"), "secret");
  }
}

TEST(FsAnchor, FollowsALinkThatStaysInsideOnlyWithOpenat2) {
  Tree t;
  // Resolution has already replaced every link that was there when the path was checked, so a
  // link met now came later; one that stays inside (by a relative target) may still be followed.
  fs::create_symlink("sub/file.txt", t.allowed / "alias");
  const std::string alias = (t.allowed / "alias").string();
  {
    const FsAnchor anchor = t.anchor();
    auto fd = anchor.open(alias, O_RDONLY, Follow::yes);
    ASSERT_TRUE(fd.ok());
    EXPECT_EQ(contents(fd), "inside");
    auto nofollow = anchor.open(alias, O_RDONLY, Follow::no);
    ASSERT_FALSE(nofollow.ok());
    EXPECT_EQ(nofollow.error().text, kNoLink);
  }
  EXPECT_FALSE(t.anchor(true).open(alias, O_RDONLY, Follow::yes).ok());  // the walk trusts no link
}

TEST(FsAnchor, OutsideNeverFollowsALinkAtTheEndOfAnOpen) {
  Tree t;
  fs::create_symlink(t.outside / "file.txt", t.root / "link");
  auto anchor = FsAnchor::outside();
  ASSERT_TRUE(anchor.ok());
  const std::string link = (t.root / "link").string();
  auto fd = anchor->open(link, O_RDONLY, Follow::yes);
  ASSERT_FALSE(fd.ok());
  EXPECT_EQ(fd.error().text, kNoLink);
  auto direct = anchor->open((t.outside / "file.txt").string(), O_RDONLY);
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(contents(direct), "secret");
  // Metadata reveals nothing, so it may follow.
  auto followed = anchor->stat(link, Follow::yes);
  ASSERT_TRUE(followed.ok());
  EXPECT_TRUE(S_ISREG(followed->st_mode));
  auto own = anchor->stat(link, Follow::no);
  ASSERT_TRUE(own.ok());
  EXPECT_TRUE(S_ISLNK(own->st_mode));
}

TEST(FsAnchor, ParentOfTheFolderItselfIsRefused) {
  Tree t;
  const FsAnchor anchor = t.anchor();
  auto own = anchor.parent_of(t.allowed.string());
  ASSERT_FALSE(own.ok());
  EXPECT_EQ(own.error().text, "device or resource busy");
  auto root = FsAnchor::outside();
  ASSERT_TRUE(root.ok());
  EXPECT_FALSE(root->parent_of("/").ok());
  auto file = anchor.parent_of((t.allowed / "sub" / "file.txt").string());
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->name, "file.txt");
}

TEST(FsAnchor, MakeParentDirsCreatesEveryMissingFolder) {
  for (const auto& mode : kModes) {
    SCOPED_TRACE(mode.name);
    Tree t;
    auto entry = t.anchor(mode.walk).make_parent_dirs((t.allowed / "new" / "sub" / "report.txt").string());
    ASSERT_TRUE(entry.ok()) << entry.error().full();
    EXPECT_EQ(entry->name, "report.txt");
    EXPECT_TRUE(fs::is_directory(t.allowed / "new" / "sub"));
    // The handle is that folder.
    struct stat a {}, b {};
    ASSERT_EQ(::fstat(entry->dir.get(), &a), 0);
    ASSERT_EQ(::stat((t.allowed / "new" / "sub").c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
    // A file where a folder must go fails.
    write_file(t.allowed / "plain", "x");
    auto blocked = t.anchor(mode.walk).make_parent_dirs((t.allowed / "plain" / "x" / "y.txt").string());
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(blocked.error().text, "not a directory");
  }
}

TEST(RemoveEntry, NeverFollowsALinkInsideWhatItRemoves) {
  struct Case {
    const char* name;
    // Builds the entry "victim" in `allowed`; `other` is another folder with other/keep.txt.
    void (*build)(const fs::path& allowed, const fs::path& other);
  };
  const Case cases[] = {
      {"a file", [](const fs::path& a, const fs::path&) { write_file(a / "victim", "x"); }},
      {"a link to another folder", [](const fs::path& a, const fs::path& o) { fs::create_directory_symlink(o, a / "victim"); }},
      {"a folder holding a link to another folder",
       [](const fs::path& a, const fs::path& o) {
         fs::create_directories(a / "victim" / "deep");
         write_file(a / "victim" / "deep" / "f.txt", "x");
         fs::create_directory_symlink(o, a / "victim" / "deep" / "to-other");
         fs::create_symlink(o / "keep.txt", a / "victim" / "to-file");
       }},
      {"an empty folder", [](const fs::path& a, const fs::path&) { fs::create_directory(a / "victim"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    write_file(t.outside / "keep.txt", "keep");
    c.build(t.allowed, t.outside);
    auto entry = t.anchor().parent_of((t.allowed / "victim").string());
    ASSERT_TRUE(entry.ok());
    auto removed = remove_entry(*entry);
    ASSERT_TRUE(removed.ok()) << removed.error().full();
    EXPECT_FALSE(fs::exists(fs::symlink_status(t.allowed / "victim")));
    EXPECT_EQ(read_file(t.outside / "keep.txt"), "keep");
    EXPECT_EQ(read_file(t.outside / "file.txt"), "secret");
  }
}

// A deep delete closes the outer folders and opens them again from above when it climbs back.
// What it finds there must be the folder it left: a link or another folder swapped in while it
// was closed is neither entered nor emptied.
TEST(RemoveEntry, AFolderSwappedWhileClosedIsNotEntered) {
  constexpr int kDepth = 100;
  const char* const kCases[] = {"a link to another folder", "another folder of the same shape"};
  for (const char* name : kCases) {
    SCOPED_TRACE(name);
    const bool link = std::string(name).starts_with("a link");
    Tree t;
    write_file(t.outside / "keep.txt", "keep");
    fs::path deep = t.allowed / "victim";
    for (int i = 1; i <= kDepth; ++i) deep /= "l" + std::to_string(i);
    fs::create_directories(deep);
    write_file(deep / "leaf.txt", "x");
    // The decoy looks like what lies below l2, so a walk that trusted names would empty it.
    const fs::path l2 = t.allowed / "victim" / "l1" / "l2";
    fs::path decoy_deep = t.outside / "decoy";
    for (int i = 3; i <= 37; ++i) decoy_deep /= "l" + std::to_string(i);
    fs::create_directories(decoy_deep);

    // By the time the leaf goes, l2 lies far above the folders held open.
    g_before_unlink = [&](const char* entry) {
      if (std::string_view(entry) != "leaf.txt") return;
      g_before_unlink = nullptr;
      fs::rename(l2, t.root / "stash");
      if (link) {
        fs::create_directory_symlink(t.outside, l2);
      } else {
        fs::rename(t.outside / "decoy", l2);
      }
    };
    auto entry = t.anchor().parent_of((t.allowed / "victim").string());
    ASSERT_TRUE(entry.ok());
    auto removed = remove_entry(*entry);
    g_before_unlink = nullptr;
    EXPECT_FALSE(removed.ok());
    EXPECT_EQ(read_file(t.outside / "keep.txt"), "keep");
    if (!link) {
      EXPECT_TRUE(fs::is_directory(l2 / fs::relative(decoy_deep, t.outside / "decoy")));
    }
  }
}

TEST(RemoveEntry, ATreeDeeperThanTheOpenFilesLimitGoesWhole) {
  testing::ScopedLimit limit(RLIMIT_NOFILE, 256);
  Tree t;
  fs::path deep = t.allowed / "victim";
  fs::create_directory(deep);
  for (int i = 0; i < 600; ++i) {
    deep /= "d";
    ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
  }
  write_file(deep / "leaf.txt", "x");
  auto entry = t.anchor().parent_of((t.allowed / "victim").string());
  ASSERT_TRUE(entry.ok());
  auto removed = remove_entry(*entry);
  ASSERT_TRUE(removed.ok()) << removed.error().full();
  EXPECT_FALSE(fs::exists(t.allowed / "victim"));
}

TEST(RemoveEntry, MissingEntryFails) {
  Tree t;
  auto entry = t.anchor().parent_of((t.allowed / "nothing").string());
  ASSERT_TRUE(entry.ok());
  auto removed = remove_entry(*entry);
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().text, "no such file or directory");
}

TEST(ReadDirEntries, StopsAtTheLimitAndSaysThereIsMore) {
  Tree t;
  const fs::path d = t.allowed / "many";
  fs::create_directory(d);
  for (int i = 0; i < 5; ++i) write_file(d / ("f" + std::to_string(i)), "x");
  struct Case {
    const char* name;
    std::size_t limit;
    std::size_t count;
    bool more;
  };
  const Case cases[] = {
      {"fewer than the limit", 10, 5, false},
      {"exactly the limit", 5, 5, false},
      {"more than the limit", 3, 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = t.anchor().open(d.string(), O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(dir.ok());
    auto listing = read_dir_entries(std::move(dir).value(), c.limit);
    ASSERT_TRUE(listing.ok());
    EXPECT_EQ(listing->entries.size(), c.count);
    EXPECT_EQ(listing->more, c.more);
  }
}

TEST(ReadDirEntries, ListsALinkAsItself) {
  Tree t;
  fs::create_directory_symlink(t.outside, t.allowed / "to-outside");
  auto dir = t.anchor().open(t.allowed.string(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(dir.ok());
  auto listing = read_dir_entries(std::move(dir).value(), 100);
  ASSERT_TRUE(listing.ok());
  bool seen = false;
  for (const auto& e : listing->entries) {
    if (e.name != "to-outside") continue;
    seen = true;
    EXPECT_TRUE(S_ISLNK(e.st.st_mode));
  }
  EXPECT_TRUE(seen);
}

// ---- Partial files

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

PartialFile partial_for(const Tree& t, const std::string& name) {
  auto target = t.anchor().make_parent_dirs((t.allowed / name).string());
  EXPECT_TRUE(target.ok());
  auto partial = PartialFile::create(std::move(target).value());
  EXPECT_TRUE(partial.ok()) << partial.error().full();
  return std::move(partial).value();
}

TEST(PartialFile, ReplacingAFileKeepsItsModeAndANewFileTakesTheUmask) {
  ScopedUmask umask(022);
  struct Case {
    const char* name;
    bool exists;
    unsigned old_mode;
    unsigned want_mode;
  };
  const Case cases[] = {
      {"over a file of mode 0640", true, 0640, 0640},
      {"over an executable", true, 0755, 0755},
      {"over a set-id file", true, 04755, 0755},  // the box's bytes never get a set-id bit
      {"a new file", false, 0, 0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    const fs::path target = t.allowed / "report.txt";
    if (c.exists) {
      write_file(target, "old contents");
      ASSERT_EQ(::chmod(target.c_str(), c.old_mode), 0);
    }
    PartialFile partial = partial_for(t, "report.txt");
    EXPECT_TRUE(fs::exists(t.allowed / ".report.txt.vantrel-marn-partial"));
    ASSERT_TRUE(partial.write(bytes_of("new")).ok());
    ASSERT_TRUE(partial.complete().ok());
    auto placed = partial.put_in_place(true);
    ASSERT_TRUE(placed.ok());
    EXPECT_EQ(*placed, PartialFile::Placed::done);
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(mode_of(target), c.want_mode);
    EXPECT_FALSE(fs::exists(t.allowed / ".report.txt.vantrel-marn-partial"));
  }
}

TEST(PartialFile, PlantedLinkAtThePartialNameWritesNothingOutside) {
  Tree t;
  const fs::path victim = t.outside / "victim.txt";
  write_file(victim, "untouched");
  fs::create_symlink(victim, t.allowed / ".report.txt.vantrel-marn-partial");
  PartialFile partial = partial_for(t, "report.txt");
  ASSERT_TRUE(partial.write(bytes_of("pushed")).ok());
  ASSERT_TRUE(partial.complete().ok());
  ASSERT_TRUE(partial.put_in_place(true).ok());
  EXPECT_EQ(read_file(victim), "untouched");
  EXPECT_EQ(read_file(t.allowed / "report.txt"), "pushed");
  EXPECT_FALSE(fs::is_symlink(t.allowed / "report.txt"));
}

TEST(PartialFile, WithoutReplaceAFileThatAppearedMeanwhileStays) {
  Tree t;
  PartialFile partial = partial_for(t, "report.txt");
  ASSERT_TRUE(partial.write(bytes_of("pushed")).ok());
  ASSERT_TRUE(partial.complete().ok());
  write_file(t.allowed / "report.txt", "theirs");  // appeared during the transfer
  auto placed = partial.put_in_place(false);
  ASSERT_TRUE(placed.ok());
  EXPECT_EQ(*placed, PartialFile::Placed::target_exists);
  partial.discard();
  EXPECT_EQ(read_file(t.allowed / "report.txt"), "theirs");
  EXPECT_FALSE(fs::exists(t.allowed / ".report.txt.vantrel-marn-partial"));
}

TEST(PartialFile, DroppedUnfinishedLeavesNothingBehind) {
  Tree t;
  write_file(t.allowed / "report.txt", "old");
  {
    PartialFile partial = partial_for(t, "report.txt");
    ASSERT_TRUE(partial.write(bytes_of("half")).ok());
  }
  EXPECT_FALSE(fs::exists(t.allowed / ".report.txt.vantrel-marn-partial"));
  EXPECT_EQ(read_file(t.allowed / "report.txt"), "old");
}

// Once the file is renamed into place the push is done, even when the folder can't be flushed.
TEST(PartialFile, AFailedFolderFlushAfterTheRenameStillPlacesTheFile) {
  Tree t;
  PartialFile partial = partial_for(t, "report.txt");
  ASSERT_TRUE(partial.write(bytes_of("pushed")).ok());
  ASSERT_TRUE(partial.complete().ok());
  testing::g_fail_folder_flush = true;
  auto placed = partial.put_in_place(true);
  testing::g_fail_folder_flush = false;
  ASSERT_TRUE(placed.ok()) << placed.error().full();
  EXPECT_EQ(*placed, PartialFile::Placed::done);
  EXPECT_EQ(read_file(t.allowed / "report.txt"), "pushed");
}

// Any name that fits the folder can be pushed: the partial name never passes the name length.
TEST(PartialFile, ALongNameGetsAShortPartialNameOfItsOwn) {
  const std::string longest(NAME_MAX, 'a');
  const std::string other = std::string(NAME_MAX - 1, 'a') + "b";
  const std::string invalid(NAME_MAX, '\xff');  // each byte becomes three when made valid
  std::set<std::string> names;
  for (const std::string& target : {longest, other, invalid, std::string(NAME_MAX - 22, 'c')}) {
    const std::string partial = partial_name(target);
    EXPECT_LE(partial.size(), static_cast<std::size_t>(NAME_MAX));
    EXPECT_TRUE(partial.ends_with(".vantrel-marn-partial"));
    names.insert(partial);
  }
  EXPECT_EQ(names.size(), 4u);  // two names that start alike don't share a partial file
  EXPECT_EQ(partial_name(std::string(NAME_MAX - 22, 'c')), "." + std::string(NAME_MAX - 22, 'c') + ".vantrel-marn-partial");

  Tree t;
  PartialFile partial = partial_for(t, longest);
  ASSERT_TRUE(partial.write(bytes_of("long")).ok());
  ASSERT_TRUE(partial.complete().ok());
  ASSERT_TRUE(partial.put_in_place(true).ok());
  EXPECT_EQ(read_file(t.allowed / longest), "long");
}

TEST(PartialFile, NamesTheTemporaryFileAfterTheTarget) {
  EXPECT_EQ(partial_name("report.txt"), ".report.txt.vantrel-marn-partial");
  EXPECT_EQ(partial_name("bad\xff"), ".bad\xef\xbf\xbd.vantrel-marn-partial");
}

// ---- Push locks

TEST(PushLocks, SecondPushOfOneTargetWaitsForTheFirst) {
  Runtime rt(2);
  PushLocks locks;
  const PushLockKey key{1, 2, "report.txt"};
  const PushLockKey other{1, 2, "other.txt"};
  StopSignal never;

  auto first = block_on(rt, locks.lock(key, never), deadline(5s));
  ASSERT_TRUE(first.has_value() && first->has_value());
  // Another target is free at once.
  auto unrelated = block_on(rt, locks.lock(other, never), deadline(5s));
  ASSERT_TRUE(unrelated.has_value() && unrelated->has_value());

  Flag second_held;
  auto held_slot = std::make_shared<std::optional<PushLocks::Held>>();
  auto second = [](PushLocks& l, PushLockKey k, StopSignal s, Flag f,
                   std::shared_ptr<std::optional<PushLocks::Held>> slot) -> Task<void> {
    auto got = co_await l.lock(std::move(k), s);
    if (got) slot->emplace(std::move(*got));
    f.set();
  };
  rt.spawn(second(locks, key, never, second_held, held_slot), "second push");
  EXPECT_TRUE(testing::stays_for(100ms, [&] { return !second_held.is_set(); }));

  first->reset();  // the first push renamed its file
  auto woke = block_on(rt, [](Flag f) -> Task<void> { (void)co_await next_of(f, deadline(5s)); }(second_held),
                       deadline(6s));
  (void)woke;
  EXPECT_TRUE(second_held.is_set());
  EXPECT_TRUE(held_slot->has_value());

  // A waiter that is stopped gives up and leaves nothing behind.
  StopSignal stop;
  stop.request_stop();
  auto stopped = block_on(rt, locks.lock(key, stop), deadline(5s));
  ASSERT_TRUE(stopped.has_value());
  EXPECT_FALSE(stopped->has_value());
  held_slot->reset();
  unrelated->reset();
  EXPECT_EQ(locks.size(), 0u);
}

}  // namespace
}  // namespace marn
