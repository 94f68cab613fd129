#pragma once

// A core in a temporary folder connected to the native box peer, for the benchmarks. Streams the
// peer opens to "example.com" reach the bare tunnel service below (it sends `push` bytes and END
// and takes in everything, crediting it back); every other stream reaches `services`.

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/peer/peer_process.hpp"
#include "core/base/async/async.hpp"
#include "core/app/core.hpp"
#include "core/web/fake_browser_manager.hpp"
#include "core/app/fake_credential_store.hpp"
#include "core/tunnel/connection.hpp"
#include "core/tunnel/stream_task.hpp"
#include "core/tunnel/ws_client.hpp"
#include "tools/devbox/devbox_process.hpp"

namespace marn::bench {

constexpr char kTunnelHost[] = "example.com";

inline const std::vector<std::uint8_t>& tunnel_payload() {
  static const std::vector<std::uint8_t> bytes = devbox_pattern(0, kMaxDataBytes);
  return bytes;
}

inline Task<void> tunnel_push(StreamTask task, std::uint64_t push) {
  std::uint64_t sent = 0;
  while (sent < push) {
    const auto n = std::min<std::uint64_t>(push - sent, kMaxDataBytes);
    const bool ok = co_await send_stream_data(task, std::span(tunnel_payload().data(), n));
    if (!ok) co_return;
    sent += n;
  }
  Frame end = frame::End{task.stream_id};
  co_await send_zoza_frame(task.zoza_tx, std::move(end));
}

// The bare tunnel: what every service stream costs at the least.
inline Task<void> tunnel_stream(StreamTask task, std::uint64_t push) {
  Frame ok = frame::OpenOk{task.stream_id};
  co_await send_zoza_frame(task.zoza_tx, std::move(ok));
  const auto ex = co_await boost::asio::this_coro::executor;
  Flag sender = spawn(ex, tunnel_push(task, push), "bench-push");
  for (;;) {
    auto in = co_await next_of(task.incoming, task.stop);
    if (!in || in->kind == StreamInput::Kind::end) break;
    co_await return_credit(task, static_cast<std::uint32_t>(in->bytes.size()));
  }
  auto pushed = co_await next_of(sender, task.stop);
  (void)pushed;
}

class ZozaRig {
 public:
  // `services` makes, from the rig's blocking pool, what serves the streams not meant for the
  // bare tunnel; `settings` adjusts the core's.
  ZozaRig(PeerProcess& peer, bool tls, const std::string& ca,
          const std::function<ServeStream(BlockingPool&)>& services,
          const std::function<void(Settings&, const std::filesystem::path& work)>& settings = {}) {
    services_ = services(rt_.blocking());
    char tmpl[] = "/tmp/marn-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) die("mkdtemp failed");
    dir_ = std::filesystem::canonical(tmpl);
    std::filesystem::create_directories(dir_ / "data");
    std::filesystem::create_directories(dir_ / "work");
    std::filesystem::create_directories(dir_ / "home");
    auto opened = open_core(dir_ / "data", std::make_shared<FakeCredentialStore>(), "bench",
                            CorePlatform{nullptr, std::make_shared<FakeBrowserManager>(dir_ / "data")});
    if (!opened) die(opened.error().full());
    core_ = *opened;
    if (settings) (void)core_->services->change_settings([&](Settings& s) { settings(s, work()); });
    ServeStream serve = [this](StreamTask task) -> Task<void> {
      if (!task.target.service && task.target.host == kTunnelHost) return tunnel_stream(std::move(task), push_.load());
      return services_(std::move(task));
    };
    const std::string endpoint = tls ? "wss://127.0.0.1:" + std::to_string(peer.wss_port) + "/zoza"
                                     : "ws://127.0.0.1:" + std::to_string(peer.ws_port) + "/zoza";
    ZozaConfig config{endpoint, "bench-credential", "bench-device", "bench", "linux", "0.4.1"};
    if (tls) config.box_ca_file = ca;
    connection_ = rt_.spawn(run(config, core_->services, command_.subscribe(),
                                ZozaEnv{rt_.executor(), rt_.blocking(), std::move(serve)}),
                            "bench");
    peer.command("hello");
  }
  ~ZozaRig() {
    command_.set(ZozaCommand::stop);
    (void)block_on(rt_, next_of(connection_, deadline(std::chrono::seconds(10))));
    rt_.shutdown(deadline(std::chrono::seconds(5)));
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ZozaRig(const ZozaRig&) = delete;
  ZozaRig& operator=(const ZozaRig&) = delete;

  // What each bare tunnel stream sends to the peer.
  void set_push(std::uint64_t bytes) { push_.store(bytes); }
  Services& services() { return *core_->services; }
  BlockingPool& blocking() { return rt_.blocking(); }
  std::filesystem::path work() const { return dir_ / "work"; }
  std::filesystem::path home() const { return dir_ / "home"; }

 private:
  static Task<void> run(ZozaConfig config, std::shared_ptr<Services> services, WatchReceiver<ZozaCommand> rx,
                        ZozaEnv env) {
    auto outcome = co_await run_connection(std::move(config), std::move(services), std::move(rx), std::move(env));
    if (outcome.kind == ConnectionOutcome::Kind::failed) std::fprintf(stderr, "connection: %s\n", outcome.error.c_str());
  }

  ServeStream services_;
  std::atomic<std::uint64_t> push_{0};
  std::filesystem::path dir_;
  Runtime rt_;
  std::shared_ptr<Core> core_;
  Watch<ZozaCommand> command_{ZozaCommand::run};
  Flag connection_;
};

// One bulk command of the peer as a sample: K streams, each pushing `push` bytes and taking
// `expect`; `service` and `request` as the peer's bulk takes them.
inline void bulk_round(PeerProcess& peer, int streams, std::uint64_t push, std::uint64_t expect, Sample& s,
                       const std::string& target = std::string(kTunnelHost) + " 443", const std::string& service = "",
                       const std::string& request = "") {
  std::string line = "bulk " + std::to_string(streams) + " " + std::to_string(push) + " " + std::to_string(expect) +
                     " " + target;
  if (!service.empty()) line += " " + service;
  if (!request.empty()) line += " " + request;
  const auto done = peer.command(line);
  s.seconds = std::stod(done[1]);
  s.peer_cpu = std::stod(done[2]);
  s.bytes = std::stod(done[3]) + std::stod(done[4]);
}

}  // namespace marn::bench
