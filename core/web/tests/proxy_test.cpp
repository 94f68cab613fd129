// The home-internet proxy on its whole road, inside a network namespace of each test's own: the
// devbox (playing the box) opens home-internet streams through a real connection of the core,
// and the proxy reaches real TCP servers on addresses the host policy counts as public.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/beast/core/detail/base64.hpp>

#include "core/base/durations.hpp"
#include "testing/temp_dir.hpp"
#include "testing/app/zoza_harness.hpp"
#include "core/app/serve_stream.hpp"
#include "core/web/tests/base64.hpp"
#include "core/web/tests/netns_gtest.hpp"
#include "core/web/tests/tcp_server.hpp"
#include "core/web/lookup_threads.hpp"
#include "testing/eventually.hpp"

namespace marn::testing {
namespace {

constexpr char kPublic[] = "192.88.99.1";
constexpr char kSecondPublic[] = "192.88.99.2";
constexpr char kUnreachable[] = "192.88.99.3";  // an unreachable route
constexpr char kDropped[] = "192.88.99.4";      // every packet dropped
constexpr char kPublicV6[] = "2001:db9::1";
constexpr char kPrivate[] = "10.0.0.1";  // on lo too, so a wrong connect to it would succeed

NetnsConfig standard_netns() {
  NetnsConfig c;
  c.addresses = {kPublic, kSecondPublic, kDropped, kPrivate, kPublicV6};
  c.hosts =
      "127.0.0.1 localhost\n"
      "::1 localhost\n"
      "192.88.99.1 public.test\n"
      "192.168.1.5 private.test\n"
      "10.0.0.1 mixed.test\n"
      "192.88.99.1 mixed.test\n"
      "192.88.99.1 two.test\n"
      "192.88.99.4 two.test\n";
  // Names outside the hosts file fail at once: nothing answers on port 53.
  c.resolv_conf = "nameserver 192.88.99.1\noptions timeout:1 attempts:1\n";
  return c;
}

// The core linked to the devbox inside the namespace, serving streams with serve_stream.
class Road {
 public:
  // `prepare` runs on the harness before the connection starts; the core keeps `limits`.
  explicit Road(const NetnsConfig& config = standard_netns(),
                const std::function<void(ZozaHarness&)>& prepare = {}, const Durations& limits = {}) {
    auto ready = setup_netns(config);
    if (!ready) throw std::runtime_error("setting up the namespace: " + ready.error().full());
    harness_ = std::make_unique<ZozaHarness>(
        [this](StreamTask task) { return serve_stream(std::move(task), StreamEnv{harness_->runtime().blocking()}); },
        limits);
    if (prepare) prepare(*harness_);
    connection_ = std::make_unique<RunningConnection>(*harness_, harness_->config());
    (void)wait_hello(connection_->conn());
  }
  ~Road() {
    connection_->command(ZozaCommand::stop);
    (void)connection_->outcome(10s);
  }

  ZozaHarness& harness() { return *harness_; }
  RunningConnection& connection() { return *connection_; }

  // Opens a home-internet stream and waits for its answer; the stream's record.
  json open(const std::string& host, int port, json more = json::object()) {
    json body = std::move(more);
    body["host"] = host;
    body["port"] = port;
    if (!body.contains("wait")) body["wait"] = true;
    body["conn"] = connection_->conn();
    return box("open", body);
  }

  std::vector<json> activity_of(std::string_view kind) const {
    std::vector<json> out;
    for (auto& line : harness_->activity()) {
      if (line["kind"] == kind) out.push_back(line);
    }
    return out;
  }

  // Waits (polling) until the log holds `count` lines of `kind`; those lines.
  std::vector<json> wait_activity(std::string_view kind, std::size_t count, std::chrono::milliseconds limit = 10s) {
    std::vector<json> lines;
    (void)eventually([&] { return (lines = activity_of(kind)).size() >= count; }, limit);
    return lines;
  }

  // Waits (polling) until the core counts no open stream.
  bool wait_no_streams(std::chrono::milliseconds limit = 10s) {
    return eventually([&] { return harness_->services().status.get().active_streams == 0; }, limit);
  }

 private:
  std::unique_ptr<ZozaHarness> harness_;
  std::unique_ptr<RunningConnection> connection_;
};

json wait_stream(int id, const std::string& until, json more = json::object()) {
  json body = std::move(more);
  body["until"] = until;
  body["stream"] = id;
  return box("wait", body);
}

bool has_event(const json& record, std::string_view what) {
  for (const auto& e : record["events"]) {
    if (e["what"] == what) return true;
  }
  return false;
}

// A name server that takes every question and answers none, so lookups through it hang.
class SilentNameServer {
 public:
  explicit SilentNameServer(const char* address) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~SilentNameServer() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentNameServer(const SilentNameServer&) = delete;
  SilentNameServer& operator=(const SilentNameServer&) = delete;
  bool bound() const { return bound_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

constexpr char kSilentResolver[] = "nameserver 192.88.99.2\noptions timeout:5 attempts:1\n";

// The bytes the box received on a stream, once they stop growing.
std::uint64_t settled_received(int id) {
  auto received = [id] { return box("stream", json{{"stream", id}})["received"].get<std::uint64_t>(); };
  std::uint64_t last = received();
  for (int i = 0; i < 100; ++i) {
    if (last > 0 && stays_for(300ms, [&] { return received() == last; })) return last;
    last = received();
  }
  return last;
}

Durations short_limits() {
  Durations d;
  d.proxy_connect = 1s;
  d.proxy_lookup = 1s;
  return d;
}

TEST(ProxyRoad, RefusesWithEachReason) {
  MARN_TEST_IN_NETNS();
  Road road(standard_netns(), {}, short_limits());
  ASSERT_TRUE(add_unreachable_route(kUnreachable));
  ASSERT_TRUE(drop_packets_to(kDropped));

  struct Case {
    const char* name;
    std::string host;
    int port;
    int reason;
    std::string text;
    bool refused_line;  // whether the activity log records a "refused" line
  };
  const Case cases[] = {
      // The gate, before the proxy runs.
      {"port not allowed", kPublic, 22, 2, "port 22 is not allowed (web ports only)", true},
      {"mail port", kPublic, 25, 2, "port 25 is not allowed (web ports only)", true},
      {"local name", "printer.local", 80, 2, "local network names are not reachable through Marn", true},
      {"private literal", "192.168.1.5", 80, 2,
       "192.168.1.5 is on a private or local network, which Marn never reaches", true},
      // The proxy: a public-looking name whose every address is private.
      {"name of a private address", "private.test", 80, 2,
       "private.test resolves to 192.168.1.5, a private or local address Marn never reaches", true},
      {"unknown name", "nowhere.test", 80, 4, "", false},
      // Looked up as a C string it would be public.test, a name that was never asked for.
      {"name holding a NUL", std::string("public.test\0x", 13), 80, 4, "", false},
      {"unreachable", kUnreachable, 80, 4, "192.88.99.3:80: No route to host", false},
      {"refused", kPublic, 443, 5, "192.88.99.1:443: Connection refused", false},
      {"timed out", kDropped, 80, 6, "192.88.99.4:80: timed out", false},
      // The first address refuses, the second times out: the last attempt speaks.
      {"refused then timed out", "two.test", 8443, 6, "192.88.99.4:8443: timed out", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = road.activity_of("refused").size();
    const json record = road.open(c.host, c.port);
    ASSERT_EQ(record["state"], "failed") << record.dump();
    EXPECT_EQ(record["open_fail"]["reason"], c.reason);
    const std::string text = record["open_fail"]["text"];
    if (c.text.empty()) {
      EXPECT_THAT(text, ::testing::StartsWith("can't resolve " + c.host + ": "));
    } else {
      EXPECT_EQ(text, c.text);
    }
    const auto refused = road.activity_of("refused");
    ASSERT_EQ(refused.size(), before + (c.refused_line ? 1 : 0));
    if (c.refused_line) {
      EXPECT_EQ(refused.back()["host"], c.host);
      EXPECT_EQ(refused.back()["port"], c.port);
      EXPECT_EQ(refused.back()["reason"], text);
    }
    EXPECT_TRUE(record["violations"].empty()) << record.dump();
  }
  EXPECT_TRUE(road.activity_of("proxy").empty());
  EXPECT_TRUE(road.wait_no_streams());
}

TEST(ProxyRoad, GivesUpALookupThatTakesTooLong) {
  MARN_TEST_IN_NETNS();
  NetnsConfig config = standard_netns();
  config.resolv_conf = kSilentResolver;
  Road road(config, {}, short_limits());
  SilentNameServer dns(kSecondPublic);
  ASSERT_TRUE(dns.bound());

  const json record = road.open("slow.test", 80);
  ASSERT_EQ(record["state"], "failed") << record.dump();
  EXPECT_EQ(record["open_fail"]["reason"], 6);
  EXPECT_EQ(record["open_fail"]["text"], "looking up slow.test timed out");
  EXPECT_TRUE(road.activity_of("refused").empty());
}

// Each lookup waits on its own: a name whose server never answers holds up neither a literal
// address nor a name of the hosts file opened right after it, and still ends at its own limit.
TEST(ProxyRoad, ASlowLookupHoldsUpNoOtherStream) {
  MARN_TEST_IN_NETNS();
  Durations limits;
  limits.proxy_lookup = 4s;  // below the silent server's 5 s, so the lookup ends at this limit
  NetnsConfig config = standard_netns();
  config.resolv_conf = kSilentResolver;
  Road road(config, {}, limits);
  SilentNameServer dns(kSecondPublic);
  ASSERT_TRUE(dns.bound());
  auto seen = std::make_shared<SeenLog>();
  auto server = TcpServer::start(kPublic, 80, answer_after_end(seen));
  ASSERT_TRUE(server);

  const int slow = road.open("slow.test", 80, json{{"wait", false}})["id"];
  ASSERT_TRUE(eventually([] { return proxy_lookup_threads().running() >= 1; }));  // its lookup is under way
  for (const char* host : {kPublic, "public.test"}) {
    SCOPED_TRACE(host);
    const json opened = road.open(host, 80);
    ASSERT_EQ(opened["state"], "open") << opened.dump();
    const int id = opened["id"];
    (void)box("data", json{{"stream", id}, {"base64", b64("ping")}, {"end", true}});
    (void)wait_stream(id, "end");
    EXPECT_EQ(unb64(box("receive", json{{"stream", id}})["base64"]), "got 4 bytes");
  }
  EXPECT_EQ(box("stream", json{{"stream", slow}})["state"], "opening");

  const json failed = wait_stream(slow, "answered");
  ASSERT_EQ(failed["state"], "failed") << failed.dump();
  EXPECT_EQ(failed["open_fail"]["reason"], 6);
  EXPECT_EQ(failed["open_fail"]["text"], "looking up slow.test timed out");
  EXPECT_TRUE(road.wait_no_streams());
  EXPECT_EQ(road.activity_of("proxy").size(), 2u);
}

// Lookups run on threads of their own: eight of them hanging behind a name server that never
// answers leave the blocking pool (its eight threads) to file work and the activity log, and
// the connection to its pings. Both finish while the eight are still looking up.
TEST(ProxyRoad, HungLookupsStallNoFileWorkNorTheConnection) {
  MARN_TEST_IN_NETNS();
  NetnsConfig config = standard_netns();
  config.resolv_conf = "nameserver 192.88.99.2\noptions timeout:30 attempts:1\n";
  TempDir work;
  const std::string folder = std::filesystem::canonical(work.path()).string();
  const std::string file = folder + "/notes.txt";
  std::ofstream(file) << "a file pulled while lookups hang\n";
  Road road(config, [&](ZozaHarness& h) { allow_commands_in(h.services(), folder, AskMode::never); });
  SilentNameServer dns(kSecondPublic);
  ASSERT_TRUE(dns.bound());

  std::vector<int> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(road.open("slow" + std::to_string(i) + ".test", 80, json{{"wait", false}})["id"]);
  }
  ASSERT_TRUE(eventually([] { return proxy_lookup_threads().running() >= 8; }));  // every lookup is under way
  auto all_still_looking_up = [&] {
    for (int id : slow) {
      if (box("stream", json{{"stream", id}})["state"] != "opening") return false;
    }
    return true;
  };
  ASSERT_TRUE(all_still_looking_up());

  const json pull_request = {{"t", "pull"}, {"path", file}};
  const json pulled = box("bulk", json{{"conn", road.connection().conn()},
                                      {"service", "files"},
                                      {"request", pull_request},
                                      {"end", false},
                                      {"parse", true},
                                      {"until_end", true},
                                      {"timeout", 20}});
  ASSERT_EQ(pulled["streams"].size(), 1u) << pulled.dump();
  EXPECT_EQ(pulled["streams"][0]["parsed"]["json"].back(), (json{{"bytes", 33}, {"t", "done"}})) << pulled.dump();
  EXPECT_EQ(road.wait_activity("file", 1).size(), 1u);

  (void)box("send", json{{"conn", road.connection().conn()}, {"ping", b64("still here")}});
  const json after_ping = box("wait", json{{"conn", road.connection().conn()}, {"until", "pongs"}, {"count", 1}});
  EXPECT_GE(after_ping["pongs"], 1) << after_ping.dump();
  EXPECT_TRUE(all_still_looking_up()) << "the pull or the ping waited for the lookups";

  // The lookups still end at their own limit.
  for (std::size_t i = 0; i < slow.size(); ++i) {
    const json failed = wait_stream(slow[i], "answered", json{{"timeout", 20}});
    EXPECT_EQ(failed["open_fail"]["text"], "looking up slow" + std::to_string(i) + ".test timed out");
  }
}

TEST(ProxyRoad, CarriesAnHttpExchangeAndRecordsIt) {
  MARN_TEST_IN_NETNS();
  Road road;
  auto seen = std::make_shared<SeenLog>();
  const std::string body = "hello from the destination";
  auto server = TcpServer::start(kPublic, 80, http_answer(body, seen));
  ASSERT_TRUE(server) << server.error().full();

  const json opened = road.open("public.test", 80);
  ASSERT_EQ(opened["state"], "open") << opened.dump();
  const int id = opened["id"];
  const std::string request = "GET / HTTP/1.1\r\nHost: public.test\r\n\r\n";
  (void)box("data", json{{"stream", id}, {"base64", b64(request)}});
  const json ended = wait_stream(id, "end");
  ASSERT_TRUE(ended["end_received"]) << ended.dump();
  const std::string answer = unb64(box("receive", json{{"stream", id}})["base64"]);
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(answer, ::testing::EndsWith("\r\n\r\n" + body));
  (void)box("end", json{{"stream", id}});
  ASSERT_TRUE(road.wait_no_streams());

  const auto done = seen->wait_done(1, 5s);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].first_bytes, request);

  const auto lines = road.activity_of("proxy");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["host"], "public.test");
  EXPECT_EQ(lines[0]["port"], 80);
  EXPECT_EQ(lines[0]["ip"], kPublic);
  EXPECT_EQ(lines[0]["bytesUp"], request.size());
  EXPECT_EQ(lines[0]["bytesDown"], answer.size());
  EXPECT_TRUE(lines[0]["ms"].is_number_unsigned());
  EXPECT_GE(road.harness().services().bytes_up.load(), request.size());
  EXPECT_GE(road.harness().services().bytes_down.load(), answer.size());
  EXPECT_TRUE(box("stream", json{{"stream", id}})["violations"].empty());
}

// Only the public answers of a name are tried, and an IPv6 destination is written without
// brackets in the log.
TEST(ProxyRoad, ConnectsOnlyToPublicAddresses) {
  MARN_TEST_IN_NETNS();
  Road road;
  auto seen = std::make_shared<SeenLog>();
  auto public_server = TcpServer::start(kPublic, 80, answer_after_end(seen));
  auto private_server = TcpServer::start(kPrivate, 80, answer_after_end(seen));
  auto v6_server = TcpServer::start(kPublicV6, 80, answer_after_end(seen));
  ASSERT_TRUE(public_server && private_server && v6_server);

  struct Case {
    const char* name;
    std::string host;
    std::string ip;
  };
  const Case cases[] = {
      {"name with a private and a public address", "mixed.test", kPublic},
      {"IPv6 literal", "[2001:db9::1]", kPublicV6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json opened = road.open(c.host, 80);
    ASSERT_EQ(opened["state"], "open") << opened.dump();
    const int id = opened["id"];
    (void)box("data", json{{"stream", id}, {"base64", b64("ping")}, {"end", true}});
    (void)wait_stream(id, "end");
    EXPECT_EQ(unb64(box("receive", json{{"stream", id}})["base64"]), "got 4 bytes");
    ASSERT_TRUE(road.wait_no_streams());
    EXPECT_EQ(road.activity_of("proxy").back()["ip"], c.ip);
  }
  EXPECT_EQ((*private_server)->accepted(), 0);
}

TEST(ProxyRoad, CarriesAQuarterGigabyteEachWay) {
  MARN_TEST_IN_NETNS();
  Road road;
  constexpr std::uint64_t kBytes = 256ull << 20;
  auto seen = std::make_shared<SeenLog>();
  auto server = TcpServer::start(kPublic, 8080, exchange_pattern(kBytes, seen));
  ASSERT_TRUE(server);

  const json bulk = box("bulk", json{{"conn", road.connection().conn()},
                                     {"host", "public.test"},
                                     {"port", 8080},
                                     {"streams", 1},
                                     {"push", kBytes},
                                     {"expect", kBytes},
                                     {"until_end", true},
                                     {"hash", true},
                                     {"timeout", 280}});
  ASSERT_EQ(bulk["streams"].size(), 1u) << bulk.dump();
  const json& stream = bulk["streams"][0];
  EXPECT_EQ(stream["received"], kBytes);
  EXPECT_EQ(stream["sha256"], devbox_pattern_sha256(kBytes));
  EXPECT_TRUE(stream["violations"].empty()) << stream.dump();

  const auto done = seen->wait_done(1, 30s);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].received, kBytes);
  EXPECT_EQ(done[0].sha256, devbox_pattern_sha256(kBytes));
  EXPECT_TRUE(done[0].eof);
  EXPECT_EQ(done[0].sent, kBytes);
  ASSERT_TRUE(road.wait_no_streams());
  const auto lines = road.activity_of("proxy");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["bytesUp"], kBytes);
  EXPECT_EQ(lines[0]["bytesDown"], kBytes);
}

TEST(ProxyRoad, CarriesManyStreamsAtOnce) {
  MARN_TEST_IN_NETNS();
  Road road;
  constexpr std::uint64_t kBytes = 1ull << 20;
  constexpr int kStreams = 16;
  auto seen = std::make_shared<SeenLog>();
  auto server = TcpServer::start(kPublic, 8080, exchange_pattern(kBytes, seen));
  ASSERT_TRUE(server);

  const json bulk = box("bulk", json{{"conn", road.connection().conn()},
                                     {"host", kPublic},
                                     {"port", 8080},
                                     {"streams", kStreams},
                                     {"push", kBytes},
                                     {"expect", kBytes},
                                     {"until_end", true},
                                     {"hash", true},
                                     {"timeout", 120}});
  ASSERT_EQ(bulk["streams"].size(), static_cast<std::size_t>(kStreams)) << bulk.dump();
  for (const auto& stream : bulk["streams"]) {
    EXPECT_EQ(stream["sha256"], devbox_pattern_sha256(kBytes));
    EXPECT_TRUE(stream["violations"].empty()) << stream.dump();
  }
  const auto done = seen->wait_done(kStreams, 30s);
  ASSERT_EQ(done.size(), static_cast<std::size_t>(kStreams));
  for (const auto& s : done) EXPECT_EQ(s.sha256, devbox_pattern_sha256(kBytes));
}

TEST(ProxyRoad, HalfClosesEachWay) {
  MARN_TEST_IN_NETNS();
  Road road;
  auto answers = std::make_shared<SeenLog>();
  auto greets = std::make_shared<SeenLog>();
  auto answering = TcpServer::start(kPublic, 80, answer_after_end(answers));
  auto greeting = TcpServer::start(kPublic, 8443, greet_and_half_close("hello", greets));
  ASSERT_TRUE(answering && greeting);

  {
    SCOPED_TRACE("the box ends first: the destination still answers");
    const json opened = road.open(kPublic, 80);
    ASSERT_EQ(opened["state"], "open") << opened.dump();
    const int id = opened["id"];
    (void)box("data", json{{"stream", id}, {"bytes", 1000}});
    // The credit for the 1000 bytes comes back though the box sends nothing more.
    const json credited = wait_stream(id, "credit", json{{"count", 262144}});
    EXPECT_EQ(credited["credit"], 262144);
    (void)box("end", json{{"stream", id}});
    const json ended = wait_stream(id, "end");
    EXPECT_EQ(unb64(box("receive", json{{"stream", id}})["base64"]), "got 1000 bytes");
    ASSERT_TRUE(road.wait_no_streams());
  }
  {
    SCOPED_TRACE("the destination ends first: the box still sends");
    const json opened = road.open(kPublic, 8443);
    ASSERT_EQ(opened["state"], "open") << opened.dump();
    const int id = opened["id"];
    const json ended = wait_stream(id, "end");
    EXPECT_EQ(unb64(box("receive", json{{"stream", id}})["base64"]), "hello");
    // The stream stays open for the box's side.
    EXPECT_TRUE(stays_for(200ms, [&] { return road.harness().services().status.get().active_streams == 1u; }));
    (void)box("data", json{{"stream", id}, {"bytes", 5000}, {"end", true}});
    const auto done = greets->wait_done(1, 5s);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].received, 5000u);
    EXPECT_TRUE(done[0].eof);
    ASSERT_TRUE(road.wait_no_streams());
    const auto line = road.activity_of("proxy").back();
    EXPECT_EQ(line["bytesUp"], 5000);
    EXPECT_EQ(line["bytesDown"], 5);
    EXPECT_TRUE(box("stream", json{{"stream", id}})["violations"].empty());
  }
}

TEST(ProxyRoad, ResetsTheStreamWhenTheDestinationResets) {
  MARN_TEST_IN_NETNS();
  Road road;
  auto seen = std::make_shared<SeenLog>();
  auto server = TcpServer::start(kPublic, 80, reset_after(100, seen));
  ASSERT_TRUE(server);

  const json opened = road.open(kPublic, 80);
  ASSERT_EQ(opened["state"], "open") << opened.dump();
  const int id = opened["id"];
  (void)box("data", json{{"stream", id}, {"bytes", 100}});
  const json reset = wait_stream(id, "reset");
  ASSERT_EQ(reset["state"], "reset") << reset.dump();
  EXPECT_EQ(reset["reset"]["by"], "computer");
  EXPECT_EQ(reset["reset"]["reason"], "the destination reset the connection");
  EXPECT_FALSE(reset["end_received"]);
  ASSERT_TRUE(road.wait_no_streams());
  EXPECT_EQ(road.activity_of("proxy").size(), 1u);
}

// The devbox counts what it granted: the proxy never sends beyond it, and goes on when the box
// grants more.
TEST(ProxyRoad, NeverExceedsTheBoxCredit) {
  MARN_TEST_IN_NETNS();
  Road road;
  constexpr std::uint64_t kBytes = 1ull << 20;
  auto seen = std::make_shared<SeenLog>();
  auto server = TcpServer::start(kPublic, 80, exchange_pattern(kBytes, seen));
  ASSERT_TRUE(server);

  const json opened = road.open(kPublic, 80, json{{"auto_window", false}, {"keep", false}});
  ASSERT_EQ(opened["state"], "open") << opened.dump();
  const int id = opened["id"];
  // A read waits until the credit covers all of it, so the last read before the limit may
  // wait: what arrives settles within one read of the grant, never above it.
  (void)wait_stream(id, "received", json{{"count", 262144 - kMaxDataBytes + 1}});
  const std::uint64_t first = settled_received(id);
  EXPECT_LE(first, 262144u);
  EXPECT_GT(first, 262144u - kMaxDataBytes);

  (void)box("window", json{{"stream", id}, {"credit", 65536}});
  (void)wait_stream(id, "received", json{{"count", 262144 + 65536 - kMaxDataBytes + 1}});
  const std::uint64_t second = settled_received(id);
  EXPECT_LE(second, 262144u + 65536u);
  EXPECT_GT(second, 262144u + 65536u - kMaxDataBytes);

  (void)box("stream", json{{"stream", id}, {"auto_window", true}});
  const json ended = wait_stream(id, "end");
  EXPECT_EQ(ended["received"], kBytes);
  EXPECT_TRUE(ended["violations"].empty()) << ended.dump();
  (void)box("end", json{{"stream", id}});
  ASSERT_TRUE(road.wait_no_streams());
}

TEST(ProxyRoad, StoppedWhileConnectingSendsNothing) {
  MARN_TEST_IN_NETNS();
  NetnsConfig config = standard_netns();
  config.resolv_conf = kSilentResolver;
  Road road(config);
  ASSERT_TRUE(drop_packets_to(kDropped));
  SilentNameServer dns(kSecondPublic);
  ASSERT_TRUE(dns.bound());

  struct Case {
    const char* name;
    std::string host;
  };
  const Case cases[] = {
      {"while connecting", kDropped},
      {"while looking up", "slow.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json opened = road.open(c.host, 80, json{{"wait", false}});
    const int id = opened["id"];
    // The open is under way and unanswered.
    EXPECT_TRUE(stays_for(300ms, [&] { return box("stream", json{{"stream", id}})["state"] == "opening"; }));
    (void)box("reset", json{{"stream", id}, {"reason", "changed my mind"}});
    ASSERT_TRUE(road.wait_no_streams());
    // Nothing comes later either.
    (void)stays_for(300ms, [&] {
      const json r = box("stream", json{{"stream", id}});
      return !has_event(r, "OPEN_OK") && !has_event(r, "OPEN_FAIL") && !has_event(r, "RESET");
    });
    const json record = box("stream", json{{"stream", id}});
    EXPECT_FALSE(has_event(record, "OPEN_OK")) << record.dump();
    EXPECT_FALSE(has_event(record, "OPEN_FAIL")) << record.dump();
    EXPECT_FALSE(has_event(record, "RESET")) << record.dump();
  }
  EXPECT_TRUE(road.activity_of("proxy").empty());
  EXPECT_TRUE(road.activity_of("refused").empty());
}

TEST(ProxyRoad, EndsTheStreamWhenTheBoxGoesAwayMidTransfer) {
  MARN_TEST_IN_NETNS();
  Road road;
  constexpr std::uint64_t kBytes = 256ull << 20;
  auto seen = std::make_shared<SeenLog>();
  auto server = TcpServer::start(kPublic, 80, exchange_pattern(kBytes, seen));
  ASSERT_TRUE(server);

  const json opened = road.open(kPublic, 80, json{{"keep", false}});
  ASSERT_EQ(opened["state"], "open") << opened.dump();
  const int id = opened["id"];
  (void)box("data", json{{"stream", id}, {"bytes", kBytes}, {"wait", false}});
  (void)wait_stream(id, "received", json{{"count", 1 << 20}});
  (void)box("drop", json{{"conn", road.connection().conn()}});

  const auto outcome = road.connection().outcome(10s);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, ConnectionOutcome::Kind::failed);
  // The destination's connection is closed, not left open.
  const auto done = seen->wait_done(1, 10s);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_LT(done[0].received, kBytes);
  const auto lines = road.wait_activity("proxy", 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_GT(lines[0]["bytesDown"].get<std::uint64_t>(), 0u);
  EXPECT_LT(lines[0]["bytesDown"].get<std::uint64_t>(), kBytes);
}

}  // namespace
}  // namespace marn::testing
