// Pulling and pushing a 1 GiB file through the devbox (a real connection over ws on loopback),
// each beside `cat` of the same bytes to /dev/null in the same run: the local rate the tunnel is
// measured against. Prints MB/s and the ratios; run it from a build without sanitizers.
//
//   files_bench [MiB]        (default 1024)

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/async/async.hpp"
#include "core/commands/file_service.hpp"
#include "core/app/core.hpp"
#include "core/web/fake_browser_manager.hpp"
#include "core/app/fake_credential_store.hpp"
#include "core/tunnel/connection.hpp"
#include "tools/devbox/devbox_process.hpp"

namespace {

using namespace marn;
using json = nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "files_bench: %s\n", what.c_str());
  std::exit(1);
}

// The seconds a local command takes, its standard output sent to /dev/null.
double command_seconds(const std::vector<std::string>& args) {
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    if (std::freopen("/dev/null", "w", stdout) == nullptr) ::_exit(126);
    if (std::freopen("/dev/null", "w", stderr) == nullptr) ::_exit(126);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(args[0] + " failed");
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The better of two runs of `cat path > /dev/null`.
double cat_seconds(const fs::path& path) {
  return std::min(command_seconds({"cat", path.string()}), command_seconds({"cat", path.string()}));
}

// This process's CPU seconds so far (every thread).
double own_cpu_seconds() {
  rusage u {};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void write_pattern_file(const fs::path& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  constexpr std::size_t kBlock = 1 << 20;
  std::uint64_t done = 0;
  while (done < size) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, size - done));
    const auto block = devbox_pattern(done, n);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    done += n;
  }
  if (!out) die("writing the source file failed");
}

Task<void> run_and_report(ZozaConfig config, std::shared_ptr<Services> services, WatchReceiver<ZozaCommand> command,
                          ZozaEnv env, OneShot<ConnectionOutcome>::Sender tx) {
  auto outcome = co_await run_connection(std::move(config), std::move(services), std::move(command), std::move(env));
  tx.send(std::move(outcome));
}

double mb_per_s(std::uint64_t bytes, double seconds) { return static_cast<double>(bytes) / seconds / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const std::uint64_t size = mib * 1024 * 1024;
  if (size == 0 || size > kMaxFileBytes) die("the size must be 1 to 1024 MiB");

  auto devbox = DevboxProcess::start();
  if (!devbox) die("the devbox did not start: " + devbox.error().full());
  auto box = [&](std::string_view name, json body) {
    auto got = (*devbox)->call(std::string("/devbox/box/") + std::string(name), body);
    if (!got) die(std::string(name) + ": " + got.error().full());
    return *got;
  };
  (void)box("device", json{{"credential", "bench-cred"}, {"device_id", "bench-dev"}});

  char data_tmpl[] = "/tmp/marn-files-bench-XXXXXX";
  if (::mkdtemp(data_tmpl) == nullptr) die("mkdtemp failed");
  const fs::path dir = fs::canonical(data_tmpl);
  const fs::path data = dir / "data";
  const fs::path work = dir / "work";
  fs::create_directories(data);
  fs::create_directories(work);

  auto core = open_core(data, std::make_shared<FakeCredentialStore>(), "bench",
                        CorePlatform{nullptr, std::make_shared<FakeBrowserManager>(data)});
  if (!core) die("open_core: " + core.error().full());
  auto services = (*core)->services;
  (void)services->change_settings([&](Settings& s) {
    s.tiers.commands = true;
    AllowedFolder f;
    f.path = work.string();
    f.ask = AskMode::never;
    s.folders = {f};
  });

  {
    Runtime rt;
    BlockingPool& pool = rt.blocking();
    ServeStream serve = [&pool](StreamTask task) -> Task<void> { return serve_file(std::move(task), pool); };
    ZozaConfig config;
    config.endpoint = (*devbox)->ws_endpoint();
    config.credential = "bench-cred";
    config.device_id = "bench-dev";
    config.device_name = "bench";
    config.os = "linux";
    config.app_version = "0.4.1";
    Watch<ZozaCommand> command{ZozaCommand::run};
    auto ends = OneShot<ConnectionOutcome>::make();
    rt.spawn(run_and_report(config, services, command.subscribe(), ZozaEnv{rt.executor(), pool, serve},
                            std::move(ends.first)),
             "bench-connection");
    (void)box("wait", json{{"until", "connections"}, {"count", 1}, {"timeout", 20}});
    (void)box("wait", json{{"until", "hello"}, {"timeout", 20}});

    const fs::path source = work / "source.bin";
    write_pattern_file(source, size);
    const double cat_source = cat_seconds(source);
    const double cpu_before_pull = own_cpu_seconds();

    const json pull_request = {{"t", "pull"}, {"path", source.string()}};
    json pulled = box("bulk", json{{"service", "files"},
                                   {"request", pull_request},
                                   {"end", false},
                                   {"parse", true},
                                   {"until_end", true},
                                   {"timeout", 600}});
    if (pulled["content_received"] != size) die("the pull moved " + pulled["content_received"].dump() + " bytes");
    const double pull_s = pulled["seconds"];
    const double pull_cpu = own_cpu_seconds() - cpu_before_pull;

    const fs::path target = work / "pushed.bin";
    const double cpu_before_push = own_cpu_seconds();
    const json push_request = {{"t", "push"}, {"path", target.string()}, {"size", size}};
    json pushed = box("bulk", json{{"service", "files"},
                                   {"request", push_request},
                                   {"await_json", "ready"},
                                   {"push", size},
                                   {"push_framed", 65536},
                                   {"trailer", {{"t", "end"}}},
                                   {"end", false},
                                   {"parse", true},
                                   {"until_end", true},
                                   {"timeout", 600}});
    const json& last = pushed["streams"][0]["parsed"]["json"];
    if (last.empty() || last.back().value("t", "") != "ok") die("the push was not answered ok: " + last.dump());
    const double push_s = pushed["seconds"];
    const double push_cpu = own_cpu_seconds() - cpu_before_push;
    const double cat_target = cat_seconds(target);
    // A push flushes its file to the disk before the rename; so does this local copy.
    const fs::path copy = work / "copy.bin";
    const double dd_copy = command_seconds({"dd", "if=" + target.string(), "of=" + copy.string(), "bs=1M", "conv=fsync"});
    fs::remove(copy);

    const double cat_rate = mb_per_s(size, cat_source);
    const double pull_rate = mb_per_s(size, pull_s);
    const double cat_push_rate = mb_per_s(size, cat_target);
    const double push_rate = mb_per_s(size, push_s);
    std::printf("file of %llu MiB through the devbox (ws on loopback)\n", static_cast<unsigned long long>(mib));
    std::printf("  cat source > /dev/null   %8.1f MB/s\n", cat_rate);
    std::printf("  pull                     %8.1f MB/s   %5.1f %% of cat\n", pull_rate, 100 * pull_rate / cat_rate);
    std::printf("  cat pushed > /dev/null   %8.1f MB/s\n", cat_push_rate);
    std::printf("  push (flushed to disk)   %8.1f MB/s   %5.1f %% of cat\n", push_rate, 100 * push_rate / cat_push_rate);
    std::printf("  dd copy with fsync       %8.1f MB/s   (push: %.1f %% of it)\n", mb_per_s(size, dd_copy),
                100 * push_rate / mb_per_s(size, dd_copy));
    std::printf("  CPU seconds: pull %.2f s here, %.2f s devbox; push %.2f s here, %.2f s devbox\n", pull_cpu,
                pulled["devbox_cpu_seconds"].get<double>(), push_cpu, pushed["devbox_cpu_seconds"].get<double>());
    std::printf("  wall seconds: pull %.2f s, push %.2f s\n", pull_s, push_s);

    command.set(ZozaCommand::stop);
    (void)ends.second.recv_blocking(deadline(std::chrono::seconds(10)));
    rt.shutdown(deadline(std::chrono::seconds(10)));
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
