// The exec figure: MB/s of a command writing to its standard output through the devbox, beside
// the same bytes piped to cat and on to /dev/null locally, measured in the same run. Build it
// without sanitizers for meaningful numbers:
//
//   exec_bench [bytes]        (default 1 GiB)
//
// Two runs go through the devbox over ws on loopback: the command writing all the bytes (the
// service reads every one of them but sends only up to the largest output cap, 16 MiB, as it
// must), and commands writing exactly the cap, whose every byte crosses the wire.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/async/async.hpp"
#include "core/commands/exec_service.hpp"
#include "core/app/core.hpp"
#include "core/web/fake_browser_manager.hpp"
#include "core/app/fake_credential_store.hpp"
#include "core/tunnel/connection.hpp"
#include "tools/devbox/devbox_process.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace marn;

constexpr std::uint64_t kCap = 16777216;  // the largest output cap a request can ask for
constexpr int kCapRuns = 8;

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The local rate: the same command's bytes through a pipe to cat, which writes them to /dev/null.
double local_seconds(std::uint64_t bytes, int runs) {
  const std::string command = fmt::format("sh -c 'head -c {} /dev/zero | cat > /dev/null'", bytes);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) {
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "exec_bench: the local command failed\n");
      std::exit(1);
    }
  }
  return seconds_since(start);
}

Task<void> run_and_report(ZozaConfig config, std::shared_ptr<Services> services, WatchReceiver<ZozaCommand> command,
                          ZozaEnv env, OneShot<ConnectionOutcome>::Sender tx) {
  auto outcome = co_await run_connection(std::move(config), std::move(services), std::move(command), std::move(env));
  tx.send(std::move(outcome));
}

// What the per-stream dispatcher does for an exec stream.

int fail(const std::string& what) {
  std::fprintf(stderr, "exec_bench: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t bytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : (std::uint64_t{1} << 30);
  char tmpl[] = "/tmp/marn-exec-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return fail("can't make a temporary folder");
  const fs::path dir = tmpl;
  fs::create_directories(dir / "data");
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "work");
  // The login shell reads HOME's profile; an empty one keeps start-up scripts out of the figure.
  ::setenv("HOME", (dir / "home").c_str(), 1);

  auto started = DevboxProcess::start();
  if (!started) return fail("the devbox did not start: " + started.error().full());
  auto& devbox = **started;
  const std::string credential = "bench-credential";
  const std::string device = "bench-device";
  if (auto paired = devbox.call("/devbox/box/device", {{"credential", credential}, {"device_id", device}}); !paired) {
    return fail(paired.error().full());
  }

  Runtime rt;
  auto browser = std::make_shared<FakeBrowserManager>(dir / "data");
  auto opened = open_core(dir / "data", std::make_shared<FakeCredentialStore>(), "bench", CorePlatform{nullptr, browser});
  if (!opened) return fail(opened.error().full());
  auto core = std::move(opened).value();
  (void)core->services->change_settings([&](Settings& s) {
    s.tiers.commands = true;
    s.folders = {AllowedFolder{fs::canonical(dir / "work").string(), AskMode::never, {}, false}};
  });

  BlockingPool* pool = &rt.blocking();
  ServeStream serve = [pool](StreamTask task) { return serve_exec(std::move(task), *pool); };
  ZozaConfig config;
  config.endpoint = devbox.ws_endpoint();
  config.credential = credential;
  config.device_id = device;
  config.device_name = "bench";
  config.os = "linux";
  config.app_version = "0.4.1";
  Watch<ZozaCommand> command(ZozaCommand::run);
  auto ends = OneShot<ConnectionOutcome>::make();
  rt.spawn(run_and_report(config, core->services, command.subscribe(), ZozaEnv{rt.executor(), *pool, serve},
                          std::move(ends.first)),
           "bench-connection");
  if (auto seen = devbox.call("/devbox/box/wait", {{"until", "connections"}, {"count", 1}, {"timeout", 20}}); !seen) {
    return fail("waiting for the connection: " + seen.error().full());
  }
  if (auto hello = devbox.call("/devbox/box/wait", {{"until", "hello"}, {"conn", 1}, {"timeout", 20}}); !hello) {
    return fail("waiting for hello: " + hello.error().full());
  }

  auto through_devbox = [&](std::uint64_t n, int streams) -> std::optional<json> {
    const json request = {{"t", "exec"}, {"command", fmt::format("head -c {} /dev/zero", n)}, {"maxOutput", kCap}};
    auto got = devbox.call("/devbox/box/bulk", {{"service", "exec"},
                                                {"streams", streams},
                                                {"request", request},
                                                {"end", false},
                                                {"until_end", true},
                                                {"timeout", 900}});
    if (!got) {
      std::fprintf(stderr, "exec_bench: %s\n", got.error().full().c_str());
      return std::nullopt;
    }
    for (const auto& s : (*got)["streams"]) {
      if (!s["violations"].empty()) std::fprintf(stderr, "exec_bench: violations: %s\n", s["violations"].dump().c_str());
    }
    return std::move(got).value();
  };

  // The whole write: every byte is read from the pipe; the first 16 MiB cross the wire.
  const double local_all = local_seconds(bytes, 1);
  auto all = through_devbox(bytes, 1);
  if (!all) return 1;
  const double remote_all = (*all)["seconds"].get<double>();
  const double local_all_rate = static_cast<double>(bytes) / local_all / 1e6;
  const double remote_all_rate = static_cast<double>(bytes) / remote_all / 1e6;

  // Commands writing exactly the cap, one after the other: every byte crosses the wire.
  const double local_cap = local_seconds(kCap, kCapRuns);
  double remote_cap = 0;
  double devbox_cpu = 0;
  for (int i = 0; i < kCapRuns; ++i) {
    auto cap = through_devbox(kCap, 1);
    if (!cap) return 1;
    remote_cap += (*cap)["seconds"].get<double>();
    devbox_cpu += (*cap)["devbox_cpu_seconds"].get<double>();
  }
  const double cap_bytes = static_cast<double>(kCap) * kCapRuns;
  const double local_cap_rate = cap_bytes / local_cap / 1e6;
  const double remote_cap_rate = cap_bytes / remote_cap / 1e6;

  std::printf("exec: a command writing %llu bytes to standard output\n", static_cast<unsigned long long>(bytes));
  std::printf("  local  (head | cat > /dev/null)        %9.1f MB/s\n", local_all_rate);
  std::printf("  devbox (ws on loopback, %llu sent)  %9.1f MB/s  ratio %.2f\n",
              static_cast<unsigned long long>((*all)["received"].get<std::uint64_t>()), remote_all_rate,
              remote_all_rate / local_all_rate);
  std::printf("exec: %d commands writing %llu bytes each, all of it sent\n", kCapRuns,
              static_cast<unsigned long long>(kCap));
  std::printf("  local  (head | cat > /dev/null)        %9.1f MB/s\n", local_cap_rate);
  std::printf("  devbox (ws on loopback)                %9.1f MB/s  ratio %.2f  (devbox busy %.0f %% of it)\n",
              remote_cap_rate, remote_cap_rate / local_cap_rate, 100.0 * devbox_cpu / remote_cap);

  command.set(ZozaCommand::stop);
  (void)ends.second.recv_blocking(deadline(std::chrono::seconds(10)));
  rt.shutdown(deadline(std::chrono::seconds(10)));
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
