#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/durations.hpp"
#include "testing/eventually.hpp"
#include "testing/temp_dir.hpp"
#include "core/web/browser_profile.hpp"
#include "core/web/devtools_url.hpp"
#include "core/web/presence_pill.hpp"
#include "core/web/tests/browser_harness.hpp"
#include "core/web/tests/tcp_server.hpp"

namespace marn {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;

void make_file(const std::filesystem::path& p, bool executable = true) {
  std::ofstream(p) << "#!/bin/sh\n";
  ::chmod(p.c_str(), executable ? 0755 : 0644);
}

TEST(FindChrome, NamedProgramIsTheOnlyCandidate) {
  TempDir dir;
  std::filesystem::create_directories(dir / "bin");
  make_file(dir / "bin" / "google-chrome");
  make_file(dir / "real");
  std::filesystem::create_directories(dir / "Chromium.app");
  std::filesystem::create_symlink(dir / "real", dir / "link");
  const std::string path = (dir / "bin").string();
  struct Case {
    const char* name;
    std::optional<std::string> named;
    std::optional<ChromeProgram> want;
  };
  const Case cases[] = {
      // Set but empty still rules out the PATH search: the person asked for a program.
      {"empty", std::string(), std::nullopt},
      {"missing", (dir / "nothing").string(), std::nullopt},
      // A folder (an application bundle, say) is not a program.
      {"folder", (dir / "Chromium.app").string(), std::nullopt},
      {"file", (dir / "real").string(), ChromeProgram{dir / "real", "Chromium"}},
      {"link to a file", (dir / "link").string(), ChromeProgram{dir / "link", "Chromium"}},
      {"unset: PATH", std::nullopt, ChromeProgram{dir / "bin" / "google-chrome", "Google Chrome"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env(ScopedEnv::Vars{{"VANTREL_MARN_CHROME", c.named}, {"PATH", path}});
    EXPECT_EQ(find_chrome(), c.want);
  }
}

TEST(FindChrome, NamesInOrderEachAlongPath) {
  TempDir dir;
  for (const char* d : {"a", "b"}) std::filesystem::create_directories(dir / d);
  const std::string path = (dir / "a").string() + "::" + (dir / "b").string();
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> files;  // folder, program
    std::optional<std::pair<const char*, const char*>> want;  // path below dir, display name
  };
  const Case cases[] = {
      {"none", {}, std::nullopt},
      // A name earlier in the list wins even when it is in a later folder.
      {"name before folder", {{"a", "brave-browser"}, {"b", "chromium"}}, std::pair{"b/chromium", "Chromium"}},
      {"first folder", {{"a", "chromium-browser"}, {"b", "chromium-browser"}}, std::pair{"a/chromium-browser", "Chromium"}},
      {"edge over brave", {{"b", "microsoft-edge"}, {"a", "brave-browser"}}, std::pair{"b/microsoft-edge", "Microsoft Edge"}},
      {"brave", {{"b", "brave-browser"}}, std::pair{"b/brave-browser", "Brave"}},
      {"stable", {{"b", "google-chrome-stable"}, {"a", "chromium"}}, std::pair{"b/google-chrome-stable", "Google Chrome"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* d : {"a", "b"}) {
      std::filesystem::remove_all(dir / d);
      std::filesystem::create_directories(dir / d);
    }
    for (const auto& [folder, program] : c.files) make_file(dir / folder / program);
    ScopedEnv env(ScopedEnv::Vars{{"VANTREL_MARN_CHROME", std::nullopt}, {"PATH", path}});
    auto got = find_chrome();
    if (!c.want) {
      EXPECT_EQ(got, std::nullopt);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->path, dir / c.want->first);
    EXPECT_EQ(got->name, c.want->second);
  }
  // A file that can't be run is not a browser on PATH.
  for (const char* d : {"a", "b"}) {
    std::filesystem::remove_all(dir / d);
    std::filesystem::create_directories(dir / d);
  }
  make_file(dir / "a" / "chromium", false);
  ScopedEnv env(ScopedEnv::Vars{{"VANTREL_MARN_CHROME", std::nullopt}, {"PATH", path}});
  EXPECT_EQ(find_chrome(), std::nullopt);
}

TEST(BrowserHeadless, OnlyTheOne) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"1", true}, {std::nullopt, false}, {"", false}, {"true", false}, {"01", false}, {" 1", false}, {"yes", false},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value.value_or("(unset)"));
    ScopedEnv env(ScopedEnv::Vars{{"VANTREL_MARN_BROWSER_HEADLESS", value}});
    EXPECT_EQ(browser_headless(), want);
  }
}

TEST(WelcomePage, DataUrlEscapesAllButTheKeptBytes) {
  const std::string url = welcome_page_url();
  EXPECT_TRUE(url.starts_with("data:text/html;charset=utf-8,%3C!doctype%20html%3E")) << url.substr(0, 80);
  EXPECT_NE(url.find("%3Ctitle%3EYeb's%20browser%3C/title%3E"), std::string::npos);
  EXPECT_NE(url.find("color:%23222%22"), std::string::npos);
  const std::string_view body = std::string_view(url).substr(std::string_view("data:text/html;charset=utf-8,").size());
  for (char c : body) {
    const bool ok = std::isalnum(static_cast<unsigned char>(c)) || std::string_view(",./:;=-_'()!*%").find(c) != std::string_view::npos;
    EXPECT_TRUE(ok) << "unescaped byte " << c;
  }
  // Every escape is two upper-case hexadecimal digits.
  for (std::size_t i = body.find('%'); i != std::string_view::npos; i = body.find('%', i + 1)) {
    ASSERT_LT(i + 2, body.size());
    EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(body[i + 1])) && !std::islower(body[i + 1]));
    EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(body[i + 2])) && !std::islower(body[i + 2]));
  }
  EXPECT_NE(url.find("Sign%20in%20to%20the%20sites%20you%20want%20Yeb%20to%20work%20in"), std::string::npos);
}

TEST(ChromeArgs, OrderAndWordsOfTheEnvironment) {
  {
    ScopedEnv env(ScopedEnv::Vars{{"VANTREL_MARN_CHROME_ARGS", "  --a   --b\t'two words'  "}});
    const auto extra = chrome_args_env();
    // Quotes mean nothing: the two quoted words stay two arguments, quotes kept.
    const std::vector<std::string> want{"--a", "--b", "'two", "words'"};
    EXPECT_EQ(extra, want);
    const auto args = chrome_start_args("/p", true, {"--proxy-server=http://127.0.0.1:9"}, extra);
    const std::vector<std::string> all{"--user-data-dir=/p", "--remote-debugging-port=0", "--no-first-run",
                                       "--no-default-browser-check", "--proxy-server=http://127.0.0.1:9",
                                       "--headless=new", "--remote-debugging-address=127.0.0.1", "--a", "--b",
                                       "'two", "words'", "about:blank"};
    EXPECT_EQ(args, all);
  }
  {
    ScopedEnv env(ScopedEnv::Vars{{"VANTREL_MARN_CHROME_ARGS", std::string("\xff--x")}});
    EXPECT_TRUE(chrome_args_env().empty());  // not UTF-8: ignored as a whole
  }
  const auto visible = chrome_start_args("/p", false, {}, {});
  EXPECT_EQ(visible.size(), 5u);
  EXPECT_EQ(visible.back(), welcome_page_url());
  const std::vector<std::string> window{"--user-data-dir=/p", "--new-window", welcome_page_url()};
  EXPECT_EQ(chrome_new_window_args("/p"), window);
}

TEST(ExitStatusText, CodeOrSignalWithItsName) {
  EXPECT_EQ(exit_status_text(ExitStatus{1, std::nullopt}), "exit status: 1");
  EXPECT_EQ(exit_status_text(ExitStatus{std::nullopt, 9}), "signal: 9 (SIGKILL)");
  EXPECT_EQ(exit_status_text(ExitStatus{std::nullopt, 15}), "signal: 15 (SIGTERM)");
}

TEST(DownloadPreferences, MergedIntoChromesFile) {
  TempDir dir;
  const auto profile = dir / "yeb-browser";
  ASSERT_TRUE(set_download_preferences(profile));  // created with its folders
  auto prefs = nlohmann::json::parse(testing::read_file(profile / "Default" / "Preferences"));
  EXPECT_EQ(prefs["download"]["default_directory"], (profile / "Yeb downloads").string());
  EXPECT_EQ(prefs["download"]["prompt_for_download"], false);

  testing::write_file(profile / "Default" / "Preferences",
                      R"({"profile":{"name":"Yeb"},"download":{"directory_upgrade":true,"default_directory":"/home/a/Downloads"}})");
  ASSERT_TRUE(set_download_preferences(profile));
  prefs = nlohmann::json::parse(testing::read_file(profile / "Default" / "Preferences"));
  EXPECT_EQ(prefs["profile"]["name"], "Yeb");
  EXPECT_EQ(prefs["download"]["directory_upgrade"], true);
  EXPECT_EQ(prefs["download"]["default_directory"], (profile / "Yeb downloads").string());
  EXPECT_EQ(prefs["download"]["prompt_for_download"], false);
}

TEST(DevToolsPortFile, Parsing) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"plain", "9222\n/devtools/browser/abc", 9222},
      {"plus", "+9222\n/devtools/browser/abc\n", 9222},
      {"crlf and blanks", " 9222 \r\n /devtools/browser/abc \r\n", 9222},
      {"too big", "70000\n/devtools/browser/abc", std::nullopt},  // not a 16-bit port
      {"minus", "-1\n/devtools/browser/abc", std::nullopt},
      {"two signs", "++9222\n/devtools/browser/abc", std::nullopt},
      {"letters", "92a2\n/devtools/browser/abc", std::nullopt},
      {"one line", "9222", std::nullopt},  // no path
      // A page's endpoint is not the browser's: the box must drive the whole browser.
      {"page path", "9222\n/devtools/page/abc", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_devtools_port(c.text);
    ASSERT_EQ(got.has_value(), c.port.has_value());
    if (got) {
      EXPECT_EQ(got->port, *c.port);
      EXPECT_EQ(got->path, "/devtools/browser/abc");
    }
  }
}

// An HTTP server standing in for Chrome's version endpoint.
struct VersionServer {
  std::string body;
  std::chrono::milliseconds delay{0};
  std::unique_ptr<testing::TcpServer> server;

  void start() {
    auto got = testing::TcpServer::start("127.0.0.1", 0, [this](int fd) {
      char buffer[4096];
      std::string head;
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      testing::take_time(delay);  // a browser slow to answer
      const std::string answer = fmt::format(
          "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
      (void)testing::write_all(fd, answer.data(), answer.size());
    });
    ASSERT_TRUE(got) << got.error().full();
    server = std::move(*got);
  }
};

TEST(DevToolsUrl, OnlyTheBrowserTheFileNames) {
  TempDir dir;
  VersionServer chrome;
  chrome.start();
  const auto port = chrome.server->port();
  const std::string path = "/devtools/browser/11111111-aaaa";
  const std::string url = fmt::format("ws://127.0.0.1:{}{}", port, path);
  const std::string ours = fmt::format(R"({{"Browser":"Chrome/156","webSocketDebuggerUrl":"ws://localhost:1{}"}})", path);
  const auto request_limit = 500ms;

  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::string body;
    std::chrono::milliseconds delay{0};
    bool want;
    std::optional<ScopedEnv::Vars> env = std::nullopt;
  };
  const Case cases[] = {
      {"missing", std::nullopt, ours, 0ms, false},
      {"not UTF-8", fmt::format("{}\n{}\xff", port, path), ours, 0ms, false},
      // The URL comes from the file, whatever host the answer names; the status isn't looked at.
      {"ours", fmt::format("{}\n{}", port, path), ours, 0ms, true},
      {"plus", fmt::format("+{}\n{}", port, path), ours, 0ms, true},
      {"crlf", fmt::format("{}\r\n{}\r\n", port, path), ours, 0ms, true},
      {"too big a port", fmt::format("70000\n{}", path), ours, 0ms, false},
      // Another chromium took the port after ours went: its id is not the file's.
      {"another chromium", fmt::format("{}\n{}", port, path),
       R"({"webSocketDebuggerUrl":"ws://127.0.0.1:1/devtools/browser/22222222-bbbb"})", 0ms, false},
      {"not JSON", fmt::format("{}\n{}", port, path), "<html>", 0ms, false},
      {"too slow", fmt::format("{}\n{}", port, path), ours, 1500ms, false},
      // A proxy of the environment must not carry a request for this computer away.
      {"proxy set", fmt::format("{}\n{}", port, path), ours, 0ms, true,
       ScopedEnv::Vars{{"http_proxy", "http://127.0.0.1:1"}, {"all_proxy", "http://127.0.0.1:1"},
                       {"HTTP_PROXY", "http://127.0.0.1:1"}, {"no_proxy", std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ScopedEnv> env;
    if (c.env) env.emplace(*c.env);
    std::filesystem::remove(dir / "DevToolsActivePort");
    if (c.file) testing::write_file(dir / "DevToolsActivePort", *c.file);
    chrome.body = c.body;
    chrome.delay = c.delay;
    const auto began = std::chrono::steady_clock::now();
    auto got = devtools_url_blocking(dir.path(), request_limit);
    EXPECT_EQ(got.has_value(), c.want);
    if (got) {
      EXPECT_EQ(*got, url);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1400ms) << "the limit covers the whole exchange";
  }

  // A page's endpoint is refused before any request is made.
  const int before = chrome.server->accepted();
  testing::write_file(dir / "DevToolsActivePort", fmt::format("{}\n/devtools/page/abc", port));
  EXPECT_EQ(devtools_url_blocking(dir.path(), request_limit), std::nullopt);
  EXPECT_EQ(chrome.server->accepted(), before);
}

TEST(PresencePill, CommandsAndSessions) {
  std::uint64_t next_id = 1;
  EXPECT_EQ(cdp_request(next_id, "Target.setDiscoverTargets", R"({"discover":true})"),
            R"({"id":2,"method":"Target.setDiscoverTargets","params":{"discover":true}})");
  EXPECT_EQ(cdp_request(next_id, "Page.enable", "{}", std::string_view("S\"1")),
            R"({"id":3,"method":"Page.enable","params":{},"sessionId":"S\"1"})");
  EXPECT_EQ(next_id, 3u);

  std::vector<std::string> sessions{"a", "b", "a", "c"};
  forget_session(sessions, "a");
  EXPECT_EQ(sessions, (std::vector<std::string>{"b", "c"}));
  forget_session(sessions, "zz");
  EXPECT_EQ(sessions, (std::vector<std::string>{"b", "c"}));

  // The label lives in a closed shadow root, only in a top-level window, on the root element.
  const std::string& script = pill_script();
  for (const char* part : {"window.top !== window", "mode: 'closed'", "DOMContentLoaded", "document.documentElement",
                           "\"vantrel-marn-yeb-is-here\"", "z-index:2147483647", "#6d28d9", "\u25CF Yeb is using this browser"}) {
    EXPECT_NE(script.find(part), std::string::npos) << part;
  }
  EXPECT_NE(pill_removal_script().find("remove()"), std::string::npos);
}

}  // namespace
}  // namespace marn
