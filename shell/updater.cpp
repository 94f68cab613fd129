#include "shell/updater.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/app/control_plane.hpp"
#include "core/app/control_plane_core.hpp"
#include "core/app/zoza_control.hpp"
#include "core/base/async/blocking.hpp"
#include "core/base/async/runtime.hpp"
#include "core/base/async/sleep.hpp"
#include "core/base/durations.hpp"
#include "core/base/url.hpp"
#include "shell/commands.hpp"
#include "shell/context/app_config.hpp"
#include "shell/context/minisign.hpp"
#include "shell/context/semver.hpp"
#include "shell/update_state.hpp"
#include "shell/zoza_env.hpp"

namespace marn {
namespace {

// A manifest is a few lines; a package is the bare executable.
constexpr std::size_t kMaxManifestBytes = 64 * 1024;
constexpr std::size_t kMaxPackageBytes = 512 * 1024 * 1024;

std::mutex g_settings_mu;
std::optional<UpdaterSettings> g_settings;

// What a check ended with: a version found and downloaded, or nothing new.
using CheckOutcome = Result<std::optional<std::string>>;

std::string shown_href(const Url& url) {
  Url shown = url;
  shown.username.clear();
  shown.password.clear();
  return shown.href();
}

// Updates come over https only, or http to this computer itself.
Result<Url> update_url(std::string_view text) {
  auto url = parse_url(text);
  if (!url) return std::move(url).error();
  if (url->scheme == "https" || (url->scheme == "http" && is_loopback_url(*url))) return url;
  return Error(fmt::format("{}: {} must be reached over https", shown_href(*url), control_plane_host(*url)));
}

// The credential as a header, when the computer is linked and one loads that a header can carry.
std::vector<std::string> bearer_headers(Core& core) {
  if (!current_pairing(core)) return {};
  auto loaded = core.credentials->load();
  if (!loaded || !*loaded || (*loaded)->empty()) return {};
  for (char ch : **loaded) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b == 0x7F) return {};
  }
  return {"authorization: Bearer " + **loaded};
}

struct Manifest {
  std::string version;
  std::string url;
  std::string signature;
};

Result<Manifest> read_manifest(std::string_view body) {
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Error("the update answer isn't a JSON object");
  Manifest m;
  for (auto [key, field] : {std::pair{"version", &m.version}, {"url", &m.url}, {"signature", &m.signature}}) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return Error(fmt::format("the update answer has no text \"{}\"", key));
    *field = it->get<std::string>();
  }
  return m;
}

// A release version: X.Y.Z, nothing before or after.
Result<SemVer> release_version(std::string_view text) {
  auto v = parse_semver(text);
  if (!v || !v->pre.empty() || !v->build.empty()) {
    return Error(fmt::format("the update's version \"{}\" isn't of the form X.Y.Z", text));
  }
  return v;
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Steps 4 to 7 of a check: endpoint, manifest, download, verification, and the pending update.
CheckOutcome check_once(App& app, const AppState& state, const UpdaterSettings& settings,
                        const std::optional<std::string>& pending) {
  if (settings.key.empty()) return Error("this build has no update key");
  Core& core = *state.core;
  const auto pairing = current_pairing(core);
  const std::string base = pairing && !pairing->api_base.empty() ? pairing->api_base : control_plane_base(core);
  auto endpoint = update_url(update_endpoint(base, settings));
  if (!endpoint) return std::move(endpoint).error();
  const Durations& limits = core.environment.durations;
  auto client = api_client(endpoint->href(), std::nullopt, limits.http_request);
  if (!client) return std::move(client).error();
  const HttpClient& http = client->http;

  auto answer = http.get(*endpoint, bearer_headers(core), limits.update_request, kMaxManifestBytes);
  if (!answer) return std::move(answer).error();
  if (answer->status == 204) return std::optional<std::string>();
  if (answer->status != 200) return answered_error(answer->status);
  auto manifest = read_manifest(answer->body);
  if (!manifest) return std::move(manifest).error();
  auto offered = release_version(manifest->version);
  if (!offered) return std::move(offered).error();
  auto running = parse_semver(settings.version);
  if (!running) return Error(fmt::format("the running version \"{}\" isn't a version", settings.version));
  // Never a downgrade, and the one already waiting isn't fetched again.
  if (compare_semver(*offered, *running) <= 0) return std::optional<std::string>();
  if (pending == manifest->version) return std::optional<std::string>();

  set_update_phase(app, *state.updates, UpdatePhase::downloading, manifest->version);
  auto package_url = update_url(manifest->url);
  if (!package_url) return Error("downloading the update", std::move(package_url).error());
  // No credential here: the package may live anywhere.
  auto package = http.get(*package_url, {}, limits.update_request, kMaxPackageBytes);
  if (!package) return Error("downloading the update", std::move(package).error());
  if (package->status != 200) {
    return Error("downloading the update", Error(fmt::format("{} answered {}", control_plane_host(*package_url),
                                                             status_text(package->status))));
  }
  const auto bytes = bytes_of(package->body);
  if (auto verified = verify_release(settings.key, bytes, manifest->signature, manifest->version); !verified) {
    return std::move(verified).error();
  }
  state.updates->put_pending(PendingUpdate{manifest->version, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
  return std::optional<std::string>(manifest->version);
}

void run_check(App& app, const AppState& state, bool quiet) {
  UpdateState& updates = *state.updates;
  auto permit = updates.try_permit();
  if (!permit) return;
  const auto pending = updates.pending_version();
  const UpdaterSettings settings = updater_settings();
  // A build without a key has updates off: the background says nothing about it.
  if (quiet && settings.key.empty()) return;
  if (!quiet) set_update_phase(app, updates, UpdatePhase::checking);
  CheckOutcome outcome = check_once(app, state, settings, pending);
  if (outcome && *outcome) {
    set_update_phase(app, updates, UpdatePhase::ready, **outcome);
    return;
  }
  std::optional<std::string> error;
  if (!outcome) {
    error = outcome.error().full();
    std::fprintf(stderr, "vantrel-marn: update check: %s\n", error->c_str());
    std::fflush(stderr);
  }
  if (pending) {
    set_update_phase(app, updates, UpdatePhase::ready, *pending);
  } else if (quiet) {
    set_update_phase(app, updates, UpdatePhase::idle);
  } else if (error) {
    set_update_phase(app, updates, UpdatePhase::error, std::nullopt, *error);
  } else {
    set_update_phase(app, updates, UpdatePhase::up_to_date);
  }
}

std::string machine_arch() {
  utsname name{};
  if (::uname(&name) != 0) return "unknown";
  return name.machine;
}

Error install_error(std::string what, const std::filesystem::path& path, int err) {
  return errno_error(fmt::format("{} {}", what, path.string()), err);
}

}  // namespace

UpdaterSettings default_updater_settings() {
  UpdaterSettings s;
  s.key = std::string(kUpdaterPublicKey);
  s.target = "linux";
  s.arch = machine_arch();
  s.version = std::string(kAppVersion);
  std::error_code ec;
  s.program = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  return s;
}

UpdaterSettings updater_settings() {
  std::lock_guard lock(g_settings_mu);
  if (!g_settings) g_settings = default_updater_settings();
  return *g_settings;
}

void set_updater_settings(UpdaterSettings settings) {
  std::lock_guard lock(g_settings_mu);
  g_settings = std::move(settings);
}

std::string update_endpoint(std::string_view base, const UpdaterSettings& settings) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return fmt::format("{}/api/zoza/update/{}/{}/{}", base, settings.target, settings.arch, settings.version);
}

Result<void> verify_release(std::string_view key_text, std::span<const std::uint8_t> package,
                            std::string_view signature_base64, std::string_view version) {
  auto key = decode_minisign_public_key(key_text);
  if (!key) return Error("the build's update key can't be read", std::move(key).error());
  std::string signature(signature_base64.size(), '\0');
  std::size_t length = 0;
  if (sodium_init() < 0 ||
      sodium_base642bin(reinterpret_cast<unsigned char*>(signature.data()), signature.size(), signature_base64.data(),
                        signature_base64.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return Error("the update's signature isn't base64");
  }
  signature.resize(length);
  auto comment = verify_minisign(*key, package, signature);
  if (!comment) return Error("the update's signature doesn't hold", std::move(comment).error());
  // The trusted comment names the version it was signed for, so a package can't be relabelled.
  std::optional<std::string_view> signed_version;
  std::string_view rest = *comment;
  while (!rest.empty()) {
    const auto tab = rest.find('\t');
    const std::string_view field = rest.substr(0, tab);
    if (field.starts_with("version:")) signed_version = field.substr(8);
    if (tab == std::string_view::npos) break;
    rest.remove_prefix(tab + 1);
  }
  if (!signed_version) return Error("the update's signature names no version");
  if (*signed_version != version) {
    return Error(fmt::format("the update's signature is for version {}, not {}", *signed_version, version));
  }
  return Ok{};
}

Result<void> install_program(const std::string& program, std::span<const std::uint8_t> bytes) {
  namespace fs = std::filesystem;
  const fs::path target(program);
  if (!target.is_absolute() || !target.has_filename()) return Error(fmt::format("{} isn't a program's path", program));
  const fs::path dir = target.parent_path();
  const std::string name = target.filename().string();
  const std::string staging = "." + name + ".update";
  const fs::path staging_path = dir / staging;

  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return install_error("opening", dir, errno);
  struct DirCloser {
    int fd;
    ~DirCloser() { ::close(fd); }
  } dir_closer{dir_fd};

  // A crash mid-install leaves its staging file behind; a link there is removed, never followed.
  struct stat st{};
  if (::fstatat(dir_fd, staging.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
    if (::unlinkat(dir_fd, staging.c_str(), 0) != 0) return install_error("removing", staging_path, errno);
  }
  const int fd = ::openat(dir_fd, staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return install_error("creating", staging_path, errno);
  auto fail = [&](std::string what, int err) {
    ::close(fd);
    ::unlinkat(dir_fd, staging.c_str(), 0);
    return install_error(std::move(what), staging_path, err);
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("writing", n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("flushing", errno);
  if (::fchmod(fd, 0755) != 0) return fail("making executable", errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlinkat(dir_fd, staging.c_str(), 0);
    return install_error("writing", staging_path, err);
  }
  if (::renameat(dir_fd, staging.c_str(), dir_fd, name.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dir_fd, staging.c_str(), 0);
    return install_error("replacing", target, err);
  }
  // The program is in place once renamed; a folder that can't be flushed changes nothing now.
  (void)::fsync(dir_fd);
  return Ok{};
}

Task<void> update_check(App& app, bool quiet) {
  auto state = app.try_app_state();
  if (!state || !state->updates) co_return;
  auto job = [&app, state, quiet] { run_check(app, *state, quiet); };
  co_await app.runtime.run_blocking(std::move(job));
}

Task<Result<void>> install_update(App& app) {
  auto state = app.try_app_state();
  if (!state || !state->updates) co_return Error("No update is ready.");
  auto pending = state->updates->take_pending();
  if (!pending) co_return Error("No update is ready.");
  co_await stop_zoza(*state->core, ZozaCommand::stop);
  auto job = [&app, state, update = std::move(*pending)]() mutable -> Result<void> {
    auto installed = install_program(updater_settings().program, update.package);
    if (installed) {
      app.desktop.restart();
      return installed;
    }
    const std::string text = installed.error().full();
    state->updates->put_pending(std::move(update));
    if (current_pairing(*state->core)) (void)start_zoza(state->core, shell_zoza_env(app));
    set_update_phase(app, *state->updates, UpdatePhase::error, std::nullopt, "Couldn't install the update: " + text);
    return Error(text);
  };
  co_return co_await app.runtime.run_blocking(std::move(job));
}

Task<void> background_update_task(App& app) {
  const StopSignal stop = app.runtime.stop_signal();
  const Durations limits = app_durations(app);
  if (!co_await sleep_for(limits.update_first_check, stop)) co_return;
  for (;;) {
    co_await update_check(app, true);
    // Counted from the end of the check, however long it took.
    if (!co_await sleep_for(limits.update_period, stop)) co_return;
  }
}

void setup_updates(App& app) {
  (void)updater_settings();  // records the program's path as it is at start
  app.runtime.spawn(background_update_task(app), "update check");
}

Task<Result<Json>> command_check_updates(App& app, StatePtr) {
  co_await update_check(app, false);
  co_return Json(nullptr);
}

Task<Result<Json>> command_restart_to_update(App& app, StatePtr) {
  auto installed = co_await install_update(app);
  if (!installed) co_return std::move(installed).error();
  co_return Json(nullptr);
}

}  // namespace marn
