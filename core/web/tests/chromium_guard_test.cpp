// The guard against the browser it guards: URLs parsed by our parser and by chromium's own
// `new URL(u)` must name the same scheme and host (a host that differs is a way past the
// check), and the targets the guard learns from chromium's real messages.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/url.hpp"
#include "core/web/cdp_guard.hpp"
#include "core/web/tests/chromium.hpp"
#include "core/web/tests/netns_gtest.hpp"

namespace marn::testing {
namespace {

using json = nlohmann::json;

NetnsConfig quiet_netns() {
  NetnsConfig c;
  c.addresses = {};
  return c;
}

const std::vector<std::string>& tricky_urls() {
  static const std::vector<std::string> urls = {
      "http://0x7f.1/", "http://127.1/", "http://0177.0.0.1/", "http://2130706433/", "http://%31%32%37.0.0.1/",
      "http://\uff11\uff12\uff17\uff0e\uff10\uff0e\uff10\uff0e\uff11/", "http://127\u30020\u30020\u30021/",
      "http://\uff11\uff10.0.0.1/", "http:\\\\127.0.0.1\\x", "http:/127.0.0.1/", "http:127.0.0.1/", "http:///127.0.0.1/",
      "http://12\t7.0.0.1/", "http://127.0.0.1\n/", "\t http://10.0.0.1/ \n", "http://127.0.0.1./", "http://127.0.0.1../",
      "http://example.com./", "http://[::ffff:7f00:1]/", "http://[::ffff:127.0.0.1]/", "http://[0:0::1]/",
      "http://[::127.0.0.1]/", "http://[::]/", "http://[2002:7f00:1::]/", "http://[fe80::1%25eth0]/",
      "http://b\u00fccher.de/", "http://xn--bcher-kva.de/", "http://fa\u00df.de/", "http://\uff25\uff38\uff21\uff2d\uff30\uff2c\uff25.com/",
      "http://xn--/", "http://xn--a.com/", "http://a\u00adb.com/", "http://\u200b127.0.0.1/", "http://%E2%80%8B127.0.0.1/",
      "HTTP://EXAMPLE.COM/", "HtTpS://LocalHost/", "http://user:pass@10.0.0.1/", "http://127.0.0.1:80@example.com/",
      "http://example.com:80@127.0.0.1/", "http://example.com:65536/", "http://example.com:65535/",
      "http://localhost./", "http://a.localhost/", "http://LOCALHOST/", "http://printer.local./", "http://0x7f000001/",
      "http://0x7f.0x0.0x0.0x1/", "http://1.2.3.4.5/", "http://999999999999/", "http://0/", "http://0.0.0.0/",
      "http://1.2.3.08/", "http://1.2.3.0x/", "http://10.0.0.1%2f/", "http://10.0.0.1%00/", "http://a..b/", "http://%zz/",
      "http://[::1/", "http://[::1]:8080/", "http://[1:2:3:4:5:6:7:8]/", "http://[1:2:3:4:5:6:7::]/", "ws://127.0.0.1/",
      "wss://example.com/", "ftp://10.0.0.1/", "file:///etc/passwd", "file://localhost/etc/passwd", "file://10.0.0.1/x",
      "javascript:alert(1)", "about:blank", "About:Blank", "about:blank?x", "about:blank#x", "about:srcdoc", "data:,x",
      "blob:http://10.0.0.1/uuid", "chrome://settings/", "devtools://devtools/bundled/inspector.html", "view-source:http://10.0.0.1/",
      "https://example.com/a?b#c", "http://192.168.0.1.nip.io/", "http://[::ffff:c0a8:1]/", "http://192.88.99.1/",
      "https://\u0441\u0431\u0435\u0440.\u0440\u0444/", "http://example.com\uff0f/", "http://ex\u2044ample.com/",
      "http://10.0.0.1\\@example.com/", "http://example.com#@10.0.0.1/", "http://example.com?@10.0.0.1/",
      "http://127.0.0.1:/", "http://-a.com/", "http://a-.com/", "http://_a.com/", "http://a b.com/", "http://a<b.com/",
      "http://a^b.com/", "http://a%41.com/", "", " ", "not a url", "//10.0.0.1/", "http:", "http://", "https:10.0.0.1",
  };
  return urls;
}

// chromium's `new URL(u)` for each: [scheme, hostname, href] or null when it throws.
json chromium_parse(Chromium& browser, const std::string& session, const std::vector<std::string>& urls) {
  const std::string script = fmt::format(
      "JSON.stringify({}.map(u => {{ try {{ const x = new URL(u); return [x.protocol.slice(0, -1), x.hostname, x.href]; }}"
      " catch (e) {{ return null; }} }}))",
      json(urls).dump());
  return json::parse(browser.evaluate(session, script).get<std::string>());
}

TEST(ChromiumGuard, ParsesUrlsAsChromiumDoes) {
  MARN_TEST_IN_NETNS();
  if (Chromium::executable().empty()) GTEST_SKIP() << "chromium is not installed";
  ASSERT_TRUE(setup_netns(quiet_netns()));
  Chromium browser;
  const json page = browser.call("Target.createTarget", {{"url", "about:blank"}});
  const std::string session = browser.attach(page["result"]["targetId"]);
  const auto& urls = tricky_urls();
  const json theirs = chromium_parse(browser, session, urls);
  ASSERT_EQ(theirs.size(), urls.size());
  // Where chromium departs from the URL Standard: it keeps a file URL's "localhost", and takes a
  // label "xn--" that decodes to nothing and a space in a host. Ours follows the Standard, and
  // each of these is refused, so none of them opens what chromium would read.
  const std::set<std::string> departures = {"http://xn--/", "http://xn--a.com/", "http://a b.com/",
                                            "file://localhost/etc/passwd"};
  for (std::size_t i = 0; i < urls.size(); ++i) {
    const std::string& u = urls[i];
    SCOPED_TRACE(json(u).dump());
    if (departures.contains(u)) {
      EXPECT_TRUE(check_browser_url(u).has_value());
      EXPECT_FALSE(theirs[i].is_null()) << "chromium follows the Standard here now";
      continue;
    }
    auto ours = parse_url(u);
    if (theirs[i].is_null()) {
      EXPECT_FALSE(ours) << "we read " << ours->href() << ", chromium throws";
      continue;
    }
    if (!ours) {
      ADD_FAILURE() << "chromium reads " << theirs[i][2] << ", we fail: " << ours.error().full();
      continue;
    }
    EXPECT_EQ(ours->scheme, theirs[i][0]);
    EXPECT_EQ(ours->hostname(), theirs[i][1]);
    EXPECT_EQ(ours->href(), theirs[i][2]);
    // The verdict on what we read is the verdict on what chromium reads.
    EXPECT_EQ(check_browser_url(u), check_browser_url(theirs[i][2].get<std::string>()));
  }
}

// The guard learns chromium's DevTools window and the person's new tab from chromium's own
// messages, and refuses the attach and every command of their sessions but the two that let
// a paused tab go.
TEST(ChromiumGuard, RefusesDevToolsWindowsAndChromePagesLearntFromChromium) {
  MARN_TEST_IN_NETNS();
  if (Chromium::executable().empty()) GTEST_SKIP() << "chromium is not installed";
  ASSERT_TRUE(setup_netns(quiet_netns()));
  Chromium browser;
  CdpGuard guard = new_cdp_guard("/tmp/Yeb downloads");
  std::size_t fed = 0;
  auto feed = [&] {
    for (; fed < browser.received().size(); ++fed) note_browser_message(browser.received()[fed], guard);
  };

  (void)browser.call("Target.setDiscoverTargets", {{"discover", true}});
  const json devtools = browser.call("Target.createTarget", {{"url", "devtools://devtools/bundled/devtools_app.html"}});
  ASSERT_TRUE(devtools.contains("result")) << devtools.dump();
  const std::string devtools_id = devtools["result"]["targetId"];
  const std::string devtools_session = browser.attach(devtools_id);
  (void)browser.call("Target.getTargets");
  feed();

  const std::string devtools_reason = "devtools: pages can't be opened in Yeb's browser (only web pages)";
  const json attach = {{"id", 70}, {"method", "Target.attachToTarget"}, {"params", {{"targetId", devtools_id}, {"flatten", true}}}};
  CdpDecision d = guard_cdp_command(attach.dump(), guard);
  EXPECT_EQ(d.kind, CdpDecision::Kind::answer);
  EXPECT_THAT(d.text, ::testing::HasSubstr(devtools_reason));
  const json read_file = {{"id", 71}, {"method", "Runtime.evaluate"}, {"sessionId", devtools_session},
                          {"params", {{"expression", "1"}}}};
  d = guard_cdp_command(read_file.dump(), guard);
  EXPECT_EQ(d.kind, CdpDecision::Kind::answer);
  EXPECT_THAT(d.text, ::testing::HasSubstr(devtools_reason));

  // An auto-attaching client: the person's new tab waits for it, and only the commands that let
  // it go pass.
  (void)browser.call("Target.setAutoAttach", {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}});
  const json newtab = browser.call("Target.createTarget", {{"url", "chrome://newtab/"}});
  ASSERT_TRUE(newtab.contains("result")) << newtab.dump();
  const std::string newtab_id = newtab["result"]["targetId"];
  const json attached = browser.wait_for([&](const json& m) {
    return m.value("method", "") == "Target.attachedToTarget" && m["params"]["targetInfo"]["targetId"] == newtab_id;
  });
  feed();
  const std::string newtab_session = attached["params"]["sessionId"];
  ASSERT_FALSE(newtab_session.empty()) << "chromium reported no auto-attach to the new tab";
  const json evaluate = {{"id", 72}, {"method", "Runtime.evaluate"}, {"sessionId", newtab_session}, {"params", {{"expression", "1"}}}};
  EXPECT_EQ(guard_cdp_command(evaluate.dump(), guard).kind, CdpDecision::Kind::answer);
  const json run = {{"id", 73}, {"method", "Runtime.runIfWaitingForDebugger"}, {"sessionId", newtab_session}};
  d = guard_cdp_command(run.dump(), guard);
  ASSERT_EQ(d.kind, CdpDecision::Kind::forward);
  const json ran = browser.call("Runtime.runIfWaitingForDebugger", json::object(), newtab_session);
  EXPECT_TRUE(ran.contains("result")) << ran.dump();
  const json detach = {{"id", 74}, {"method", "Target.detachFromTarget"}, {"params", {{"sessionId", newtab_session}}}};
  EXPECT_EQ(guard_cdp_command(detach.dump(), guard).kind, CdpDecision::Kind::forward);
  const json detached = browser.call("Target.detachFromTarget", {{"sessionId", newtab_session}});
  EXPECT_TRUE(detached.contains("result")) << detached.dump();
  // A web page opened the same way passes.
  const json web = browser.call("Target.createTarget", {{"url", "about:blank"}});
  feed();
  const json attach_web = {{"id", 75}, {"method", "Target.attachToTarget"}, {"params", {{"targetId", web["result"]["targetId"]}}}};
  EXPECT_EQ(guard_cdp_command(attach_web.dump(), guard).kind, CdpDecision::Kind::forward);
}

}  // namespace
}  // namespace marn::testing
