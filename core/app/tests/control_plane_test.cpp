#include "core/app/control_plane.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/base/async/runtime.hpp"
#include "core/base/durations.hpp"
#include "core/screen/fake_desktop.hpp"
#include "core/app/control_plane_core.hpp"
#include "core/app/control_plane_task.hpp"
#include "core/app/core.hpp"
#include "core/web/fake_browser_manager.hpp"
#include "core/app/fake_credential_store.hpp"
#include "core/app/pairing.hpp"
#include "testing/activity.hpp"
#include "testing/temp_dir.hpp"
#include "tools/devbox/devbox_process.hpp"

namespace marn {
namespace {

using namespace std::chrono_literals;

const std::string kHost(kBuiltInControlPlaneHost);

// "Couldn't reach Vantrel: {host} didn't answer like Vantrel does (HTTP {status})." and the rest,
// with its two runs of 22 spaces.
std::string didnt_answer(const std::string& host, int status) {
  const std::string gap(22, ' ');
  return "Couldn't reach Vantrel: " + host + " didn't answer like Vantrel does (HTTP " +
         std::to_string(status) + ")." + gap + "Try again in a minute; if it keeps happening, this computer may be" +
         gap + "pointed at the wrong address.";
}

std::string unreachable(const std::string& host) {
  return "Couldn't reach Vantrel (" + host + "). Check this computer's internet connection and try again.";
}

Url url_of(std::string_view text) {
  auto url = parse_url(text);
  EXPECT_TRUE(url.ok()) << text;
  return url.ok() ? *url : Url{};
}

std::string poll_kind(PollOutcome::Kind kind) {
  switch (kind) {
    case PollOutcome::Kind::pending: return "pending";
    case PollOutcome::Kind::slow_down: return "slow down";
    case PollOutcome::Kind::linked: return "linked";
    case PollOutcome::Kind::denied: return "denied";
    case PollOutcome::Kind::expired: return "expired";
  }
  return "?";
}

enum class Call { start, poll, unlink };

// What reading gave, as one text a row can name.
std::string read_as_text(Call call, const Url& base, const Result<HttpAnswer>& sent) {
  switch (call) {
    case Call::start: {
      auto got = read_pair_start_answer(base, sent);
      if (!got) return "error: " + got.error().full();
      return "start " + got->device_code + " " + got->user_code + " " + got->verification_uri + " " +
             std::to_string(got->interval) + " " + std::to_string(got->expires_in);
    }
    case Call::poll: {
      auto got = read_poll_answer(base, sent);
      if (!got) return "error: " + got.error().full();
      if (got->kind != PollOutcome::Kind::linked) return poll_kind(got->kind);
      return "linked " + got->linked.credential + " " + got->linked.device_id + " " + got->linked.endpoint +
             " " + got->linked.box_name;
    }
    case Call::unlink: {
      auto got = read_unlink_answer(base, sent);
      return got ? "done" : "error: " + got.error().full();
    }
  }
  return "";
}

const char* const kStartData =
    R"({"deviceCode":"dc","userCode":"UC","verificationUri":"https://v/x","interval":5,"expiresIn":600})";

struct AnswerCase {
  const char* name;
  Call call;
  long status;  // 0: the request failed before an answer came
  std::string body;
  std::string want;
};

// The base is loopback http so that the host named by "Couldn't reach" texts (the base's) is
// visibly different from the built-in host the other texts name.
const AnswerCase kAnswerCases[] = {
    {"start, no answer", Call::start, 0, "", "error: " + unreachable("127.0.0.1")},
    {"start, 200 with data", Call::start, 200, std::string(R"({"data":)") + kStartData + "}",
     "start dc UC https://v/x 5 600"},
    {"start, 201 with data", Call::start, 201, std::string(R"({"data":)") + kStartData + R"(,"error":null})",
     "start dc UC https://v/x 5 600"},
    {"start, error beside data on 200 is ignored", Call::start, 200,
     std::string(R"({"data":)") + kStartData + R"(,"error":{"code":"c","message":"m"}})",
     "start dc UC https://v/x 5 600"},
    {"start, unknown keys skipped", Call::start, 200,
     R"({"v":[1,{"x":null}],"data":{"deviceCode":"dc","userCode":"UC","verificationUri":"u","interval":0,)"
     R"("expiresIn":1,"more":{"a":1},"more":2}})",
     "start dc UC u 0 1"},
    {"start, 200 null data without error", Call::start, 200, R"({"data":null})",
     "error: " + kHost + " answered 200 OK"},
    {"start, 200 empty object", Call::start, 200, "{}", "error: " + kHost + " answered 200 OK"},
    {"start, 503 empty object", Call::start, 503, "{}", "error: " + kHost + " answered 503 Service Unavailable"},
    {"start, 2xx without a phrase", Call::start, 299, "{}",
     "error: " + kHost + " answered 299 <unknown status code>"},
    {"start, 429 is read like any status", Call::start, 429, "{}",
     "error: " + kHost + " answered 429 Too Many Requests"},
    {"start, 500 with data and error", Call::start, 500,
     std::string(R"({"data":)") + kStartData + R"(,"error":{"code":"boom","message":"it broke"}})",
     "error: it broke (boom)"},
    {"start, 400 error only", Call::start, 400, R"({"error":{"message":"slow down","code":"rate"}})",
     "error: slow down (rate)"},
    {"start, html on 200", Call::start, 200, "<html>hi</html>", "error: " + didnt_answer("127.0.0.1", 200)},
    {"start, html on 502", Call::start, 502, "<html>Bad gateway</html>", "error: " + didnt_answer("127.0.0.1", 502)},
    {"start, empty body", Call::start, 200, "", "error: " + didnt_answer("127.0.0.1", 200)},
    {"start, error code a number", Call::start, 400, R"({"error":{"code":7,"message":"m"}})",
     "error: " + didnt_answer("127.0.0.1", 400)},
    {"start, error without message", Call::start, 400, R"({"error":{"code":"c"}})",
     "error: " + didnt_answer("127.0.0.1", 400)},
    {"start, interval with a fraction", Call::start, 200,
     R"({"data":{"deviceCode":"d","userCode":"u","verificationUri":"v","interval":2.5,"expiresIn":1}})",
     "error: " + didnt_answer("127.0.0.1", 200)},
    {"start, negative interval", Call::start, 200,
     R"({"data":{"deviceCode":"d","userCode":"u","verificationUri":"v","interval":-1,"expiresIn":1}})",
     "error: " + didnt_answer("127.0.0.1", 200)},
    {"start, expiresIn with an exponent", Call::start, 200,
     R"({"data":{"deviceCode":"d","userCode":"u","verificationUri":"v","interval":1,"expiresIn":6e2}})",
     "error: " + didnt_answer("127.0.0.1", 200)},
    {"start, missing userCode", Call::start, 200,
     R"({"data":{"deviceCode":"d","verificationUri":"v","interval":1,"expiresIn":1}})",
     "error: " + didnt_answer("127.0.0.1", 200)},
    {"start, key of another case", Call::start, 200,
     R"({"data":{"DeviceCode":"d","userCode":"u","verificationUri":"v","interval":1,"expiresIn":1}})",
     "error: " + didnt_answer("127.0.0.1", 200)},
    {"start, data twice", Call::start, 200, std::string(R"({"data":null,"data":)") + kStartData + "}",
     "error: " + didnt_answer("127.0.0.1", 200)},
    {"start, deviceCode twice", Call::start, 200,
     R"({"data":{"deviceCode":"d","deviceCode":"e","userCode":"u","verificationUri":"v","interval":1,"expiresIn":1}})",
     "error: " + didnt_answer("127.0.0.1", 200)},
    {"start, data a text", Call::start, 200, R"({"data":"x"})", "error: " + didnt_answer("127.0.0.1", 200)},
    {"start, not an object", Call::start, 200, "[]", "error: " + didnt_answer("127.0.0.1", 200)},
    {"start, trailing text", Call::start, 200, std::string(R"({"data":)") + kStartData + "} x",
     "error: " + didnt_answer("127.0.0.1", 200)},

    {"poll, no answer", Call::poll, 0, "", "error: " + unreachable("127.0.0.1")},
    {"poll, 429 body not read", Call::poll, 429, "<html>", "slow down"},
    {"poll, pending", Call::poll, 200, R"({"data":{"status":"pending"},"error":null})", "pending"},
    {"poll, status in other case", Call::poll, 200, R"({"data":{"status":"Pending"}})",
     "error: unknown pairing status Pending"},
    {"poll, unknown status", Call::poll, 200, R"({"data":{"status":"maybe"}})", "error: unknown pairing status maybe"},
    {"poll, denied", Call::poll, 200, R"({"data":{"status":"denied"}})", "denied"},
    {"poll, expired", Call::poll, 200, R"({"data":{"status":"expired"}})", "expired"},
    {"poll, linked", Call::poll, 200,
     R"({"data":{"status":"linked","credential":"cr","deviceId":"id","endpoint":"wss://box.example/zoza","boxName":"bx"}})",
     "linked cr id wss://box.example/zoza bx"},
    {"poll, linked with ws on localhost", Call::poll, 200,
     R"({"data":{"status":"linked","credential":"cr","deviceId":"id","endpoint":"ws://localhost:9/z","boxName":"bx"}})",
     "linked cr id ws://localhost:9/z bx"},
    {"poll, linked without boxName", Call::poll, 200,
     R"({"data":{"status":"linked","credential":"cr","deviceId":"id","endpoint":"wss://b/z"}})",
     "error: linked without a credential"},
    {"poll, linked with a null credential", Call::poll, 200,
     R"({"data":{"status":"linked","credential":null,"deviceId":"id","endpoint":"wss://b/z","boxName":"bx"}})",
     "error: linked without a credential"},
    {"poll, linked with a numeric deviceId", Call::poll, 200,
     R"({"data":{"status":"linked","credential":"c","deviceId":5,"endpoint":"wss://b/z","boxName":"bx"}})",
     "error: linked without a credential"},
    {"poll, linked with credential twice", Call::poll, 200,
     R"({"data":{"status":"linked","credential":"c","credential":"d","deviceId":"i","endpoint":"wss://b/z","boxName":"b"}})",
     "error: linked without a credential"},
    {"poll, a repeated linked key leaves pending readable", Call::poll, 200,
     R"({"data":{"status":"pending","boxName":"a","boxName":"b"}})", "pending"},
    {"poll, linked with an https endpoint", Call::poll, 200,
     R"({"data":{"status":"linked","credential":"c","deviceId":"i","endpoint":"https://b/z","boxName":"b"}})",
     "error: https://b/z: the box must be reached over wss"},
    {"poll, linked with ws on another host", Call::poll, 200,
     R"({"data":{"status":"linked","credential":"c","deviceId":"i","endpoint":"ws://b.example/z","boxName":"b"}})",
     "error: ws://b.example/z: the box must be reached over wss"},
    {"poll, linked with an endpoint that isn't a URL", Call::poll, 200,
     R"({"data":{"status":"linked","credential":"c","deviceId":"i","endpoint":"box","boxName":"b"}})",
     "error: bad URL box: the URL has no scheme"},
    {"poll, status missing", Call::poll, 200, R"({"data":{}})", "error: " + didnt_answer("127.0.0.1", 200)},
    {"poll, status twice", Call::poll, 200, R"({"data":{"status":"pending","status":"denied"}})",
     "error: " + didnt_answer("127.0.0.1", 200)},
    {"poll, status a number", Call::poll, 200, R"({"data":{"status":1}})", "error: " + didnt_answer("127.0.0.1", 200)},
    {"poll, 500 with error and data", Call::poll, 500,
     R"({"data":{"status":"pending"},"error":{"code":"down","message":"maintenance"}})", "error: maintenance (down)"},
    {"poll, 404 without error", Call::poll, 404, R"({"data":null})", "error: " + kHost + " answered 404 Not Found"},

    {"unlink, 200", Call::unlink, 200, "", "done"},
    {"unlink, 204", Call::unlink, 204, "", "done"},
    {"unlink, 401 counts as done", Call::unlink, 401, "", "done"},
    {"unlink, 403", Call::unlink, 403, "", "error: " + kHost + " answered 403 Forbidden"},
    {"unlink, 500", Call::unlink, 500, "", "error: " + kHost + " answered 500 Internal Server Error"},
    {"unlink, no answer", Call::unlink, 0, "", "error: " + unreachable("127.0.0.1")},
};

TEST(ControlPlaneAnswers, ReadByTheRules) {
  const Url base = url_of("http://127.0.0.1:8080/base");
  for (const auto& c : kAnswerCases) {
    SCOPED_TRACE(c.name);
    Result<HttpAnswer> sent = c.status == 0 ? Result<HttpAnswer>(Error("connection refused"))
                                            : Result<HttpAnswer>(HttpAnswer{c.status, c.body});
    EXPECT_EQ(read_as_text(c.call, base, sent), c.want);
  }
}

TEST(ControlPlaneAnswers, EndOfPollTexts) {
  EXPECT_EQ(poll_end_error(PollOutcome::Kind::denied).text, "the code was declined on " + kHost);
  EXPECT_EQ(poll_end_error(PollOutcome::Kind::expired).text, "the code expired before it was approved");
}

TEST(ControlPlaneAnswers, UnreachableNamesTheBuiltInHostWithoutOne) {
  // A file URL has an empty host, so the message falls back to the built-in name.
  EXPECT_EQ(control_plane_unreachable(url_of("file:///x")).text, unreachable(kHost));
  EXPECT_EQ(control_plane_unreachable(url_of("https://[::1]:8/")).text, unreachable("[::1]"));
}

TEST(ControlPlaneRequests, BodiesAreCompactInOrder) {
  EXPECT_EQ(pair_request_json({"Ann's \"PC\"", "linux", "0.4.1"}),
            R"({"name":"Ann's \"PC\"","os":"linux","appVersion":"0.4.1"})");
  EXPECT_EQ(poll_request_json("d-1"), R"({"deviceCode":"d-1"})");
}

// `want` is "" when the call must succeed, else the full text of the error it must give.
template <class T>
void expect_outcome(const Result<T>& got, const char* want) {
  if (*want == '\0') {
    EXPECT_TRUE(got.ok()) << got.error().full();
  } else {
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().full(), want);
  }
}

struct UrlRuleCase {
  const char* name;
  const char* url;
  const char* want;  // "" when accepted, else the error's full text
};

const UrlRuleCase kBaseCases[] = {
    {"https", "https://app.vantrel.com", ""},
    {"https with a path", "https://cp.example/some/path/", ""},
    {"http on localhost", "http://localhost:8080", ""},
    {"http on LOCALHOST", "HTTP://LOCALHOST:8080/", ""},
    {"http on 127.0.0.1", "http://127.0.0.1", ""},
    {"http on 127.x", "http://127.9.8.7:1", ""},
    {"http on 127 in hex", "http://0x7f.1/", ""},
    {"http on [::1]", "http://[::1]:9/", ""},
    // Only the loopback names themselves: a name under localhost or with a dot may resolve anywhere.
    {"http on localhost.", "http://localhost./", "http://localhost./: app.vantrel.com must be reached over https"},
    {"http on a.localhost", "http://a.localhost/", "http://a.localhost/: app.vantrel.com must be reached over https"},
    {"http on another host", "http://example.com", "http://example.com: app.vantrel.com must be reached over https"},
    {"http on mapped ipv4", "http://[::ffff:127.0.0.1]/",
     "http://[::ffff:127.0.0.1]/: app.vantrel.com must be reached over https"},
    {"ftp on loopback", "ftp://127.0.0.1", "ftp://127.0.0.1: app.vantrel.com must be reached over https"},
    {"wss", "wss://app.vantrel.com", "wss://app.vantrel.com: app.vantrel.com must be reached over https"},
    {"empty", "", "bad URL : the URL has no scheme"},
    {"only a slash", "/", "bad URL /: the URL has no scheme"},
    {"bad port", "https://h:99999", "bad URL https://h:99999: the port is out of range"},
};

TEST(ControlPlaneClient, BaseRules) {
  for (const auto& c : kBaseCases) {
    SCOPED_TRACE(c.name);
    expect_outcome(api_client(c.url), c.want);
  }
}

const UrlRuleCase kEndpointCases[] = {
    {"wss", "wss://box.example/zoza", ""},
    {"wss with a port", "wss://box.example:8443/zoza", ""},
    {"ws on localhost, any port", "ws://localhost:61234/zoza", ""},
    {"ws on 127.0.0.1", "ws://127.0.0.1/zoza", ""},
    {"ws on ::1", "ws://[::1]:80/zoza", ""},
    {"ws elsewhere", "ws://box.example/zoza", "ws://box.example/zoza: the box must be reached over wss"},
    {"https", "https://box.example/zoza", "https://box.example/zoza: the box must be reached over wss"},
    {"not a URL", "box.example", "bad URL box.example: the URL has no scheme"},
};

TEST(ControlPlaneClient, BoxEndpointRules) {
  for (const auto& c : kEndpointCases) {
    SCOPED_TRACE(c.name);
    expect_outcome(check_box_endpoint(c.url), c.want);
  }
}

TEST(ControlPlaneClient, CallPathsReplaceTheBasePath) {
  const char* const bases[] = {"https://cp.example:8443", "https://cp.example:8443/",
                               "https://cp.example:8443/a/b/", "https://cp.example:8443/a?x=1#f"};
  for (const char* text : bases) {
    SCOPED_TRACE(text);
    auto url = api_url(url_of(text), "/api/zoza/pair");
    ASSERT_TRUE(url.ok());
    EXPECT_EQ(url->href(), "https://cp.example:8443/api/zoza/pair");
  }
}

struct BaseEnvCase {
  const char* name;
  const char* env;  // null: unset
  std::optional<std::string> stored;
  std::string want;
};

const BaseEnvCase kBaseEnvCases[] = {
    {"nothing set", nullptr, std::nullopt, std::string(kBuiltInControlPlane)},
    {"stored, as stored", nullptr, "https://staging.vantrel.com/", "https://staging.vantrel.com/"},
    {"env wins", "https://a.test", "https://stored.test", "https://a.test"},
    {"env trimmed and slashes dropped", " \thttps://a.test/x/// \n", std::nullopt, "https://a.test/x"},
    {"env with Unicode spaces", "\xe3\x80\x80https://a.test\xc2\xa0", std::nullopt, "https://a.test"},
    {"env only white space is ignored", " \t ", "https://stored.test", "https://stored.test"},
    {"env empty is ignored", "", std::nullopt, std::string(kBuiltInControlPlane)},
    {"env only slashes gives empty", "/", "https://stored.test", ""},
    {"env not UTF-8 is ignored", "https://a.test/\xff", std::nullopt, std::string(kBuiltInControlPlane)},
};

TEST(ControlPlaneClient, BaseFromEnvironmentOrStore) {
  for (const auto& c : kBaseEnvCases) {
    SCOPED_TRACE(c.name);
    if (c.env == nullptr) {
      ::unsetenv("VANTREL_MARN_API");
    } else {
      ::setenv("VANTREL_MARN_API", c.env, 1);
    }
    EXPECT_EQ(control_plane_base(c.stored), c.want);
  }
  ::unsetenv("VANTREL_MARN_API");
}

TEST(ControlPlaneClient, BaseOfTheCoreState) {
  ::unsetenv("VANTREL_MARN_API");
  testing::TempDir dir;
  auto core = open_core(dir.path(), std::make_shared<FakeCredentialStore>(), "pc",
                        CorePlatform{std::make_shared<FakeDesktop>(), std::make_shared<FakeBrowserManager>(dir.path())});
  ASSERT_TRUE(core.ok()) << core.error().full();
  EXPECT_EQ(control_plane_base(**core), kBuiltInControlPlane);

  auto saved = (*core)->change_file([](ZozaFile& f) { f.control_plane = "https://staging.vantrel.com/"; });
  ASSERT_TRUE(saved.ok()) << saved.error().full();
  EXPECT_EQ(control_plane_base(**core), "https://staging.vantrel.com/");

  ::setenv("VANTREL_MARN_API", "http://127.0.0.1:9/ ", 1);
  EXPECT_EQ(control_plane_base(**core), "http://127.0.0.1:9");
  ::unsetenv("VANTREL_MARN_API");
}

// ---- against the devbox ----

class ControlPlaneDevbox : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                     ("marn_cp_test_" + std::to_string(::getpid())));
    auto ca = make_test_ca(*dir_ / "ca");
    ASSERT_TRUE(ca.ok()) << ca.error().full();
    ca_ = new TestCa(*ca);
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    delete ca_;
    delete dir_;
    ca_ = nullptr;
    dir_ = nullptr;
  }
  std::unique_ptr<DevboxProcess> start(bool wrong_host = false) {
    DevboxOptions options;
    options.tls_cert = wrong_host ? ca_->wrong_host_cert : ca_->server_cert;
    options.tls_key = wrong_host ? ca_->wrong_host_key : ca_->server_key;
    options.box_name = "Test box";
    auto box = DevboxProcess::start(options);
    EXPECT_TRUE(box.ok()) << box.error().full();
    return box.ok() ? std::move(*box) : nullptr;
  }

  static nlohmann::json call(DevboxProcess& box, std::string_view path, const nlohmann::json& body = {}) {
    auto got = box.call(path, body.is_null() ? nlohmann::json::object() : body);
    EXPECT_TRUE(got.ok()) << got.error().full();
    return got.ok() ? *got : nlohmann::json();
  }

  static inline std::filesystem::path* dir_ = nullptr;
  static inline TestCa* ca_ = nullptr;
};

TEST_F(ControlPlaneDevbox, PairsEndToEndOverHttps) {
  auto box = start();
  ASSERT_TRUE(box);
  // A path of the base's own must not reach the requests.
  auto client = api_client(box->https_url() + "/some/base/", ca_->ca_cert.string());
  ASSERT_TRUE(client.ok()) << client.error().full();

  auto started = start_pairing_request(*client, {"Ann's computer", "linux", "0.4.1"});
  ASSERT_TRUE(started.ok()) << started.error().full();
  EXPECT_FALSE(started->device_code.empty());
  EXPECT_FALSE(started->user_code.empty());

  for (int i = 0; i < 2; ++i) {
    auto pending = poll_pairing_request(*client, started->device_code);
    ASSERT_TRUE(pending.ok()) << pending.error().full();
    EXPECT_EQ(pending->kind, PollOutcome::Kind::pending);
  }

  auto approved = call(*box, "/devbox/cp/approve", {{"userCode", started->user_code}});
  auto linked = poll_pairing_request(*client, started->device_code);
  ASSERT_TRUE(linked.ok()) << linked.error().full();
  ASSERT_EQ(linked->kind, PollOutcome::Kind::linked);
  EXPECT_EQ(linked->linked.credential, approved["credential"]);
  EXPECT_EQ(linked->linked.device_id, approved["deviceId"]);
  EXPECT_EQ(linked->linked.box_name, "Test box");
  EXPECT_EQ(linked->linked.endpoint, box->wss_endpoint());
  EXPECT_EQ(linked->endpoint.scheme, "wss");

  auto requests = call(*box, "/devbox/cp/requests")["requests"];
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0]["path"], "/api/zoza/pair");
  EXPECT_EQ(requests[0]["body"], R"({"name":"Ann's computer","os":"linux","appVersion":"0.4.1"})");
  EXPECT_EQ(requests[1]["path"], "/api/zoza/pair/poll");
  EXPECT_EQ(requests[1]["body"], R"({"deviceCode":")" + started->device_code + R"("})");
  for (const auto& r : requests) {
    EXPECT_EQ(r["method"], "POST");
    EXPECT_EQ(r["headers"]["user-agent"], "VantrelMarn/0.4.1");
    EXPECT_EQ(r["headers"]["content-type"], "application/json");
    EXPECT_EQ(r["secure"], true);
  }

  // Unlinking tells the control plane with the credential; a second time it is unknown (401),
  // which still counts as done.
  std::string credential = linked->linked.credential;
  EXPECT_TRUE(unlink_device_request(*client, credential).ok());
  EXPECT_TRUE(unlink_device_request(*client, credential).ok());
  requests = call(*box, "/devbox/cp/requests")["requests"];
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[4]["path"], "/api/zoza/device/unlink");
  EXPECT_EQ(requests[4]["headers"]["authorization"], "Bearer " + credential);
  EXPECT_EQ(requests[4]["headers"]["user-agent"], "VantrelMarn/0.4.1");
  EXPECT_EQ(requests[4]["body"], "");
  // A post without a body names no content type for it.
  EXPECT_FALSE(requests[4]["headers"].contains("content-type")) << requests[4]["headers"].dump();
  EXPECT_EQ(requests[4]["headers"].value("content-length", "0"), "0");
}

TEST_F(ControlPlaneDevbox, DeniedAndExpiredCodes) {
  auto box = start();
  ASSERT_TRUE(box);
  auto client = api_client(box->http_url());
  ASSERT_TRUE(client.ok());
  for (const char* decision : {"deny", "expire"}) {
    SCOPED_TRACE(decision);
    auto started = start_pairing_request(*client, {"pc", "linux", "0.4.1"});
    ASSERT_TRUE(started.ok()) << started.error().full();
    call(*box, std::string("/devbox/cp/") + decision, {{"deviceCode", started->device_code}});
    auto got = poll_pairing_request(*client, started->device_code);
    ASSERT_TRUE(got.ok()) << got.error().full();
    EXPECT_EQ(got->kind, decision == std::string("deny") ? PollOutcome::Kind::denied : PollOutcome::Kind::expired);
  }
  // Over plain http the devbox hands out its ws endpoint, which loopback allows.
  auto started = start_pairing_request(*client, {"pc", "linux", "0.4.1"});
  ASSERT_TRUE(started.ok());
  call(*box, "/devbox/cp/approve", {{"deviceCode", started->device_code}, {"omit", {"boxName"}}});
  auto got = poll_pairing_request(*client, started->device_code);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().full(), "linked without a credential");
}

struct FaultCase {
  const char* name;
  nlohmann::json fault;
  std::string want;
};

TEST_F(ControlPlaneDevbox, MisbehavingAnswers) {
  auto box = start();
  ASSERT_TRUE(box);
  auto client = api_client(box->http_url());
  ASSERT_TRUE(client.ok());
  const FaultCase cases[] = {
      {"429", {{"kind", "status"}, {"status", 429}}, "slow down"},
      {"unreadable body", {{"kind", "unreadable"}, {"status", 502}}, "error: " + didnt_answer("127.0.0.1", 502)},
      {"error object", {{"kind", "error"}, {"status", 409}, {"code", "used"}, {"message", "code already used"}},
       "error: code already used (used)"},
      // A redirect is never followed: the answer is read where it came from.
      {"redirect", {{"kind", "status"}, {"status", 302}, {"headers", {{"location", "/devbox/health"}}}},
       "error: " + didnt_answer("127.0.0.1", 302)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    call(*box, "/devbox/cp/requests", {{"clear", true}});
    call(*box, "/devbox/cp/fault", c.fault);
    auto url = api_url(client->base, "/api/zoza/pair/poll");
    ASSERT_TRUE(url.ok());
    auto sent = client->http.post(*url, {"content-type: application/json"}, poll_request_json("x"), true);
    EXPECT_EQ(read_as_text(Call::poll, client->base, sent), c.want);
    EXPECT_EQ(call(*box, "/devbox/cp/requests")["requests"].size(), 1u);
  }
}

TEST_F(ControlPlaneDevbox, NoAnswerEndsAtTheLimit) {
  auto box = start();
  ASSERT_TRUE(box);
  auto client = api_client(box->http_url(), std::nullopt, 300ms);
  ASSERT_TRUE(client.ok());
  call(*box, "/devbox/cp/fault", {{"kind", "hang"}});
  auto got = start_pairing_request(*client, {"pc", "linux", "0.4.1"});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().full(), unreachable("127.0.0.1"));
}

TEST_F(ControlPlaneDevbox, TlsIsChecked) {
  struct TlsCase {
    const char* name;
    bool wrong_host;
    bool trust_ca;
  };
  const TlsCase cases[] = {
      {"certificate from an authority we don't trust", false, false},
      {"certificate for another host name", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto box = start(c.wrong_host);
    ASSERT_TRUE(box);
    auto client = api_client(box->https_url(), c.trust_ca ? std::optional(ca_->ca_cert.string()) : std::nullopt);
    ASSERT_TRUE(client.ok());
    auto got = start_pairing_request(*client, {"pc", "linux", "0.4.1"});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().full(), unreachable("127.0.0.1"));
    EXPECT_EQ(call(*box, "/devbox/cp/requests")["requests"].size(), 0u);
  }
}

TEST_F(ControlPlaneDevbox, ClosedPortIsUnreachable) {
  std::string base;
  {
    auto box = start();
    ASSERT_TRUE(box);
    base = box->http_url();
  }
  auto client = api_client(base);
  ASSERT_TRUE(client.ok());
  auto got = unlink_device_request(*client, "cred");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().full(), unreachable("127.0.0.1"));
}

Task<void> pair_into(BlockingPool& pool, ApiClient client, std::shared_ptr<std::promise<std::string>> out) {
  PairRequest request{"pc", "linux", "0.4.1"};
  auto got = co_await start_pairing(pool, std::move(client), std::move(request));
  out->set_value(got ? "started " + got->user_code : got.error().full());
}

Task<int> answer_now() { co_return 42; }

TEST_F(ControlPlaneDevbox, CallsFromATaskLeaveTheRuntimeFree) {
  auto box = start();
  ASSERT_TRUE(box);
  auto client = api_client(box->http_url(), std::nullopt, 1500ms);
  ASSERT_TRUE(client.ok());
  call(*box, "/devbox/cp/fault", {{"kind", "hang"}});

  Runtime rt;
  auto result = std::make_shared<std::promise<std::string>>();
  auto done = result->get_future();
  rt.spawn(pair_into(rt.blocking(), *client, result), "pair");
  // The hung request waits on the pool; the runtime thread still runs other tasks meanwhile.
  auto quick = block_on(rt, answer_now(), deadline(1s));
  ASSERT_TRUE(quick.has_value());
  EXPECT_EQ(*quick, 42);
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(done.get(), unreachable("127.0.0.1"));

  // And a call that is answered.
  auto second = std::make_shared<std::promise<std::string>>();
  auto second_done = second->get_future();
  rt.spawn(pair_into(rt.blocking(), *client, second), "pair");
  ASSERT_EQ(second_done.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(second_done.get().rfind("started ", 0), 0u);
  EXPECT_TRUE(rt.shutdown(deadline(5s)));
}

// The whole flow as the app drives it: the code reaches the callback, the person approves it on
// the control plane, and the credential, the pairing and the activity line are kept.
TEST_F(ControlPlaneDevbox, PairingFlowKeepsTheLink) {
  ::unsetenv("VANTREL_MARN_API");
  auto box = start();
  ASSERT_TRUE(box);
  call(*box, "/devbox/cp/config", {{"interval", 1}});
  testing::TempDir dir;
  auto store = std::make_shared<FakeCredentialStore>();
  auto core = open_core(dir.path(), store, "pc",
                        CorePlatform{std::make_shared<FakeDesktop>(), std::make_shared<FakeBrowserManager>(dir.path())});
  ASSERT_TRUE(core.ok()) << core.error().full();
  ASSERT_TRUE((*core)->change_file([&](ZozaFile& f) { f.control_plane = box->http_url() + "/"; }).ok());

  Runtime rt;
  auto code = std::make_shared<std::promise<std::string>>();
  auto code_seen = code->get_future();
  auto linked_to = std::make_shared<std::string>();
  PairingCallbacks callbacks;
  callbacks.on_code = [code](const PairStart& start) { code->set_value(start.user_code); };
  callbacks.on_linked = [linked_to](const std::string& box_name) { *linked_to = box_name; };
  auto result = std::make_shared<std::promise<std::string>>();
  auto done = result->get_future();
  auto flow = [](std::shared_ptr<Core> c, BlockingPool& pool, PairingCallbacks cb,
                 std::shared_ptr<std::promise<std::string>> out) -> Task<void> {
    auto got = co_await pair_computer(std::move(c), pool, StopSignal{}, std::move(cb));
    out->set_value(got ? "linked" : got.error().full());
  };
  rt.spawn(flow(*core, rt.blocking(), callbacks, result), "pair");

  ASSERT_EQ(code_seen.wait_for(20s), std::future_status::ready);
  auto approved = call(*box, "/devbox/cp/approve", {{"userCode", code_seen.get()}});
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(done.get(), "linked");
  EXPECT_EQ(*linked_to, "Test box");

  auto credential = store->load();
  ASSERT_TRUE(credential.ok());
  EXPECT_EQ(credential->value_or(""), approved["credential"]);
  auto pairing = current_pairing(**core);
  ASSERT_TRUE(pairing);
  EXPECT_EQ(pairing->device_id, approved["deviceId"]);
  EXPECT_EQ(pairing->box_name, "Test box");
  EXPECT_EQ(pairing->endpoint, box->ws_endpoint());  // the control plane was reached over http
  EXPECT_EQ(pairing->api_base, box->http_url());
  EXPECT_EQ(pairing->device_name, "pc");
  const auto activity = testing::activity_lines(dir.path());
  ASSERT_FALSE(activity.empty());
  EXPECT_EQ(activity.front()["kind"], "paired") << activity.front().dump();
  EXPECT_TRUE(rt.shutdown(deadline(5s)));
}

// The pairing flow reaches the control plane with the certificate authorities of the core's
// environment: a core that trusts the test's authority starts over https, one left with the
// system's does not.
TEST_F(ControlPlaneDevbox, PairingTrustsTheCoresCertificateAuthorities) {
  ::unsetenv("VANTREL_MARN_API");
  struct Case {
    const char* name;
    bool trust_ca;
  };
  const Case cases[] = {{"the environment trusts the authority", true}, {"the system's authorities", false}};
  auto box = start();
  ASSERT_TRUE(box);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    CorePlatform platform{std::make_shared<FakeDesktop>(), std::make_shared<FakeBrowserManager>(dir.path())};
    if (c.trust_ca) platform.environment.control_plane_ca_file = ca_->ca_cert.string();
    auto core = open_core(dir.path(), std::make_shared<FakeCredentialStore>(), "pc", std::move(platform));
    ASSERT_TRUE(core.ok()) << core.error().full();
    ASSERT_TRUE((*core)->change_file([&](ZozaFile& f) { f.control_plane = box->https_url() + "/"; }).ok());
    Runtime rt;
    auto started = block_on(rt, start_pairing_flow(*core, rt.blocking()), deadline(20s));
    ASSERT_TRUE(started);
    if (c.trust_ca) {
      EXPECT_TRUE(started->ok()) << started->error().full();
    } else {
      ASSERT_FALSE(started->ok());
      EXPECT_EQ(started->error().full(), unreachable("127.0.0.1"));
    }
  }
}

TEST(ControlPlaneClient, CredentialWithALineBreakIsRefused) {
  // It would end the header early and let the rest pose as headers of its own.
  auto client = api_client("http://127.0.0.1:1");
  ASSERT_TRUE(client.ok());
  auto got = unlink_device_request(*client, "abc\r\nx-evil: 1");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().full(), "the zoza credential holds a character a header can't carry");
}

}  // namespace
}  // namespace marn
