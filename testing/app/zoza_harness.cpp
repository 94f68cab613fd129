#include "testing/app/zoza_harness.hpp"

#include <fstream>
#include <thread>

#include "core/model/zoza_file.hpp"
#include "testing/activity.hpp"

namespace marn::testing {

DevboxProcess& devbox() {
  static std::unique_ptr<DevboxProcess> process = [] {
    auto started = DevboxProcess::start();
    if (!started) {
      ADD_FAILURE() << "the devbox did not start: " << started.error().full();
      std::abort();
    }
    return std::move(*started);
  }();
  return *process;
}

json box(std::string_view name, const json& body) {
  auto got = devbox().call(std::string("/devbox/box/") + std::string(name), body);
  if (!got) {
    ADD_FAILURE() << "devbox " << name << ": " << got.error().full();
    return json::object();
  }
  return *got;
}

std::string box_error(std::string_view name, const json& body) {
  auto got = devbox().call(std::string("/devbox/box/") + std::string(name), body);
  return got ? std::string() : got.error().full();
}

int connection_count() { return static_cast<int>(box("connections")["connections"].size()); }

void StreamProbe::add(const StreamTask& task) {
  std::lock_guard lock(mu_);
  tasks_.insert_or_assign(task.stream_id, task);
}

std::optional<StreamTask> StreamProbe::get(std::uint32_t id) const {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return std::nullopt;
  return it->second;
}

std::optional<StreamTask> StreamProbe::wait_for(std::uint32_t id, std::chrono::milliseconds limit) const {
  std::optional<StreamTask> found;
  (void)eventually([&] { return (found = get(id)).has_value(); }, limit);
  return found;
}

int StreamProbe::count() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(tasks_.size());
}

namespace {

Task<void> open_ok(const StreamTask& task) {
  Frame ok = frame::OpenOk{task.stream_id};
  co_await send_zoza_frame(task.zoza_tx, std::move(ok));
}

// Reads the box's bytes until END (answered with END) or a stop, returning the credit; an echo
// sends each chunk back first, a sink drops it.
Task<void> pump(StreamTask task, std::shared_ptr<StreamProbe> probe, bool echo_back) {
  if (probe) probe->add(task);
  co_await open_ok(task);
  for (;;) {
    auto in = co_await next_of(task.incoming, task.stop);
    if (!in) break;
    if (in->kind == StreamInput::Kind::end) {
      Frame end = frame::End{task.stream_id};
      co_await send_zoza_frame(task.zoza_tx, std::move(end));
      break;
    }
    const auto n = static_cast<std::uint32_t>(in->bytes.size());
    if (echo_back) {
      auto done = co_await send_stream_data(task, in->bytes);
      if (!done) break;
    }
    co_await return_credit(task, n);
  }
}

Task<void> hold(StreamTask task, std::shared_ptr<StreamProbe> probe) {
  if (probe) probe->add(task);
  co_await open_ok(task);
  co_await task.stop.wait();
}

}  // namespace

ServeStream serve_echo(std::shared_ptr<StreamProbe> probe) {
  return [probe](StreamTask task) { return pump(std::move(task), probe, true); };
}
ServeStream serve_hold(std::shared_ptr<StreamProbe> probe) {
  return [probe](StreamTask task) { return hold(std::move(task), probe); };
}
ServeStream serve_sink(std::shared_ptr<StreamProbe> probe) {
  return [probe](StreamTask task) { return pump(std::move(task), probe, false); };
}

ZozaHarness::ZozaHarness(ServeStream serve, const Durations& limits)
    : rt_(std::make_unique<Runtime>()), serve_(std::move(serve)) {
  (void)box("script", json{{"reset", true}});
  (void)box("device", json{{"credential", kCredential}, {"device_id", kDeviceId}});
  credentials_ = std::make_shared<FakeCredentialStore>();
  browser_ = std::make_shared<FakeBrowserManager>(dir_.path());
  CorePlatform platform{nullptr, browser_};
  platform.environment.durations = limits;
  auto opened = open_core(dir_.path(), credentials_, "Test computer", std::move(platform));
  if (!opened) throw std::runtime_error(opened.error().full());
  core_ = std::move(*opened);
}

ZozaHarness::~ZozaHarness() { rt_->shutdown(deadline(10s)); }

ZozaConfig ZozaHarness::config(std::string endpoint) const {
  ZozaConfig c;
  c.endpoint = std::move(endpoint);
  c.credential = kCredential;
  c.device_id = kDeviceId;
  c.device_name = "Test computer";
  c.os = "linux";
  c.app_version = "0.4.1";
  return c;
}

ZozaEnv ZozaHarness::env() const { return ZozaEnv{rt_->executor(), rt_->blocking(), serve_}; }

void ZozaHarness::pair(std::string endpoint) {
  ASSERT_TRUE(credentials_->store(kCredential));
  auto saved = core_->change_file([&](ZozaFile& f) {
    Pairing p;
    p.device_id = kDeviceId;
    p.box_name = "devbox";
    p.endpoint = std::move(endpoint);
    p.api_base = devbox().http_url();
    p.paired_at_ms = 1;
    f.pairing = p;
  });
  ASSERT_TRUE(saved) << saved.error().full();
}

std::vector<json> ZozaHarness::activity() const { return activity_lines(dir_.path()); }

namespace {

Task<void> run_and_report(ZozaConfig config, std::shared_ptr<Services> services, WatchReceiver<ZozaCommand> command,
                          ZozaEnv env, OneShot<ConnectionOutcome>::Sender tx) {
  auto outcome = co_await run_connection(std::move(config), std::move(services), std::move(command), std::move(env));
  tx.send(std::move(outcome));
}

}  // namespace

RunningConnection::RunningConnection(ZozaHarness& h, ZozaConfig config) : rx_(OneShot<ConnectionOutcome>::make().second) {
  conn_ = connection_count() + 1;
  auto ends = OneShot<ConnectionOutcome>::make();
  rx_ = std::move(ends.second);
  h.runtime().spawn(run_and_report(std::move(config), h.services_ptr(), command_.subscribe(), h.env(),
                                   std::move(ends.first)),
                    "test-connection");
}

std::optional<ConnectionOutcome> RunningConnection::outcome(std::chrono::milliseconds limit) {
  if (got_) return got_;
  auto got = rx_.recv_blocking(deadline(limit));
  if (got) got_ = std::move(*got);
  return got_;
}

json wait_hello(int conn) {
  (void)box("wait", json{{"until", "connections"}, {"count", conn}});
  return box("wait", json{{"until", "hello"}, {"conn", conn}});
}

void allow_commands_in(Services& services, const std::string& folder, AskMode ask) {
  (void)services.change_settings([&](Settings& s) {
    s.tiers.commands = true;
    AllowedFolder f;
    f.path = folder;
    f.ask = ask;
    s.folders = {f};
  });
}

LinkedComputer::LinkedComputer(ServeStream serve, const std::function<void(ZozaHarness&)>& prepare,
                               const Durations& limits)
    : h(std::move(serve), limits) {
  if (prepare) prepare(h);
  c.emplace(h, h.config());
  (void)wait_hello(c->conn());
}

LinkedComputer::~LinkedComputer() {
  c->command(ZozaCommand::stop);
  EXPECT_TRUE(c->outcome());
}

json LinkedComputer::call(std::string_view name, json body) {
  body["conn"] = c->conn();
  return box(name, body);
}

int LinkedComputer::open_with(std::string_view service, const json& request) {
  auto opened = call("open", json{{"service", service}, {"wait", true}});
  EXPECT_EQ(opened["state"], "open") << opened.dump();
  const int id = opened["id"];
  (void)call("message", json{{"stream", id}, {"json", request}});
  return id;
}

json LinkedComputer::messages(int id, int count) {
  auto got = call("messages", json{{"stream", id}, {"count", count}});
  EXPECT_EQ(got["messages"].size(), static_cast<std::size_t>(count)) << got.dump();
  return got["messages"];
}

json LinkedComputer::expect_clean_end(int id) {
  auto ended = call("wait", json{{"stream", id}, {"until", "end"}});
  EXPECT_TRUE(ended["end_received"]) << ended.dump();
  EXPECT_TRUE(ended["violations"].empty()) << ended.dump();
  return ended;
}

}  // namespace marn::testing
