#include "core/web/cdp_guard.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace marn {
namespace {

constexpr char kDownloads[] = "/home/p/.local/share/com.vantrel.marn/yeb-browser/Yeb downloads";

// "action|url|detail", with "-" for an absent field.
std::string line(const activity::Browser& e) {
  return fmt::format("{}|{}|{}", e.action, e.url.value_or("-"), e.detail.value_or("-"));
}

std::vector<std::string> lines(const CdpDecision& d) {
  std::vector<std::string> out;
  for (const auto& e : d.activity) out.push_back(line(e));
  return out;
}

std::string refusal(const std::string& reason, const std::string& id = "1", const std::string& session = "") {
  std::string s = R"({"error":{"code":-32000,"message":"Refused by Vantrel Marn on the person's computer: )" + reason +
                  R"("},"id":)" + id;
  if (!session.empty()) s += R"(,"sessionId":")" + session + "\"";
  return s + "}";
}

struct Row {
  std::string message;
  CdpDecision::Kind kind;
  std::string text;  // the reply, or the text Chrome gets
  std::vector<std::string> activity;
};

constexpr auto kForward = CdpDecision::Kind::forward;
constexpr auto kAnswer = CdpDecision::Kind::answer;
constexpr auto kInvalid = CdpDecision::Kind::invalid;

void run_rows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    CdpGuard guard = new_cdp_guard(kDownloads);
    CdpDecision d = guard_cdp_command(row.message, guard);
    EXPECT_EQ(d.kind, row.kind);
    EXPECT_EQ(d.text, row.text);
    EXPECT_EQ(lines(d), row.activity);
  }
}

TEST(CdpGuard, DecisionTable) {
  const std::string domain = "the SystemInfo domain reaches past Yeb's browser profile";
  run_rows({
      {R"({"id":1,"method":"SystemInfo.getInfo","sessionId":"S1"})", kAnswer, refusal(domain, "1", "S1"),
       {"refused|-|SystemInfo.getInfo: " + domain}},
      {R"({"method":"SystemInfo.getInfo"})", kAnswer, refusal(domain, "null"),
       {"refused|-|SystemInfo.getInfo: " + domain}},
      {R"({"id":"x7","method":"Target"})", kAnswer, refusal("not a CDP method", "\"x7\""),
       {"refused|-|Target: not a CDP method"}},
      {R"({"id":2,"method":""})", kAnswer, refusal("not a CDP method", "2"), {"refused|-|: not a CDP method"}},
      {R"({"id":3})", kAnswer, refusal("not a CDP method", "3"), {"refused|-|: not a CDP method"}},
      {R"({"id":4,"method":7})", kAnswer, refusal("not a CDP method", "4"), {"refused|-|: not a CDP method"}},
      // Domains are exact and case-sensitive.
      {R"({"id":5,"method":"page.reload"})", kAnswer,
       refusal("the page domain reaches past Yeb's browser profile", "5"),
       {"refused|-|page.reload: the page domain reaches past Yeb's browser profile"}},
      {R"({"id":6,"method":"Page.reload","sessionId":"S"})", kForward,
       R"({"id":6,"method":"Page.reload","sessionId":"S"})", {}},
      // The guard writes the message itself: keys ascending, compact, numbers exact, and a
      // repeated key once (the value that was judged).
      {R"({ "method" : "Runtime.evaluate", "id" : 18446744073709551615, "params": {"n": -9223372036854775808, "f": 0.1, "e": 1e400 , "s":"\u00e9\ud83d\ude00"}})",
       kInvalid, "", {}},
      {R"({ "method" : "Runtime.evaluate", "id" : 18446744073709551615, "params": {"n": -9223372036854775808, "f": 0.1, "s":"\u00e9\ud83d\ude00"}})",
       kForward, "{\"id\":18446744073709551615,\"method\":\"Runtime.evaluate\",\"params\":{\"f\":0.1,\"n\":-9223372036854775808,\"s\":\"\xc3\xa9\xf0\x9f\x98\x80\"}}",
       {}},
      {R"({"id":7,"method":"Page.navigate","params":{"url":"http://10.0.0.1/"},"method":"Page.reload"})", kForward,
       R"({"id":7,"method":"Page.reload","params":{"url":"http://10.0.0.1/"}})", {}},
      {R"({"id":8,"method":"Page.reload","params":{"url":"http://10.0.0.1/"},"method":"Page.navigate"})", kAnswer,
       refusal("10.0.0.1 is on a private or local network, which Yeb's browser never opens", "8"),
       {"refused|http://10.0.0.1/|Page.navigate: 10.0.0.1 is on a private or local network, which Yeb's browser never opens"}},
      // Browser.close is answered here, unlogged.
      {R"({"id":9,"method":"Browser.close"})", kAnswer, R"({"id":9,"result":{}})", {}},
      {R"({"id":10,"method":"Browser.close","sessionId":"S2","params":{}})", kAnswer,
       R"({"id":10,"result":{},"sessionId":"S2"})", {}},
      // W1, W2.
      {R"({"id":11,"method":"Target.sendMessageToTarget","params":{"message":"{}","sessionId":"S"}})", kAnswer,
       refusal("messages for another target must use its sessionId", "11"),
       {"refused|-|Target.sendMessageToTarget: messages for another target must use its sessionId"}},
      {R"({"id":12,"method":"Target.createBrowserContext","params":{"proxyServer":"http://1.2.3.4:8080"}})", kAnswer,
       refusal("a browser context can't have a proxy of its own", "12"),
       {"refused|-|Target.createBrowserContext: a browser context can't have a proxy of its own"}},
      {R"({"id":13,"method":"Target.createBrowserContext","params":{"proxyBypassList":""}})", kAnswer,
       refusal("a browser context can't have a proxy of its own", "13"),
       {"refused|-|Target.createBrowserContext: a browser context can't have a proxy of its own"}},
      {R"({"id":14,"method":"Target.createBrowserContext","params":{"disposeOnDetach":true}})", kForward,
       R"({"id":14,"method":"Target.createBrowserContext","params":{"disposeOnDetach":true}})", {}},
      // W9: DevTools windows.
      {R"({"id":15,"method":"Target.openDevTools","params":{"targetId":"T"}})", kAnswer,
       refusal("devtools: pages can't be opened in Yeb's browser (only web pages)", "15"),
       {"refused|-|Target.openDevTools: devtools: pages can't be opened in Yeb's browser (only web pages)"}},
      {R"({"id":16,"method":"Target.getDevToolsTarget","params":{"targetId":"T"}})", kAnswer,
       refusal("devtools: pages can't be opened in Yeb's browser (only web pages)", "16"),
       {"refused|-|Target.getDevToolsTarget: devtools: pages can't be opened in Yeb's browser (only web pages)"}},
      // W4: no credentials in the log.
      {R"({"id":17,"method":"Page.navigate","params":{"url":"https://user:pass@example.com/p?q=1#f"}})", kForward,
       R"({"id":17,"method":"Page.navigate","params":{"url":"https://user:pass@example.com/p?q=1#f"}})",
       {"navigate|https://example.com/p|-"}},
      {R"({"id":18,"method":"Target.createTarget","params":{"url":"ftp://u:p@example.com/x?y"}})", kAnswer,
       refusal("ftp: pages can't be opened in Yeb's browser (only web pages)", "18"),
       {"refused|ftp://example.com/x|Target.createTarget: ftp: pages can't be opened in Yeb's browser (only web pages)"}},
      {R"({"id":19,"method":"Target.createTarget","params":{"url":"https://example.com"}})", kForward,
       R"({"id":19,"method":"Target.createTarget","params":{"url":"https://example.com"}})",
       {"open|https://example.com/|-"}},
      {R"({"id":20,"method":"Page.navigate"})", kForward, R"({"id":20,"method":"Page.navigate"})", {"navigate|-|-"}},
      {R"({"id":21,"method":"Page.captureScreenshot","params":{"format":"png"}})", kForward,
       R"({"id":21,"method":"Page.captureScreenshot","params":{"format":"png"}})", {"screenshot|-|-"}},
      {R"({"id":22,"method":"Input.dispatchMouseEvent","params":{"type":"mouseMoved","x":1,"y":2}})", kForward,
       R"({"id":22,"method":"Input.dispatchMouseEvent","params":{"type":"mouseMoved","x":1,"y":2}})", {}},
      {R"({"id":23,"method":"Input.dispatchMouseEvent","params":{"type":"mousePressed","x":"1","y":2}})", kForward,
       R"({"id":23,"method":"Input.dispatchMouseEvent","params":{"type":"mousePressed","x":"1","y":2}})",
       {"click|-|-"}},
  });
}

TEST(CdpGuard, InvalidMessages) {
  std::string deep_ok = std::string(299, '[') + "{\"id\":1,\"method\":\"Page.reload\"}" + std::string(299, ']');
  std::string deep_bad = std::string(300, '[') + "{}" + std::string(300, ']');
  std::string deep_params = R"({"id":1,"method":"Page.reload","params":)" + std::string(299, '[') +
                            std::string(299, ']') + "}";
  std::string deeper_params = R"({"id":1,"method":"Page.reload","params":)" + std::string(300, '[') +
                              std::string(300, ']') + "}";
  std::string huge_deep = std::string(100000, '[');
  const std::vector<std::string> invalid = {
      "", "not json", "[1]", "\"x\"", "null", "{\"id\":1,}", "{\"id\":1} x",
      "{\"id\":1,\"method\":\"Page.reload\",\"params\":{\"t\":\"\xff\"}}",            // invalid UTF-8
      "{\"id\":1,\"method\":\"Page.reload\",\"params\":{\"t\":\"\xed\xa0\x80\"}}",    // an encoded surrogate
      R"({"id":1,"method":"Page.reload","params":{"t":"\ud800"}})",                   // lone surrogates
      R"({"id":1,"method":"Page.reload","params":{"t":"\udc00x"}})",
      R"({"id":1,"method":"Page.reload","params":{"t":"\ud800\u0041"}})",
      deep_bad, deeper_params, huge_deep,
  };
  for (const std::string& m : invalid) {
    SCOPED_TRACE(m.substr(0, 80));
    CdpGuard guard = new_cdp_guard(kDownloads);
    CdpDecision d = guard_cdp_command(m, guard);
    EXPECT_EQ(d.kind, kInvalid);
    EXPECT_TRUE(d.text.empty());
    EXPECT_TRUE(d.activity.empty());
  }
  CdpGuard guard = new_cdp_guard(kDownloads);
  EXPECT_EQ(guard_cdp_command(deep_params, guard).kind, kForward);  // 300 levels in all
  EXPECT_EQ(guard_cdp_command(deep_ok, guard).kind, kInvalid);      // deep, but no object at the top
}

TEST(CdpGuard, RefusesEachBlockedMethod) {
  struct Case {
    const char* method;
    const char* reason;
  };
  const Case cases[] = {
      {"DOM.setFileInputFiles", "uploading files from the computer isn't allowed"},
      {"DOM.getFileInfo", "file paths on the computer aren't shared"},
      {"Page.handleFileChooser", "uploading files from the computer isn't allowed"},
      {"Network.loadNetworkResource", "loading resources outside a page isn't allowed"},
      {"Target.exposeDevToolsProtocol", "pages can't be given control of the browser"},
      {"Target.setRemoteLocations", "the browser can't be pointed at other machines"},
      {"Browser.executeBrowserCommand", "not allowed"},
      {"Browser.getBrowserCommandLine", "not allowed"},
      {"Browser.crash", "not allowed"},
      {"Browser.crashGpuProcess", "not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    CdpGuard guard = new_cdp_guard(kDownloads);
    const std::string m = fmt::format(R"({{"id":5,"method":"{}","sessionId":"S","params":{{"url":"https://a.example/?q"}}}})", c.method);
    CdpDecision d = guard_cdp_command(m, guard);
    EXPECT_EQ(d.kind, kAnswer);
    EXPECT_EQ(d.text, refusal(c.reason, "5", "S"));
    EXPECT_EQ(lines(d), std::vector<std::string>{fmt::format("refused|https://a.example/|{}: {}", c.method, c.reason)});
  }
}

TEST(CdpGuard, TestsTheUrlOfEachUrlMethod) {
  struct Case {
    const char* url;
    std::string reason;  // empty: passes
    const char* logged;
  };
  const std::string priv = " is on a private or local network, which Yeb's browser never opens";
  const std::string not_web = ": pages can't be opened in Yeb's browser (only web pages)";
  const Case cases[] = {
      {"file:///etc/passwd", "file" + not_web, "file:///etc/passwd"},
      {"about:blank", "", "about:blank"},
      {"About:Blank", "about" + not_web, "About:Blank"},
      {"about:blank?x", "", "about:blank"},
      {"about:blank#x", "", "about:blank"},
      {"about:srcdoc", "about" + not_web, "about:srcdoc"},
      {"", "", ""},
      {" ", "", " "},
      {"javascript:alert(1)", "javascript" + not_web, "javascript:alert(1)"},
      {"data:text/html,<p>hi?", "", "data:\u2026"},
      {"blob:https://example.com/0b1d", "", "blob:https://example.com/0b1d"},
      {"http://10.0.0.1", "10.0.0.1" + priv, "http://10.0.0.1/"},
      {"http://printer.local", "printer.local" + priv, "http://printer.local/"},
      {"http://[::ffff:127.0.0.1]", "[::ffff:7f00:1]" + priv, "http://[::ffff:7f00:1]/"},
      {"http://[::127.0.0.1]/", "[::7f00:1]" + priv, "http://[::7f00:1]/"},
      {"  https://0x7f.1:8080/x?y#z  ", "127.0.0.1" + priv, "https://127.0.0.1:8080/x"},
      {"http://LOCALHOST./", "localhost." + priv, "http://localhost./"},
      {"https://example.com/a?b#c", "", "https://example.com/a"},
      {"http://[2606:4700::1111]/", "", "http://[2606:4700::1111]/"},
      {"http://exa mple.com/", "http://exa mple.com/ isn't a URL", "http://exa mple.com/"},
      {"chrome://settings", "chrome" + not_web, "chrome://settings"},
  };
  const char* const methods[] = {"Page.navigate", "Target.createTarget", "Fetch.continueRequest",
                                 "Network.continueInterceptedRequest"};
  for (const char* method : methods) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} {}", method, c.url));
      EXPECT_EQ(check_browser_url(c.url).value_or(""), c.reason);
      CdpGuard guard = new_cdp_guard(kDownloads);
      nlohmann::json m = {{"id", 1}, {"method", method}, {"params", {{"url", c.url}}}};
      CdpDecision d = guard_cdp_command(m.dump(), guard);
      std::vector<std::string> expected;
      if (!c.reason.empty()) {
        EXPECT_EQ(d.kind, kAnswer);
        EXPECT_EQ(d.text, refusal(c.reason));
        expected.push_back(fmt::format("refused|{}|{}: {}", c.logged, method, c.reason));
      } else {
        EXPECT_EQ(d.kind, kForward);
        EXPECT_EQ(d.text, m.dump());
        if (std::string_view(method) == "Page.navigate") expected.push_back(fmt::format("navigate|{}|-", c.logged));
        if (std::string_view(method) == "Target.createTarget") expected.push_back(fmt::format("open|{}|-", c.logged));
      }
      EXPECT_EQ(lines(d), expected);
    }
  }
}

TEST(CdpGuard, SingleMethodChecks) {
  const std::string not_grantable = "the {} permission can't be granted to sites";
  auto pass = [](const char* m) { return Row{m, kForward, nlohmann::json::parse(m).dump(), {}}; };
  auto refused = [](const char* m, const std::string& method, const std::string& reason) {
    return Row{m, kAnswer, refusal(reason), {fmt::format("refused|-|{}: {}", method, reason)}};
  };
  const std::string drag = "dragging files from the computer isn't allowed";
  run_rows({
      pass(R"({"id":1,"method":"Input.dispatchDragEvent","params":{"type":"drop","data":{"files":[]}}})"),
      pass(R"({"id":1,"method":"Input.dispatchDragEvent","params":{"type":"drop","data":{"files":"x"}}})"),
      refused(R"({"id":1,"method":"Input.dispatchDragEvent","params":{"type":"drop","data":{"files":["x"]}}})",
              "Input.dispatchDragEvent", drag),
      refused(R"({"id":1,"method":"Browser.grantPermissions","params":{"permissions":["notifications","geolocation","clipboardReadWrite"]}})",
              "Browser.grantPermissions", fmt::format(fmt::runtime(not_grantable), "geolocation")),
      pass(R"({"id":1,"method":"Browser.grantPermissions","params":{"permissions":["midi",5,null,"sensors"]}})"),
      refused(R"({"id":1,"method":"Browser.grantPermissions","params":{"permissions":["Midi"]}})",
              "Browser.grantPermissions", fmt::format(fmt::runtime(not_grantable), "Midi")),
      pass(R"({"id":1,"method":"Browser.grantPermissions","params":{"permissions":"geolocation"}})"),
      refused(R"({"id":1,"method":"Browser.setPermission","params":{"permission":{"name":"geolocation"},"setting":"granted"}})",
              "Browser.setPermission", fmt::format(fmt::runtime(not_grantable), "geolocation")),
      refused(R"({"id":1,"method":"Browser.setPermission","params":{"permission":{"name":5},"setting":"granted"}})",
              "Browser.setPermission", fmt::format(fmt::runtime(not_grantable), "")),
      refused(R"({"id":1,"method":"Browser.setPermission","params":{"setting":"granted"}})",
              "Browser.setPermission", fmt::format(fmt::runtime(not_grantable), "")),
      pass(R"({"id":1,"method":"Browser.setPermission","params":{"permission":{"name":"geolocation"},"setting":"denied"}})"),
      pass(R"({"id":1,"method":"Browser.setPermission","params":{"permission":{"name":"geolocation"},"setting":"prompt"}})"),
      pass(R"({"id":1,"method":"Browser.setPermission","params":{"permission":{"name":"midi"},"setting":"granted"}})"),
  });
}

TEST(CdpGuard, RewritesDownloadBehavior) {
  const std::string dl = kDownloads;
  for (const char* method : {"Browser.setDownloadBehavior", "Page.setDownloadBehavior"}) {
    SCOPED_TRACE(method);
    auto with = [&](const std::string& params) {
      return fmt::format(R"({{"id":1,"method":"{}","params":{}}})", method, params);
    };
    run_rows({
        {with(R"({"behavior":"allow","downloadPath":"/etc"})"), kForward,
         with(R"({"behavior":"allow","downloadPath":")" + dl + "\"}"), {}},
        {with(R"({"behavior":"allowAndName"})"), kForward,
         with(R"({"behavior":"allowAndName","downloadPath":")" + dl + "\"}"), {}},
        {with(R"({"behavior":"deny","downloadPath":"/etc"})"), kForward, with(R"({"behavior":"deny"})"), {}},
        {with(R"({"behavior":"default","downloadPath":"/etc"})"), kForward, with(R"({"behavior":"default"})"), {}},
        {with(R"({"behavior":"Allow","downloadPath":"/etc"})"), kForward, with(R"({"behavior":"Allow"})"), {}},
        {with(R"({"behavior":5,"downloadPath":"/etc"})"), kForward, with(R"({"behavior":5})"), {}},
        {with(R"({"downloadPath":"/etc"})"), kForward, with(R"({})"), {}},
        {with(R"(["allow"])"), kForward, with(R"(["allow"])"), {}},
    });
  }
}

TEST(CdpGuard, TypingIsCountedAndLoggedBeforeTheNextLine) {
  CdpGuard guard = new_cdp_guard(kDownloads);
  auto send = [&](const std::string& m) { return guard_cdp_command(m, guard); };
  EXPECT_TRUE(lines(send(R"({"id":1,"method":"Input.dispatchKeyEvent","params":{"type":"keyDown","text":"a"}})")).empty());
  EXPECT_TRUE(lines(send(R"({"id":2,"method":"Input.dispatchKeyEvent","params":{"type":"keyDown","text":"b"}})")).empty());
  // Neither counts: a key up, and a key down with no text.
  send(R"({"id":3,"method":"Input.dispatchKeyEvent","params":{"type":"keyUp","text":"b"}})");
  send(R"({"id":4,"method":"Input.dispatchKeyEvent","params":{"type":"rawKeyDown","text":"b"}})");
  send(R"({"id":5,"method":"Input.dispatchKeyEvent","params":{"type":"keyDown","text":""}})");
  EXPECT_EQ(lines(send(R"({"id":6,"method":"Input.dispatchMouseEvent","params":{"type":"mousePressed","x":2.5,"y":-0.4}})")),
            (std::vector<std::string>{"type|-|2 characters", "click|-|at 2,0"}));
  EXPECT_EQ(guard.typed_chars, 0u);

  struct Click {
    const char* x;
    const char* y;
    const char* detail;
  };
  const Click clicks[] = {{"3.5", "0.5", "at 4,0"}, {"-2.5", "1.5000001", "at -2,2"}, {"1e21", "7", "at 1000000000000000000000,7"},
                          {"18446744073709551615", "-9223372036854775808", "at 18446744073709551615,-9223372036854775808"},
                          {"-0.0", "99.49", "at 0,99"}};
  for (const Click& c : clicks) {
    SCOPED_TRACE(c.detail);
    auto d = send(fmt::format(R"({{"id":7,"method":"Input.dispatchMouseEvent","params":{{"type":"mousePressed","x":{},"y":{}}}}})", c.x, c.y));
    EXPECT_EQ(lines(d), std::vector<std::string>{std::string("click|-|") + c.detail});
  }

  // Typing counts Unicode scalar values; one character is "1 character".
  send(R"({"id":8,"method":"Input.insertText","params":{"text":"h\u00e9llo \ud83d\ude00"}})");
  EXPECT_EQ(guard.typed_chars, 7u);
  EXPECT_EQ(lines(send(R"({"id":9,"method":"Page.captureScreenshot"})")),
            (std::vector<std::string>{"type|-|7 characters", "screenshot|-|-"}));
  send(R"({"id":10,"method":"Input.dispatchKeyEvent","params":{"type":"char","text":"x"}})");
  // A refusal logs the typing first; Browser.close logs nothing and keeps the count.
  EXPECT_TRUE(lines(send(R"({"id":11,"method":"Browser.close"})")).empty());
  EXPECT_EQ(lines(send(R"({"id":12,"method":"Page.navigate","params":{"url":"file:///x?y"}})")),
            (std::vector<std::string>{"type|-|1 character",
                                      "refused|file:///x|Page.navigate: file: pages can't be opened in Yeb's browser (only web pages)"}));
  send(R"({"id":13,"method":"Input.insertText","params":{"text":"ab"}})");
  EXPECT_EQ(lines(send(R"({"id":14,"method":"Target.createTarget","params":{"url":"about:blank"}})")),
            (std::vector<std::string>{"type|-|2 characters", "open|about:blank|-"}));
  send(R"({"id":15,"method":"Input.insertText","params":{"text":"ab"}})");
  std::vector<activity::Browser> end;
  flush_typed(guard, end);
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(line(end[0]), "type|-|2 characters");
  flush_typed(guard, end);
  EXPECT_EQ(end.size(), 1u);
}

TEST(CdpGuard, ActivityUrlAndShortening) {
  const std::string long_path(400, 'a');
  const std::string long_url = "https://example.com/" + long_path;
  const std::string cut = long_url.substr(0, 300) + "\u2026";
  EXPECT_EQ(activity_url(long_url), cut);
  EXPECT_EQ(activity_url(std::string(300, 'x')), std::string(300, 'x'));
  EXPECT_EQ(activity_url(std::string(301, 'x')), std::string(300, 'x') + "\u2026");
  // 300 characters of two bytes each are not cut; 301 are, on a character boundary.
  std::string accents;
  for (int i = 0; i < 300; ++i) accents += "\u00e9";
  EXPECT_EQ(shorten_text(accents), accents);
  accents += "\u00e9";
  EXPECT_EQ(shorten_text(accents), accents.substr(0, 600) + "\u2026");
  EXPECT_EQ(activity_url("HTTPS://User@Example.COM:443/a/../b?q#f"), "https://example.com/b");
  EXPECT_EQ(activity_url("ws://u:p@example.com/s?t"), "ws://example.com/s");
  EXPECT_EQ(activity_url("data:,secret"), "data:\u2026");
  EXPECT_EQ(activity_url("mailto:a@b.c?subject=x"), "mailto:a@b.c");
  EXPECT_EQ(activity_url("not a url#x"), "not a url");
}

// Chrome's own messages teach the guard which targets and sessions sit at pages that aren't
// web pages; commands to those are refused except the two that let a paused tab go.
TEST(CdpGuard, RefusesSessionsOfChromesOwnPages) {
  CdpGuard guard = new_cdp_guard(kDownloads);
  const std::string newtab_reason = "chrome: pages can't be opened in Yeb's browser (only web pages)";
  const std::string devtools_reason = "devtools: pages can't be opened in Yeb's browser (only web pages)";
  // An auto-attach to the person's new tab, paused until the client lets it run.
  note_browser_message(
      R"({"method":"Target.attachedToTarget","params":{"sessionId":"S-NEW","targetInfo":{"targetId":"T-NEW","type":"page","title":"New Tab","url":"chrome://newtab/","attached":true,"canAccessOpener":false,"browserContextId":"C"},"waitingForDebugger":true}})",
      guard);
  note_browser_message(
      R"({"method":"Target.targetCreated","params":{"targetInfo":{"targetId":"T-DT","type":"page","url":"devtools://devtools/bundled/devtools_app.html","attached":false}}})",
      guard);
  note_browser_message(
      R"({"method":"Target.attachedToTarget","params":{"sessionId":"S-WEB","targetInfo":{"targetId":"T-WEB","type":"page","url":"https://example.com/"},"waitingForDebugger":false}})",
      guard);

  auto send = [&](const std::string& m) { return guard_cdp_command(m, guard); };
  auto d = send(R"({"id":1,"method":"Runtime.evaluate","sessionId":"S-NEW","params":{"expression":"1"}})");
  EXPECT_EQ(d.text, refusal(newtab_reason, "1", "S-NEW"));
  EXPECT_EQ(lines(d), std::vector<std::string>{"refused|-|Runtime.evaluate: " + newtab_reason});
  EXPECT_EQ(send(R"({"id":2,"method":"Runtime.runIfWaitingForDebugger","sessionId":"S-NEW"})").kind, kForward);
  EXPECT_EQ(send(R"({"id":3,"method":"Target.detachFromTarget","sessionId":"S-NEW","params":{"sessionId":"S-NEW"}})").kind, kForward);
  EXPECT_EQ(send(R"({"id":4,"method":"Target.attachToTarget","params":{"targetId":"T-DT","flatten":true}})").text,
            refusal(devtools_reason, "4"));
  EXPECT_EQ(send(R"({"id":5,"method":"Target.attachToTarget","params":{"targetId":"T-NEW"}})").text,
            refusal(newtab_reason, "5"));
  EXPECT_EQ(send(R"({"id":6,"method":"Runtime.evaluate","sessionId":"S-WEB"})").kind, kForward);
  EXPECT_EQ(send(R"({"id":7,"method":"Target.attachToTarget","params":{"targetId":"T-WEB"}})").kind, kForward);

  // The web tab becomes a chrome: page, and back; the new tab's session ends; the DevTools
  // window closes.
  note_browser_message(R"({"method":"Target.targetInfoChanged","params":{"targetInfo":{"targetId":"T-WEB","url":"chrome://version/"}}})", guard);
  EXPECT_EQ(send(R"({"id":8,"method":"Runtime.evaluate","sessionId":"S-WEB"})").kind, kAnswer);
  note_browser_message(R"({"method":"Target.targetInfoChanged","params":{"targetInfo":{"targetId":"T-WEB","url":"https://example.org/"}}})", guard);
  EXPECT_EQ(send(R"({"id":9,"method":"Runtime.evaluate","sessionId":"S-WEB"})").kind, kForward);
  note_browser_message(R"({"method":"Target.detachedFromTarget","params":{"sessionId":"S-NEW","targetId":"T-NEW"}})", guard);
  EXPECT_FALSE(guard.targets.target_of_session.contains("S-NEW"));
  note_browser_message(R"({"method":"Target.targetDestroyed","params":{"targetId":"T-DT"}})", guard);
  EXPECT_EQ(send(R"({"id":10,"method":"Target.attachToTarget","params":{"targetId":"T-DT"}})").kind, kForward);

  // Replies teach too.
  note_browser_message(R"({"id":11,"result":{"targetInfos":[{"targetId":"T-EXT","url":"chrome-extension://abc/x.html"},{"targetId":"T-U","url":"chrome-untrusted://print/"}]}})", guard);
  EXPECT_EQ(send(R"({"id":12,"method":"Target.attachToTarget","params":{"targetId":"T-EXT"}})").kind, kAnswer);
  EXPECT_EQ(send(R"({"id":13,"method":"Target.attachToTarget","params":{"targetId":"T-U"}})").kind, kAnswer);
  // Messages it can't read change nothing.
  note_browser_message(R"({"method":"Target.targetDestroyed","params":{"targetId":"T-EXT"})", guard);
  note_browser_message("{\"method\":\"Target.targetDestroyed\",\"x\":\"\xff\"}", guard);
  EXPECT_EQ(send(R"({"id":14,"method":"Target.attachToTarget","params":{"targetId":"T-EXT"}})").kind, kAnswer);
}

TEST(CdpGuard, FailsClosedWhenItsNotesAreFull) {
  CdpGuard guard = new_cdp_guard(kDownloads);
  for (std::size_t i = 0; i < kCdpTargetsLimit; ++i) {
    note_browser_message(fmt::format(R"({{"method":"Target.targetCreated","params":{{"targetInfo":{{"targetId":"D{}","url":"devtools://devtools/x"}}}}}})", i), guard);
  }
  EXPECT_FALSE(guard.targets.full);
  // Web targets cost nothing.
  note_browser_message(R"({"method":"Target.targetCreated","params":{"targetInfo":{"targetId":"W","url":"https://example.com/"}}})", guard);
  EXPECT_FALSE(guard.targets.full);
  EXPECT_EQ(guard_cdp_command(R"({"id":1,"method":"Target.attachToTarget","params":{"targetId":"W"}})", guard).kind, kForward);
  // One more refused page: nothing is evicted, and what isn't known is refused from now on.
  note_browser_message(R"({"method":"Target.targetCreated","params":{"targetInfo":{"targetId":"D-last","url":"chrome://settings/"}}})", guard);
  EXPECT_TRUE(guard.targets.full);
  EXPECT_EQ(guard.targets.url_of_target.size(), kCdpTargetsLimit);
  EXPECT_EQ(guard_cdp_command(R"({"id":2,"method":"Target.attachToTarget","params":{"targetId":"D-last"}})", guard).kind, kAnswer);
  EXPECT_EQ(guard_cdp_command(R"({"id":3,"method":"Target.attachToTarget","params":{"targetId":"D0"}})", guard).kind, kAnswer);
  EXPECT_EQ(guard_cdp_command(R"({"id":4,"method":"Runtime.evaluate","sessionId":"unknown"})", guard).kind, kAnswer);
  EXPECT_EQ(guard_cdp_command(R"({"id":5,"method":"Runtime.runIfWaitingForDebugger","sessionId":"unknown"})", guard).kind, kForward);
  EXPECT_EQ(guard_cdp_command(R"({"id":6,"method":"Page.reload"})", guard).kind, kForward);

  // Sessions: room is made by forgetting web pages' sessions, never a refused page's.
  CdpGuard g2 = new_cdp_guard(kDownloads);
  note_browser_message(R"({"method":"Target.attachedToTarget","params":{"sessionId":"S-D","targetInfo":{"targetId":"TD","url":"devtools://devtools/x"}}})", g2);
  for (std::size_t i = 0; i < kCdpTargetsLimit + 10; ++i) {
    note_browser_message(fmt::format(R"({{"method":"Target.attachedToTarget","params":{{"sessionId":"S{}","targetInfo":{{"targetId":"T{}","url":"https://e.example/"}}}}}})", i, i), g2);
  }
  EXPECT_FALSE(g2.targets.full);
  EXPECT_EQ(guard_cdp_command(R"({"id":7,"method":"Runtime.evaluate","sessionId":"S-D"})", g2).kind, kAnswer);
}

}  // namespace
}  // namespace marn
