// The file service end to end: the devbox opens files streams over a real connection, and the
// test checks what the box received and what reached the disk.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <openssl/evp.h>

#include "core/commands/file_service.hpp"
#include "testing/temp_dir.hpp"
#include "testing/app/zoza_harness.hpp"

namespace marn {
namespace {

namespace fs = std::filesystem;
using namespace marn::testing;

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string file_sha256(const fs::path& p) {
  const std::string bytes = read_file(p);
  return sha256_hex(bytes.data(), bytes.size());
}

// What the files streams use; a base of Linked so that it outlives the connection.
struct Workspace {
  BlockingPool pool{4};
  TempDir work;
  fs::path folder = fs::canonical(work.path());
};

// A linked computer whose files streams are served by serve_file, with one allowed folder.
struct Linked : Workspace, LinkedComputer {
  Linked()
      : LinkedComputer(
            [this](StreamTask task) -> Task<void> {
              if (task.kind == StreamKind::files) return serve_file(std::move(task), pool);
              return serve_hold()(std::move(task));
            },
            [this](ZozaHarness& harness) { allow_commands_in(harness.services(), folder.string(), AskMode::never); }) {}
  int open_with(const json& request) { return LinkedComputer::open_with("files", request); }
};

TEST(FileServiceEndToEnd, PushListPullAndDeleteAFile) {
  Linked l;
  const std::string contents = "line one\nline two\n";
  const std::string target = (l.folder / "docs" / "notes.txt").string();

  const int push = l.open_with(json{{"t", "push"}, {"path", "docs/notes.txt"}, {"size", contents.size()}, {"by", "yeb"}});
  EXPECT_EQ(l.messages(push, 1)[0]["json"], (json{{"t", "ready"}}));
  (void)l.call("message", json{{"stream", push}, {"kind", 1}, {"base64", base64(contents)}});
  (void)l.call("message", json{{"stream", push}, {"json", {{"t", "end"}}}});
  EXPECT_EQ(l.messages(push, 1)[0]["json"], (json{{"bytes", contents.size()}, {"path", target}, {"t", "ok"}}));
  l.expect_clean_end(push);
  EXPECT_EQ(read_file(target), contents);

  const int list = l.open_with(json{{"t", "list"}, {"path", "docs"}});
  const json entries = l.messages(list, 1)[0]["json"];
  EXPECT_EQ(entries["t"], "entries");
  ASSERT_EQ(entries["entries"].size(), 1u);
  EXPECT_EQ(entries["entries"][0]["name"], "notes.txt");
  EXPECT_EQ(entries["entries"][0]["size"], contents.size());
  l.expect_clean_end(list);

  const int pull = l.open_with(json{{"t", "pull"}, {"path", target}});
  const json got = l.messages(pull, 3);
  EXPECT_EQ(got[0]["json"], (json{{"path", target}, {"size", contents.size()}, {"t", "file"}}));
  EXPECT_EQ(got[1]["kind"], 1) << got[1].dump();
  EXPECT_EQ(got[2]["json"], (json{{"bytes", contents.size()}, {"t", "done"}}));
  l.expect_clean_end(pull);

  const int del = l.open_with(json{{"t", "delete"}, {"path", "docs"}});
  EXPECT_EQ(l.messages(del, 1)[0]["json"], (json{{"bytes", nullptr}, {"path", (l.folder / "docs").string()}, {"t", "ok"}}));
  l.expect_clean_end(del);
  EXPECT_FALSE(fs::exists(l.folder / "docs"));

  std::vector<std::string> actions;
  for (const auto& a : l.h.activity()) {
    if (a["kind"] == "file") actions.push_back(a["action"]);
  }
  EXPECT_EQ(actions, (std::vector<std::string>{"push", "list", "pull", "delete"}));
}

TEST(FileServiceEndToEnd, ManyMegabytesMoveIntactBothWays) {
  Linked l;
  constexpr std::uint64_t kBytes = 8 * 1024 * 1024 + 17;  // not a whole number of messages
  const fs::path target = l.folder / "blob.bin";
  const json push_request = {{"t", "push"}, {"path", target.string()}, {"size", kBytes}};
  auto pushed = l.call("bulk", json{{"service", "files"},
                                    {"request", push_request},
                                    {"await_json", "ready"},
                                    {"push", kBytes},
                                    {"push_framed", 65536},
                                    {"trailer", {{"t", "end"}}},
                                    {"end", false},
                                    {"parse", true},
                                    {"until_end", true},
                                    {"timeout", 60}});
  ASSERT_EQ(pushed["streams"].size(), 1u) << pushed.dump();
  const json& ps = pushed["streams"][0];
  EXPECT_TRUE(ps["violations"].empty()) << ps.dump();
  ASSERT_FALSE(ps["parsed"]["json"].empty()) << ps.dump();
  EXPECT_EQ(ps["parsed"]["json"].back(), (json{{"bytes", kBytes}, {"path", target.string()}, {"t", "ok"}}));
  EXPECT_EQ(file_sha256(target), devbox_pattern_sha256(kBytes));

  const json pull_request = {{"t", "pull"}, {"path", target.string()}};
  auto pulled = l.call("bulk", json{{"service", "files"},
                                    {"request", pull_request},
                                    {"end", false},
                                    {"parse", true},
                                    {"hash", true},
                                    {"until_end", true},
                                    {"timeout", 60}});
  ASSERT_EQ(pulled["streams"].size(), 1u) << pulled.dump();
  const json& s = pulled["streams"][0];
  EXPECT_TRUE(s["violations"].empty()) << s.dump();
  EXPECT_EQ(pulled["content_received"], kBytes);
  EXPECT_EQ(s["parsed"]["content_sha256"], devbox_pattern_sha256(kBytes));
  EXPECT_EQ(s["parsed"]["json"].back(), (json{{"bytes", kBytes}, {"t", "done"}}));
}

}  // namespace
}  // namespace marn
