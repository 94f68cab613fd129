// The page's synchronous commands over the settings, the questions, the activity log and screen
// control. Each is a thin layer over the core's operations, which own the locks, zoza.json and
// the activity; a command checks its arguments, calls them, refreshes where the person expects
// to see the change, and answers.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <string>
#include <string_view>

#include "core/app/control_plane.hpp"
#include "core/app/control_plane_core.hpp"
#include "core/app/settings_ops.hpp"
#include "core/commands/process.hpp"
#include "core/screen/sessions.hpp"
#include "shell/activity_reader.hpp"
#include "shell/commands.hpp"
#include "shell/control_planes.hpp"
#include "shell/refresh.hpp"
#include "shell/state_view.hpp"

namespace marn {

namespace {

constexpr std::uint64_t kDefaultActivityEntries = 100;

// A result that refreshes whatever it is.
Result<Json> refreshed(App& app, Result<void> done) {
  refresh_ui(app);
  if (!done) return std::move(done).error();
  return Json(nullptr);
}

// A result that refreshes only when it succeeded.
Result<Json> refreshed_on_success(App& app, Result<void> done) {
  if (!done) return std::move(done).error();
  refresh_ui(app);
  return Json(nullptr);
}

constexpr std::string_view kScreenshotGone = "that screenshot is gone (they're kept for 24 hours)";

bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// Only a plain file name of the screenshot folder: nothing that could leave it.
bool screenshot_name_ok(std::string_view name) {
  if (name.size() < 4) return false;
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  if (name.find("..") != std::string_view::npos) return false;
  return ends_with(name, ".png") || ends_with(name, ".jpg");
}

// The file's bytes; none for anything but a regular file reached without a symbolic link.
std::optional<std::string> read_screenshot(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO planted under the name must not hang the main thread.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string bytes;
  std::array<char, 64 * 1024> buf;
  for (;;) {
    const auto got = ::read(fd.get(), buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return bytes;
    bytes.append(buf.data(), static_cast<std::size_t>(got));
  }
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

Result<Json> command_get_state(App& app, const AppState& state) {
  return Json(serialize_state_view(state_snapshot(*state.core, *state.updates)));
}

Result<Json> command_activity(App& app, const AppState& state, std::optional<std::uint64_t> n) {
  return Json(read_activity(state.core->services->activity.path, n.value_or(kDefaultActivityEntries)));
}

Result<Json> command_answer_approval(App& app, const AppState& state, std::uint64_t id, bool allow) {
  auto& oversight = state.core->services->oversight;
  const bool found = oversight.answer_approval(id, allow);
  // Bumped either way, so every view of the questions reads the list again.
  if (!found) oversight.approvals_changed().bump();
  refresh_ui(app);
  return Json(found);
}

Result<Json> command_pause(App& app, const AppState& state, std::optional<std::uint64_t> minutes) {
  return refreshed_on_success(app, pause_zoza(*state.core, minutes));
}

Result<Json> command_set_home_internet(App& app, const AppState& state, bool on) {
  return refreshed_on_success(app, set_home_internet_tier(*state.core, on));
}

Result<Json> command_set_commands(App& app, const AppState& state, bool on) {
  return refreshed(app, set_commands_tier(*state.core, on));
}

Result<Json> command_stop_commands(App& app, const AppState& state) {
  state.core->services->oversight.stop_all_work();
  return refreshed(app, set_commands_tier(*state.core, false));
}

Result<Json> command_remove_folder(App& app, const AppState& state, const std::string& path) {
  return refreshed(app, remove_allowed_folder(*state.core, path));
}

Result<Json> command_set_folder_ask(App& app, const AppState& state, const std::string& path,
                                    const std::string& ask) {
  // An unknown word changes nothing, so there is nothing to show again.
  if (!ask_mode_of_word(ask)) return Error("every, once or never");
  return refreshed(app, set_folder_ask(*state.core, path, ask));
}

Result<Json> command_set_screen(App& app, const AppState& state, bool on) {
  return refreshed(app, set_screen_tier(*state.core, on));
}

Result<Json> command_stop_screen(App& app, const AppState& state) {
  return refreshed(app, stop_screen_control(*state.core));
}

Result<Json> command_resume_screen(App& app, const AppState& state) {
  const auto& screen = state.core->services->screen;
  const bool handed_back = screen && hand_back_control(*screen, "you handed control back");
  refresh_ui(app);
  return Json(handed_back);
}

Result<Json> command_set_screen_ask(App& app, const AppState& state, bool ask) {
  return refreshed(app, set_screen_ask(*state.core, ask));
}

Result<Json> command_set_screen_auto_hand_back(App& app, const AppState& state,
                                               std::optional<std::uint32_t> secs) {
  return refreshed(app, set_screen_auto_hand_back(*state.core, secs));
}

Result<Json> command_request_screen_permissions(App& app, const AppState& state) {
  // The next get_state shows whatever the desktop answered; nothing is reported here.
  if (const auto& screen = state.core->services->screen) {
    if (auto desktop = screen->desktop()) (void)desktop->request_permissions();
  }
  refresh_ui(app);
  return Json(nullptr);
}

Result<Json> command_open_privacy_pane(App& app, const std::string& which) {
  if (which != "screen" && which != "accessibility") return Error("screen or accessibility");
  return Error("this computer has no privacy settings for screen control");
}

Result<Json> command_screen_image(App& app, const AppState& state, const std::string& name) {
  const Error gone{std::string(kScreenshotGone)};
  const auto& screen = state.core->services->screen;
  if (!screen || !screenshot_name_ok(name)) return gone;
  auto bytes = read_screenshot(screen->screens() / name);
  if (!bytes) return gone;
  const std::string_view type = ends_with(name, ".jpg") ? "image/jpeg" : "image/png";
  return Json("data:" + std::string(type) + ";base64," + base64(*bytes));
}

Result<Json> command_control_planes(App& app) {
  auto out = Json::array();
  for (const auto& choice : kControlPlaneChoices) {
    out.push_back(Json{{"label", std::string(choice.label)}, {"url", std::string(choice.url)}});
  }
  return out;
}

Result<Json> command_set_control_plane(App& app, const AppState& state, const std::string& url) {
  Core& core = *state.core;
  if (current_pairing(core)) return Error("unlink this computer before switching control planes");
  const ControlPlaneChoice* choice = nullptr;
  for (const auto& row : kControlPlaneChoices) {
    if (row.url == url) choice = &row;
  }
  if (!choice) return Error(url + " isn't a Vantrel control plane");
  // The built-in one is stored as none, so a later build's default reaches this computer.
  const std::optional<std::string> stored =
      choice->url == kBuiltInControlPlane ? std::nullopt : std::optional<std::string>(url);
  std::optional<std::string> before;
  auto saved = core.change_file([&](ZozaFile& file) {
    before = file.control_plane;
    file.control_plane = stored;
  });
  if (!saved) {
    // Reported as failed, so it must not take effect either.
    (void)core.change_file([&](ZozaFile& file) {
      if (file.control_plane == stored) file.control_plane = before;
    });
    return std::move(saved).error();
  }
  refresh_ui(app);
  return Json(nullptr);
}

Result<Json> command_open_vantrel(App& app, const AppState& state) {
  auto base = control_plane_base(*state.core);
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto opened = app.desktop.open_url(base + "/zoza");
  if (!opened) return std::move(opened).error();
  return Json(nullptr);
}

}  // namespace marn
