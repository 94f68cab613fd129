// marn-headless: the app's core without its window. It opens a core in a data folder of its
// own, links itself to the box through the control plane (VANTREL_MARN_API), keeps the zoza up
// and prints each change of its status until interrupted (Ctrl+C or SIGTERM).

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "core/base/async/async.hpp"
#include "core/base/clock.hpp"
#include "core/base/durable_file.hpp"
#include "core/base/open_files.hpp"
#include "core/app/control_plane.hpp"
#include "core/app/pairing.hpp"
#include "core/app/core.hpp"
#include "core/app/data_dir.hpp"
#include "core/app/zoza_control.hpp"
#include "platform/linux/secret_store.hpp"
#include "platform/linux/x11_desktop.hpp"
#include "tools/headless/memory_store.hpp"
#include "core/app/serve_stream.hpp"

namespace marn {
namespace {

// Its own data folder and Secret Service item, so the try-out never touches the app's link.
constexpr std::string_view kHeadlessIdentifier = "com.vantrel.marn-headless";

void say(const std::string& line) {
  std::fprintf(stdout, "marn-headless: %s\n", line.c_str());
  std::fflush(stdout);
}

std::string computer_name() {
  if (const char* name = std::getenv("HOSTNAME"); name != nullptr && *name != '\0') return name;
  char buffer[256] = {};
  if (::gethostname(buffer, sizeof buffer - 1) == 0 && buffer[0] != '\0') return buffer;
  return "My computer";
}

// Yeb's browser is not part of the try-out.
class NoBrowser final : public BrowserManager {
 public:
  explicit NoBrowser(const std::filesystem::path& dir) : BrowserManager(browser_profile_dir(dir)) {}
  std::optional<ChromeProgram> find_chrome() override { return std::nullopt; }
  Task<Result<void>> launch() override { co_return Error("marn-headless has no browser"); }
  Task<void> close() override { co_return; }
  Task<std::optional<Result<std::string>>> ensure_running(StopSignal) override {
    co_return std::optional<Result<std::string>>(Error("marn-headless has no browser"));
  }
  void start_presence_pill() override {}
  void end_browser_stream() override {}
  std::uint64_t users() const override { return 0; }
};

std::string describe(const ZozaStatus& s) {
  std::string line = std::visit(
      [](const auto& state) -> std::string {
        using S = std::decay_t<decltype(state)>;
        if constexpr (std::is_same_v<S, zoza_state::Idle>) return "idle";
        if constexpr (std::is_same_v<S, zoza_state::Connecting>) {
          std::string text = fmt::format("connecting (attempt {})", state.attempt);
          if (state.last_error) text += "; last error: " + *state.last_error;
          return text;
        }
        if constexpr (std::is_same_v<S, zoza_state::Connected>) return "connected to " + state.box_name;
        if constexpr (std::is_same_v<S, zoza_state::Revoked>) return "the box unlinked this computer";
        if constexpr (std::is_same_v<S, zoza_state::Stopped>) return "stopped";
        return "unknown";
      },
      s.state);
  if (s.active_streams != 0) line += fmt::format(" ({} streams open)", s.active_streams);
  return line;
}

// Links this computer: asks for a code, shows it and polls until the control plane decides.
Task<Result<void>> pair(std::shared_ptr<Core> core, Runtime& rt, StopSignal stop) {
  PairingCallbacks callbacks;
  callbacks.on_code = [](const PairStart& start) {
    say(fmt::format("to link this computer, approve the code {} at {}", start.user_code, start.verification_uri));
  };
  callbacks.on_linked = [](const std::string& box_name) { say("linked to " + box_name); };
  co_return co_await pair_computer(std::move(core), rt.blocking(), std::move(stop), std::move(callbacks));
}

// `failed` is set when linking or starting fails: the program then exits non-zero.
Task<void> headless_task(std::shared_ptr<Core> core, Runtime& rt, ZozaEnv env, StopSignal stop,
                         std::shared_ptr<std::atomic<bool>> failed) {
  auto rx = core->services->status.subscribe();
  if (!current_pairing(*core)) {
    auto paired = co_await pair(core, rt, stop);
    if (!paired) {
      say("couldn't link this computer: " + paired.error().full());
      failed->store(true);
      co_return;
    }
  }
  auto start_job = [core, env] { return start_zoza(core, env); };
  auto started = co_await rt.run_blocking(std::move(start_job));
  if (!started) {
    say("couldn't start the zoza: " + started.error().full());
    failed->store(true);
    co_return;
  }
  std::string last;
  for (;;) {
    auto status = co_await next_of(rx, stop);
    if (!status) break;
    const std::string line = describe(*status);
    if (line != last) say(line);
    last = line;
  }
  co_await stop_zoza(*core, ZozaCommand::stop);
  say("stopped");
}

int run() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked before any thread starts, so every thread leaves them to sigwait below.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  if (auto raised = raise_open_files_limit(); !raised) say(raised.error().full());

  auto dir = resolve_app_data_dir(kHeadlessIdentifier);
  if (!dir) {
    say(dir.error().full());
    return 1;
  }
  // Made before a code is asked for: otherwise the control plane would link a computer that
  // can't keep its link.
  if (auto made = create_private_dir(*dir); !made) {
    say("can't make the data folder " + dir->string() + ": " + made.error().full());
    return 1;
  }
  std::shared_ptr<CredentialStore> credentials = std::make_shared<SecretServiceStore>(std::string(kHeadlessIdentifier));
  if (auto probe = credentials->load(); !probe) {
    say("no Secret Service answers, so the credential is kept in memory only (" + probe.error().full() + ")");
    credentials = std::make_shared<MemoryCredentialStore>();
  }
  // Screen streams act on the X display in DISPLAY.
  CorePlatform platform{std::make_shared<x11::X11Desktop>(), std::make_shared<NoBrowser>(*dir)};
  auto core = open_core(*dir, credentials, computer_name(), std::move(platform));
  if (!core) {
    say(core.error().full());
    return 1;
  }
  say("data folder " + dir->string() + ", control plane " +
      control_plane_base((*core)->read_file([](const ZozaFile& f) { return f.control_plane; })));

  Runtime rt;
  ServeStream serve = stream_server(StreamEnv{rt.blocking()});
  ZozaEnv env{rt.executor(), rt.blocking(), serve};
  StopSignal stop;
  auto failed = std::make_shared<std::atomic<bool>>(false);
  Flag ended = rt.spawn(headless_task(*core, rt, env, stop, failed), "headless");

  // The main thread waits for the signal, or for the task to end by itself.
  std::thread ender([&] {
    auto done = block_on(rt, next_of(ended));
    (void)done;
    ::kill(::getpid(), SIGTERM);
  });
  int sig = 0;
  sigwait(&signals, &sig);
  stop.request_stop();
  auto finished = block_on(rt, next_of(ended, deadline(std::chrono::seconds(10))));
  (void)finished;
  ender.join();
  rt.shutdown(deadline(std::chrono::seconds(5)));
  return failed->load() ? 1 : 0;
}

}  // namespace
}  // namespace marn

int main() { return marn::run(); }
