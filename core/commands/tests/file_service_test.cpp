#include "core/commands/file_service.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <climits>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/async/async.hpp"
#include "core/base/durations.hpp"
#include "core/commands/service_stream.hpp"
#include "core/commands/tests/scoped_limit.hpp"
#include "core/app/core.hpp"
#include "core/web/fake_browser_manager.hpp"
#include "core/app/fake_credential_store.hpp"
#include "testing/activity.hpp"
#include "testing/eventually.hpp"
#include "testing/stream_box.hpp"
#include "testing/temp_dir.hpp"
#include "core/tunnel/stream_table.hpp"
#include "core/tunnel/message.hpp"

namespace marn {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::mode_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using namespace std::chrono_literals;

constexpr std::string_view kOutside = "outside the folders you allowed in Vantrel Marn, and not allowed on the computer";
constexpr std::string_view kNotAllowed = "not allowed on the computer (the person said no, or didn't answer)";

using testing::BoxEvent;

std::vector<std::uint8_t> framed(MessageKind kind, std::string_view payload) {
  return testing::framed(static_cast<std::uint8_t>(kind), payload);
}

// The box's end of one files stream (the kit's StreamBox), with the service run as the table
// runs it, so the end comes back through the table's guard.
class BoxStream : public testing::StreamBox {
 public:
  BoxStream(Runtime& rt, std::shared_ptr<Services> services, std::uint32_t id)
      : StreamBox(Options{StreamKind::files, id, kStreamWindow, false}) {
    task.services = std::move(services);
    task.target.service = "files";
    ServeStream serve = [&pool = rt.blocking()](StreamTask t) { return serve_file(std::move(t), pool); };
    done_ = rt.spawn(serve_guarded(std::move(serve), task, ended_), "serve_file");
  }
  ~BoxStream() { stop(); }

  void send_bytes(std::vector<std::uint8_t> bytes) { (void)deliver(std::move(bytes)); }
  void send(const json& value) { send_bytes(framed(MessageKind::json, value.dump())); }
  void send_binary(std::string_view bytes) { send_bytes(framed(MessageKind::binary, bytes)); }

  json next_json(std::chrono::milliseconds limit = 20s) { return next(limit).as_json(); }
  // Every JSON message up to the end, which must be END.
  std::vector<json> rest() {
    std::vector<json> out;
    for (;;) {
      auto e = next();
      if (e.kind == BoxEvent::Kind::end) return out;
      if (e.kind != BoxEvent::Kind::message) {
        ADD_FAILURE() << "the stream did not end with END";
        return out;
      }
      out.push_back(e.as_json());
    }
  }
  // The binary messages' bytes up to the next JSON message, which is given back.
  json drain_binary(std::uint64_t& bytes, std::uint64_t& messages, std::string* keep = nullptr) {
    for (;;) {
      auto e = next();
      if (e.kind != BoxEvent::Kind::message) return json("no message");
      if (e.message_kind() != static_cast<std::uint8_t>(MessageKind::binary)) return e.as_json();
      const std::string body = e.body();
      bytes += body.size();
      ++messages;
      if (keep) keep->append(body);
    }
  }
  bool task_ended(std::chrono::milliseconds limit = 10s) {
    return testing::eventually([&] { return done_.is_set(); }, limit) && ended_.try_recv() == task.stream_id;
  }

 private:
  Queue<std::uint32_t> ended_ = Queue<std::uint32_t>::unbounded();
  Flag done_;
};

// A core in a temporary folder, a runtime, and a work folder that tests allow.
class FileService : public ::testing::Test {
 protected:
  void SetUp() override {
    open_core_with(Durations{});
    root_ = fs::canonical(work_.path());
    fs::create_directories(root_ / "work");
    fs::create_directories(root_ / "other");
  }
  void TearDown() override {
    streams_.clear();
    rt_.shutdown(deadline(5s));
  }

  // (Re)opens the core over the data folder with `limits`; a test that shortens a limit calls
  // it first.
  void open_core_with(const Durations& limits) {
    CorePlatform platform{nullptr, std::make_shared<FakeBrowserManager>(data_.path())};
    platform.environment.durations = limits;
    auto opened = open_core(data_.path(), std::make_shared<FakeCredentialStore>(), "test", std::move(platform));
    ASSERT_TRUE(opened.ok());
    core_ = std::move(opened).value();
  }

  Services& services() { return *core_->services; }
  fs::path work() const { return root_ / "work"; }
  fs::path other() const { return root_ / "other"; }

  void allow(const fs::path& folder, AskMode ask = AskMode::never) {
    auto changed = services().change_settings([&](Settings& s) {
      AllowedFolder f;
      f.path = folder.string();
      f.ask = ask;
      s.folders.push_back(f);
    });
    ASSERT_TRUE(changed.saved) << changed.saved.error().full();
  }

  BoxStream& open() {
    streams_.push_back(std::make_unique<BoxStream>(rt_, core_->services, next_id_++));
    return *streams_.back();
  }

  // A request's whole exchange: every JSON message up to END.
  std::vector<json> exchange(const json& request) {
    auto& s = open();
    s.send(request);
    return s.rest();
  }

  // Answers the next question the person is asked; its record.
  PendingApproval answer_next(bool allow) {
    std::vector<PendingApproval> views;
    if (!testing::eventually([&] { return !(views = services().oversight.approval_views()).empty(); })) {
      ADD_FAILURE() << "nobody was asked";
      return {};
    }
    services().oversight.answer_approval(views.front().id, allow);
    return views.front();
  }

  std::vector<json> activity() const { return testing::activity_lines(data_.path()); }
  json last_activity() const {
    auto all = activity();
    return all.empty() ? json() : all.back();
  }

  TempDir data_;
  TempDir work_;
  fs::path root_;
  std::shared_ptr<Core> core_;
  Runtime rt_{4};
  std::vector<std::unique_ptr<BoxStream>> streams_;
  std::uint32_t next_id_ = 1;
};

json refused(std::string_view text) { return json{{"message", text}, {"t", "refused"}}; }

// ---- The first message

TEST_F(FileService, FirstMessageThatIsNoRequestResetsTheStream) {
  open_core_with(scaled(Durations{}, 0.002));  // the first request's 30 s become 60 ms
  struct Case {
    const char* name;
    void (*act)(BoxStream&);
    const char* reason;
  };
  const Case cases[] = {
      {"binary data first", [](BoxStream& s) { s.send_binary("abc"); }, "expected a file request"},
      {"the box ends at once", [](BoxStream& s) { s.end(); }, "expected a file request"},
      {"an undecodable message", [](BoxStream& s) { s.send_bytes(framed(MessageKind::json, "{nope")); },
       "expected a file request"},
      {"nothing within the limit", [](BoxStream&) {}, "expected a file request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& s = open();
    c.act(s);
    auto e = s.next();
    EXPECT_TRUE(s.opened());
    ASSERT_EQ(e.kind, BoxEvent::Kind::reset);
    EXPECT_EQ(e.reason, c.reason);
    EXPECT_TRUE(s.task_ended());
  }
  EXPECT_TRUE(activity().empty());  // nothing to log before a request
}

TEST_F(FileService, StopWhileWaitingForTheRequestResets) {
  auto& s = open();
  auto ok = s.frame();  // sent before the service waits for the request
  ASSERT_TRUE(ok);
  EXPECT_TRUE(std::holds_alternative<frame::OpenOk>(*ok));
  s.stop();
  EXPECT_TRUE(s.task_ended());
  EXPECT_TRUE(activity().empty());
}

TEST_F(FileService, RequestsRefusedBeforeAnyFileIsTouched) {
  allow(work());
  struct Case {
    const char* name;
    json request;
    std::string message;
    std::string activity_path;
    std::string detail;
  };
  const Case cases[] = {
      {"no operation", json{{"path", "a.txt"}}, "unknown file operation \"\"", "a.txt", ": unknown file operation \"\""},
      {"a JSON array", json::array({1, 2}), "unknown file operation \"\"", "", ": unknown file operation \"\""},
      {"an unknown operation", json{{"t", "copy"}, {"path", "a"}}, "unknown file operation \"copy\"", "a",
       "copy: unknown file operation \"copy\""},
      {"an operation needing escapes", json{{"t", "a\"b\\\n"}}, R"(unknown file operation "a\"b\\\n")", "",
       "a\"b\\\n: unknown file operation \"a\\\"b\\\\\\n\""},
      {"no path", json{{"t", "pull"}}, "empty path", "", "pull: empty path"},
      {"a climb out of a missing folder", json{{"t", "list"}, {"path", "missing/../../x"}},
       "missing/../../x: no such place", "missing/../../x", "list: missing/../../x: no such place"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exchange(c.request), std::vector<json>{refused(c.message)});
    const json a = last_activity();
    EXPECT_EQ(a["kind"], "file");
    EXPECT_EQ(a["action"], "refused");
    EXPECT_EQ(a["path"], c.activity_path);
    EXPECT_EQ(a["detail"], c.detail);
  }
}

// ---- Pull

TEST_F(FileService, PullsAFileInsideAFolderWithoutAskingInAnyMode) {
  allow(work(), AskMode::every);
  write_file(work() / "notes.txt", "hello notes");
  auto& s = open();
  s.send(json{{"t", "pull"}, {"path", "notes.txt"}, {"by", "yeb"}});
  const std::string shown = (work() / "notes.txt").string();
  EXPECT_EQ(s.next_json(), (json{{"path", shown}, {"size", 11}, {"t", "file"}}));
  std::uint64_t bytes = 0, messages = 0;
  std::string got;
  EXPECT_EQ(s.drain_binary(bytes, messages, &got), (json{{"bytes", 11}, {"t", "done"}}));
  EXPECT_EQ(got, "hello notes");
  EXPECT_TRUE(s.rest().empty());
  EXPECT_TRUE(s.task_ended());
  const json a = last_activity();
  EXPECT_EQ(a["action"], "pull");
  EXPECT_EQ(a["path"], shown);
  EXPECT_EQ(a["by"], "yeb");
  EXPECT_EQ(a["bytes"], 11);
}

TEST_F(FileService, PullOfASparseGibibyteStreamsItAllAndOneByteMoreIsRefused) {
  allow(work());
  const fs::path big = work() / "big.bin";
  {
    std::ofstream(big).close();
    fs::resize_file(big, kMaxFileBytes);
  }
  auto& s = open();
  s.send(json{{"t", "pull"}, {"path", big.string()}});
  EXPECT_EQ(s.next_json()["size"], kMaxFileBytes);
  std::uint64_t bytes = 0, messages = 0;
  EXPECT_EQ(s.drain_binary(bytes, messages), (json{{"bytes", kMaxFileBytes}, {"t", "done"}}));
  EXPECT_EQ(bytes, kMaxFileBytes);
  EXPECT_EQ(messages, kMaxFileBytes / kPullReadBytes);  // one message per read of 64 KiB
  EXPECT_TRUE(s.rest().empty());

  fs::resize_file(big, kMaxFileBytes + 1);
  EXPECT_EQ(exchange(json{{"t", "pull"}, {"path", big.string()}}),
            std::vector<json>{refused("too big (1024.0 MB; the limit is 1 GB)")});
}

TEST_F(FileService, PullFailuresAreRefusals) {
  allow(work());
  fs::create_directory(work() / "folder");
  fs::create_symlink("gone", work() / "dangling");
  fs::create_symlink(other() / "gone", work() / "dangling-out");
  struct Case {
    const char* name;
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {"a folder", "folder", "not a file"},
      {"a missing file", "absent.txt", "can't read it: no such file or directory"},
      {"a dangling link", "dangling", "can't read it: no such file or directory"},
      // Beneath a folder an absolute link is never followed: it could name any place.
      {"a dangling link out of the folder", "dangling-out", "can't read it: invalid cross-device link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exchange(json{{"t", "pull"}, {"path", c.path}}), std::vector<json>{refused(c.message)});
  }
}

// ---- List

TEST_F(FileService, ListsAFolderSortedByNameAndAFileAsItself) {
  allow(work());
  write_file(work() / "b.txt", "12345");
  write_file(work() / "B.txt", "1");
  fs::create_directory(work() / "a-folder");
  fs::create_directory_symlink(other(), work() / "link-to-folder");
  {
    const auto reply = exchange(json{{"t", "list"}, {"path", work().string()}});
    ASSERT_EQ(reply.size(), 1u);
    const json& r = reply[0];
    EXPECT_EQ(r["t"], "entries");
    EXPECT_EQ(r["dir"], true);
    EXPECT_EQ(r["more"], false);
    EXPECT_EQ(r["path"], work().string());
    std::vector<std::string> names;
    for (const auto& e : r["entries"]) names.push_back(e["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"B.txt", "a-folder", "b.txt", "link-to-folder"}));  // byte order
    EXPECT_EQ(r["entries"][0]["size"], 1);
    EXPECT_EQ(r["entries"][1]["dir"], true);
    EXPECT_EQ(r["entries"][1]["size"], 0);
    EXPECT_EQ(r["entries"][3]["dir"], false);  // a link is listed as itself
    EXPECT_EQ(r["entries"][3]["size"], 0);
    EXPECT_TRUE(r["entries"][2]["modifiedMs"].is_number_unsigned());
    EXPECT_EQ(last_activity()["bytes"], 4);
  }
  {
    const auto reply = exchange(json{{"t", "list"}, {"path", "b.txt"}});
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(reply[0]["dir"], false);
    ASSERT_EQ(reply[0]["entries"].size(), 1u);
    EXPECT_EQ(reply[0]["entries"][0]["name"], "b.txt");
    EXPECT_EQ(reply[0]["entries"][0]["size"], 5);
  }
  {
    // Listing the link itself lists the folder it points to (outside, so it asks).
    services().oversight.set_can_ask(true);
    write_file(other() / "inside-other", "x");
    auto& s = open();
    s.send(json{{"t", "list"}, {"path", "link-to-folder"}});
    EXPECT_EQ(s.next_json()["t"], "waiting");
    answer_next(true);
    const auto reply = s.rest();
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(reply[0]["path"], other().string());
    EXPECT_EQ(reply[0]["entries"][0]["name"], "inside-other");
  }
}

TEST_F(FileService, ListHoldsAtMost2000EntriesAndSaysThereIsMore) {
  allow(work());
  const fs::path many = work() / "many";
  fs::create_directory(many);
  for (int i = 0; i < 2500; ++i) std::ofstream(many / ("f" + std::to_string(i))).close();
  const auto reply = exchange(json{{"t", "list"}, {"path", "many"}});
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(reply[0]["more"], true);
  ASSERT_EQ(reply[0]["entries"].size(), kMaxListEntries);
  std::vector<std::string> names;
  for (const auto& e : reply[0]["entries"]) names.push_back(e["name"]);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

// ---- Push

struct PushCase {
  const char* name;
  std::string target;                 // relative to the work folder
  std::optional<std::string> before;  // the target's contents before, if any
  json request_extra;                 // size, overwrite
  std::vector<std::string> chunks;    // binary messages
  std::optional<json> last;           // the closing message; none: the box ends the stream
  std::string answer;                 // "ok" or the refusal text
  std::optional<std::string> after;   // the target's contents after; none: absent
};

TEST_F(FileService, PushWritesTheWholeFileOrNothing) {
  allow(work());
  const json end = {{"t", "end"}};
  const PushCase cases[] = {
      {"into new folders", "new/sub/report.txt", std::nullopt, {{"size", 11}}, {"hello ", "world"}, end, "ok",
       "hello world"},
      {"an empty file", "empty.txt", std::nullopt, {{"size", 0}}, {}, end, "ok", ""},
      {"over a file, overwrite missing", "f.txt", "old", {{"size", 3}}, {"new"}, end, "ok", "new"},
      {"over a file, overwrite false", "f.txt", "old", {{"size", 3}, {"overwrite", false}}, {}, std::nullopt,
       "a file is already there", "old"},
      {"overwrite not a bool", "f.txt", "old", {{"size", 3}, {"overwrite", "no"}}, {"new"}, end, "ok", "new"},
      {"one byte more than announced", "f.txt", "old", {{"size", 3}}, {"ne", "ww"}, std::nullopt,
       "more bytes than announced", "old"},
      {"fewer bytes than announced", "f.txt", "old", {{"size", 5}}, {"new"}, end, "got 3 of 5 bytes", "old"},
      {"another JSON message", "f.txt", "old", {{"size", 3}}, {"new"}, json{{"t", "stop"}}, "unexpected message",
       "old"},
      {"the box ends early", "f.txt", "old", {{"size", 3}}, {"ne"}, std::nullopt, "the box ended early", "old"},
      {"above the limit", "f.txt", "old", {{"size", kMaxFileBytes + 1}}, {}, std::nullopt,
       "too big (the limit is 1 GB)", "old"},
      {"a negative size counts as 0", "neg.txt", std::nullopt, {{"size", -5}}, {}, end, "ok", ""},
      {"a folder as the target", "new", std::nullopt, {{"size", 1}}, {}, std::nullopt,
       "that's a folder; give a file path", std::nullopt},
  };
  fs::create_directory(work() / "new");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = work() / c.target;
    if (c.before) write_file(target, *c.before);
    json request = {{"t", "push"}, {"path", c.target}};
    request.update(c.request_extra);
    auto& s = open();
    s.send(request);
    auto first = s.next_json();
    if (first["t"] == "ready") {
      for (const auto& chunk : c.chunks) s.send_binary(chunk);
      if (c.last) {
        s.send(*c.last);
      } else {
        s.end();
      }
      first = s.next_json();
    }
    if (c.answer == "ok") {
      EXPECT_EQ(first, (json{{"bytes", c.after->size()}, {"path", target.string()}, {"t", "ok"}}));
    } else {
      EXPECT_EQ(first, refused(c.answer));
    }
    EXPECT_EQ(s.next().kind, BoxEvent::Kind::end);
    if (c.after) {
      EXPECT_EQ(read_file(target), *c.after);
    } else if (c.target != "new") {
      EXPECT_FALSE(fs::exists(target));
    }
    EXPECT_FALSE(fs::exists(target.parent_path() / ("." + target.filename().string() + ".vantrel-marn-partial")));
    if (c.target != "new") fs::remove(target);
  }
  const json a = last_activity();
  EXPECT_EQ(a["action"], "refused");
  EXPECT_EQ(a["detail"], "push: that's a folder; give a file path");
}

// A name as long as the folder allows is pushed like any other, whatever its partial file is called.
TEST_F(FileService, PushesANameOfTheLongestLength) {
  allow(work());
  const std::string name(NAME_MAX, 'n');
  auto& s = open();
  s.send(json{{"t", "push"}, {"path", name}, {"size", 4}});
  ASSERT_EQ(s.next_json()["t"], "ready");
  s.send_binary("long");
  s.send(json{{"t", "end"}});
  EXPECT_EQ(s.next_json(), (json{{"bytes", 4}, {"path", (work() / name).string()}, {"t", "ok"}}));
  EXPECT_EQ(read_file(work() / name), "long");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(work())) ++entries;
  EXPECT_EQ(entries, 1u);  // no partial file left behind
}

// However deep a tree the box pushed, deleting it never runs out of open files halfway.
TEST_F(FileService, DeletesATreeDeeperThanTheOpenFilesLimit) {
  allow(work());
  std::string path;
  for (int i = 0; i < 1500; ++i) path += "d/";
  path += "f.txt";
  {
    auto& s = open();
    s.send(json{{"t", "push"}, {"path", path}, {"size", 1}});
    ASSERT_EQ(s.next_json()["t"], "ready");
    s.send_binary("x");
    s.send(json{{"t", "end"}});
    ASSERT_EQ(s.next_json()["t"], "ok");
  }
  std::vector<json> reply;
  {
    testing::ScopedLimit limit(RLIMIT_NOFILE, 1024);
    reply = exchange(json{{"t", "delete"}, {"path", "d"}});
  }
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(reply[0], (json{{"bytes", nullptr}, {"path", (work() / "d").string()}, {"t", "ok"}}));
  EXPECT_FALSE(fs::exists(work() / "d"));
}

TEST_F(FileService, PushOverAFileKeepsItsModeAndAPlantedPartialLinkWritesNothingOutside) {
  allow(work());
  const fs::path target = work() / "script.sh";
  write_file(target, "old");
  ASSERT_EQ(::chmod(target.c_str(), 0750), 0);
  const fs::path victim = other() / "victim";
  write_file(victim, "untouched");
  fs::create_symlink(victim, work() / ".script.sh.vantrel-marn-partial");

  auto& s = open();
  s.send(json{{"t", "push"}, {"path", "script.sh"}, {"size", 4}});
  ASSERT_EQ(s.next_json()["t"], "ready");
  s.send_binary("new!");
  s.send(json{{"t", "end"}});
  EXPECT_EQ(s.next_json()["t"], "ok");
  EXPECT_EQ(read_file(target), "new!");
  EXPECT_EQ(mode_of(target), 0750u);
  EXPECT_EQ(read_file(victim), "untouched");
  EXPECT_FALSE(fs::exists(fs::symlink_status(work() / ".script.sh.vantrel-marn-partial")));
  const json a = last_activity();
  EXPECT_EQ(a["action"], "push");
  EXPECT_EQ(a["bytes"], 4);
}

// Writes that fail partway (the file may grow no further, as on a full disk) refuse the push,
// however many messages were batched behind the failing one, and leave the old file as it was.
TEST_F(FileService, APushWhoseWritesFailIsRefusedAndWritesNothingInPlace) {
  allow(work());
  write_file(work() / "f.txt", "old");
  const std::string chunk(32768, 'x');
  constexpr int kChunks = 96;  // 3 MiB: beyond the limit and over more than one batch
  std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
  json answer;
  {
    testing::ScopedLimit limit(RLIMIT_FSIZE, 1 << 20);
    auto& s = open();
    s.send(json{{"t", "push"}, {"path", "f.txt"}, {"size", kChunks * chunk.size()}});
    ASSERT_EQ(s.next_json()["t"], "ready");
    for (int i = 0; i < kChunks; ++i) s.send_binary(chunk);
    s.send(json{{"t", "end"}});
    answer = s.next_json();
  }
  std::signal(SIGXFSZ, SIG_DFL);
  EXPECT_EQ(answer, refused("write failed: file too large"));
  EXPECT_EQ(read_file(work() / "f.txt"), "old");
  EXPECT_FALSE(fs::exists(work() / ".f.txt.vantrel-marn-partial"));
}

TEST_F(FileService, StopDuringAPushRemovesThePartialFile) {
  allow(work());
  write_file(work() / "f.txt", "old");
  auto& s = open();
  s.send(json{{"t", "push"}, {"path", "f.txt"}, {"size", 10}});
  ASSERT_EQ(s.next_json()["t"], "ready");
  s.send_binary("12345");
  const fs::path partial = work() / ".f.txt.vantrel-marn-partial";
  (void)testing::eventually([&] { return fs::file_size(partial) >= 5; }, 5s);
  s.stop();
  EXPECT_TRUE(s.task_ended());
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_EQ(read_file(work() / "f.txt"), "old");
  EXPECT_EQ(last_activity()["detail"], "push: stopped on the computer");
}

TEST_F(FileService, TwoPushesToOneTargetRunOneAfterTheOther) {
  allow(work());
  auto& a = open();
  a.send(json{{"t", "push"}, {"path", "shared.txt"}, {"size", 4}});
  ASSERT_EQ(a.next_json()["t"], "ready");
  auto& b = open();
  b.send(json{{"t", "push"}, {"path", work().string() + "//shared.txt"}, {"size", 6}});
  // The second waits for the lock and says nothing until the first is in place.
  EXPECT_EQ(b.next(200ms).kind, BoxEvent::Kind::timed_out);
  a.send_binary("AA");
  b.send_binary("BBB");  // early: the box may send before ready, it waits in the queue
  a.send_binary("AA");
  a.send(json{{"t", "end"}});
  EXPECT_EQ(a.next_json()["t"], "ok");
  EXPECT_EQ(read_file(work() / "shared.txt"), "AAAA");
  ASSERT_EQ(b.next_json()["t"], "ready");
  b.send_binary("BBB");
  b.send(json{{"t", "end"}});
  EXPECT_EQ(b.next_json()["t"], "ok");
  EXPECT_EQ(read_file(work() / "shared.txt"), "BBBBBB");
}

TEST_F(FileService, PushWithoutOverwriteNeverReplacesAFileThatAppeared) {
  allow(work());
  auto& s = open();
  s.send(json{{"t", "push"}, {"path", "late.txt"}, {"size", 4}, {"overwrite", false}});
  ASSERT_EQ(s.next_json()["t"], "ready");
  write_file(work() / "late.txt", "theirs");  // appears during the transfer
  s.send_binary("mine");
  s.send(json{{"t", "end"}});
  EXPECT_EQ(s.next_json(), refused("a file is already there"));
  EXPECT_EQ(read_file(work() / "late.txt"), "theirs");
  EXPECT_FALSE(fs::exists(work() / ".late.txt.vantrel-marn-partial"));
}

// ---- Delete

TEST_F(FileService, DeletesWhatTheReplyNamesAndNothingBeyondIt) {
  allow(work());
  write_file(other() / "keep.txt", "keep");
  struct Case {
    const char* name;
    void (*build)(const fs::path& work, const fs::path& other);
    std::string path;       // the request
    fs::path gone;          // relative to work: absent afterwards
    std::string reply_path; // relative to root: the reply's path
  };
  const Case cases[] = {
      {"a file", [](const fs::path& w, const fs::path&) { write_file(w / "f.txt", "x"); }, "f.txt", "f.txt",
       "work/f.txt"},
      {"a folder holding a link to another folder",
       [](const fs::path& w, const fs::path& o) {
         fs::create_directories(w / "tree" / "deep");
         write_file(w / "tree" / "deep" / "a.txt", "x");
         fs::create_directory_symlink(o, w / "tree" / "deep" / "to-other");
       },
       "tree", "tree", "work/tree"},
      {"a link whose target exists acts on the target",
       [](const fs::path& w, const fs::path&) {
         write_file(w / "real.txt", "x");
         fs::create_symlink("real.txt", w / "alias");
       },
       "alias", "real.txt", "work/real.txt"},
      {"a dangling link is removed itself",
       [](const fs::path& w, const fs::path& o) { fs::create_symlink(o / "nothing", w / "dangling"); }, "dangling",
       "dangling", "work/dangling"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.build(work(), other());
    const auto reply = exchange(json{{"t", "delete"}, {"path", c.path}});
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(reply[0], (json{{"bytes", nullptr}, {"path", (root_ / c.reply_path).string()}, {"t", "ok"}}));
    EXPECT_FALSE(fs::exists(fs::symlink_status(work() / c.gone)));
    EXPECT_EQ(read_file(other() / "keep.txt"), "keep");
    const json a = last_activity();
    EXPECT_EQ(a["action"], "delete");
    EXPECT_TRUE(a["bytes"].is_null());
  }
  EXPECT_EQ(exchange(json{{"t", "delete"}, {"path", "absent"}}),
            std::vector<json>{refused("nothing there: no such file or directory")});
  EXPECT_EQ(exchange(json{{"t", "delete"}, {"path", work().string()}}),
            std::vector<json>{refused("that's an allowed folder itself; remove it in Vantrel Marn instead")});
  EXPECT_TRUE(fs::is_directory(work()));
}

TEST_F(FileService, DeleteAsksByTheFolderModeAndRemembersAYesInModeOnce) {
  services().oversight.set_can_ask(true);
  allow(work(), AskMode::once);
  write_file(work() / "a.txt", "x");
  write_file(work() / "b.txt", "x");
  {
    auto& s = open();
    s.send(json{{"t", "delete"}, {"path", "a.txt"}, {"by", "yeb"}});
    EXPECT_EQ(s.next_json(),
              (json{{"message", "waiting for the person at the computer to allow it"}, {"t", "waiting"}}));
    const PendingApproval q = answer_next(true);
    EXPECT_EQ(q.kind, "delete");
    EXPECT_EQ(q.title, "Yeb wants to delete in work");
    EXPECT_EQ(q.detail, (work() / "a.txt").string());
    EXPECT_EQ(q.folder, work().string());
    EXPECT_EQ(q.note, "If you allow it, Yeb won't ask again before deleting in work.");
    EXPECT_EQ(s.rest().at(0)["t"], "ok");
  }
  EXPECT_TRUE(services().settings_snapshot().folders.at(0).deletes_approved);
  const auto saved = read_file(data_.path() / "zoza.json");
  EXPECT_NE(saved.find("\"deletesApproved\": true"), std::string::npos);
  // The next delete there asks no more.
  EXPECT_EQ(exchange(json{{"t", "delete"}, {"path", "b.txt"}}).at(0)["t"], "ok");
  auto all = activity();
  int approvals = 0;
  for (const auto& a : all) approvals += a["kind"] == "approval" ? 1 : 0;
  EXPECT_EQ(approvals, 1);
}

// Removing a folder removes the allowed folders inside it: their ask mode counts too.
TEST_F(FileService, DeleteOfAFolderHoldingAStricterAllowedFolderAsks) {
  services().oversight.set_can_ask(true);
  allow(work(), AskMode::never);
  fs::create_directories(work() / "tree" / "inner");
  write_file(work() / "tree" / "inner" / "keep.txt", "keep");
  allow(work() / "tree" / "inner", AskMode::every);
  auto& s = open();
  s.send(json{{"t", "delete"}, {"path", "tree"}, {"by", "yeb"}});
  EXPECT_EQ(s.next_json()["t"], "waiting");
  const PendingApproval q = answer_next(false);
  EXPECT_EQ(q.title, "Yeb wants to delete in work");
  EXPECT_EQ(s.rest(), std::vector<json>{refused(kNotAllowed)});
  EXPECT_EQ(read_file(work() / "tree" / "inner" / "keep.txt"), "keep");

  // A folder beside the target, not inside it, doesn't count.
  fs::create_directories(work() / "plain");
  EXPECT_EQ(exchange(json{{"t", "delete"}, {"path", "plain"}}).at(0)["t"], "ok");
}

TEST_F(FileService, DeleteInModeEveryAnsweredNoIsRefused) {
  services().oversight.set_can_ask(true);
  allow(work(), AskMode::every);
  write_file(work() / "a.txt", "x");
  auto& s = open();
  s.send(json{{"t", "delete"}, {"path", "a.txt"}});
  EXPECT_EQ(s.next_json()["t"], "waiting");
  answer_next(false);
  EXPECT_EQ(s.rest(), std::vector<json>{refused(kNotAllowed)});
  EXPECT_TRUE(fs::exists(work() / "a.txt"));
  auto all = activity();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[all.size() - 2]["kind"], "approval");
  EXPECT_EQ(all[all.size() - 2]["what"], "delete " + (work() / "a.txt").string());
  EXPECT_EQ(all[all.size() - 2]["allowed"], false);
}

// ---- Outside every folder

TEST_F(FileService, OutsideWithNobodyToAskIsRefusedWithoutWaiting) {
  allow(work());
  write_file(other() / "secret.txt", "s");
  EXPECT_EQ(exchange(json{{"t", "pull"}, {"path", (other() / "secret.txt").string()}}),
            std::vector<json>{refused(kOutside)});
  auto all = activity();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["kind"], "approval");
  EXPECT_EQ(all[0]["allowed"], false);
  EXPECT_EQ(all[1]["detail"], "pull: " + std::string(kOutside));
}

TEST_F(FileService, OutsideAskedAndAllowedIsServed) {
  services().oversight.set_can_ask(true);
  write_file(other() / "secret.txt", "s3");
  auto& s = open();
  s.send(json{{"t", "pull"}, {"path", (other() / "secret.txt").string()}, {"by", "session:abc"}});
  EXPECT_EQ(s.next_json()["t"], "waiting");
  const PendingApproval q = answer_next(true);
  EXPECT_EQ(q.kind, "outside");
  EXPECT_EQ(q.title, "A Vantrel session (abc) wants to copy (read) a file outside your allowed folders");
  EXPECT_FALSE(q.folder.has_value());
  EXPECT_FALSE(q.note.has_value());
  EXPECT_EQ(s.next_json()["t"], "file");
  std::uint64_t bytes = 0, messages = 0;
  EXPECT_EQ(s.drain_binary(bytes, messages)["t"], "done");
  EXPECT_EQ(bytes, 2u);
}

TEST_F(FileService, LinkSwappedInWhileThePersonIsAskedIsRefused) {
  services().oversight.set_can_ask(true);
  allow(work(), AskMode::every);
  fs::create_directory(work() / "sub");
  write_file(work() / "sub" / "victim", "inside");
  write_file(other() / "victim", "outside");
  auto& s = open();
  s.send(json{{"t", "delete"}, {"path", "sub/victim"}});
  EXPECT_EQ(s.next_json()["t"], "waiting");
  // While the question is shown, the folder becomes a link to the other folder.
  fs::rename(work() / "sub", work() / "sub-moved");
  fs::create_directory_symlink(other(), work() / "sub");
  answer_next(true);
  EXPECT_EQ(s.rest(), std::vector<json>{refused(kOutside)});
  EXPECT_EQ(read_file(other() / "victim"), "outside");
  EXPECT_EQ(read_file(work() / "sub-moved" / "victim"), "inside");
}

}  // namespace
}  // namespace marn
