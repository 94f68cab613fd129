#include "core/app/settings_ops.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/base/clock.hpp"
#include "core/commands/folders.hpp"
#include "core/screen/screen_control.hpp"
#include "core/model/activity_log.hpp"

namespace marn {

namespace {

constexpr std::string_view kChromeDownload = "https://www.google.com/chrome/";
constexpr std::uint64_t kMinHandBackSecs = 5;
constexpr std::uint64_t kMaxHandBackSecs = 600;

using Undo = SettingsEdit::Undo;

// A change through the settings store; `undo` is set for a change that may grant something.
SettingsChangeOutcome change(Core& core, SettingsEdit::Step apply, Undo undo = nullptr) {
  return core.services->change_settings(SettingsEdit(std::move(apply), std::move(undo)));
}

void record(Core& core, ActivityEvent event) { record_activity(core.services->activity, std::move(event)); }

// Changes one switch of the tiers; on grants, off takes away.
SettingsChangeOutcome change_tier(Core& core, bool Tiers::*tier, std::string_view name, bool on) {
  bool before = false;
  const auto apply = [&](Settings& s) {
    before = s.tiers.*tier;
    s.tiers.*tier = on;
  };
  const Undo undo = [tier, &before](Settings& s) {
    s.tiers.*tier = before;
    return true;
  };
  auto outcome = change(core, apply, on ? undo : nullptr);
  if (outcome.stands) record(core, activity::TierChanged{std::string(name), on});
  return outcome;
}

// The home folder when HOME is set and can be made canonical.
std::optional<std::string> canonical_home() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::nullopt;
  auto canonical = canonical_path(home);
  if (!canonical) return std::nullopt;
  return std::move(canonical).value();
}

// The app data folder as it stands on disk, or as it would once created.
std::string canonical_data_dir(const std::filesystem::path& data_dir) {
  std::error_code ec;
  auto canonical = std::filesystem::weakly_canonical(std::filesystem::absolute(data_dir, ec), ec);
  if (ec) return std::filesystem::absolute(data_dir).lexically_normal().string();
  return canonical.string();
}

std::uint64_t saturating_pause_end(std::uint64_t now, std::uint64_t minutes) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (minutes > (kMax - now) / 60000) return kMax;
  return now + minutes * 60000;
}

// How strictly each mode asks: a higher rank asks more often.
int ask_rank(AskMode mode) {
  switch (mode) {
    case AskMode::never: return 0;
    case AskMode::once: return 1;
    case AskMode::every: return 2;
  }
  return 2;
}

// Whether a new hand-back time gives control back to the agent sooner than the old one.
bool hand_back_grants(std::optional<std::uint32_t> before, std::optional<std::uint32_t> after) {
  if (!after) return false;
  return !before || *after < *before;
}

}  // namespace

nlohmann::ordered_json permission_status_json(const PermissionStatus& status) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["applies"] = status.applies;
  out["screenRecording"] = status.screen_recording;
  out["accessibility"] = status.accessibility;
  out["resetByUpdate"] = status.reset_by_update;
  out["grantedOn"] = status.granted_on ? nlohmann::ordered_json(*status.granted_on) : nlohmann::ordered_json();
  return out;
}

Result<AllowedFolder> add_allowed_folder(Core& core, std::string_view chosen) {
  const std::string chosen_text(chosen);
  auto canonical = canonical_path(chosen_text);
  if (!canonical) return Error(chosen_text + ": " + canonical.error().text);
  const std::string path = std::move(canonical).value();

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Error(chosen_text + " isn't a folder");
  if (!path_parent(path)) return Error("a whole drive is too much; pick a project folder");
  if (auto home = canonical_home(); home && path_within(*home, path)) {
    return Error("your whole home folder is too much; pick a project folder inside it");
  }
  // The box could otherwise rewrite its own permissions in zoza.json or erase the activity log.
  const std::string data_dir = canonical_data_dir(core.data_dir);
  if (path_within(data_dir, path)) {
    return Error(display_path(path) + " holds Vantrel Marn's own settings; pick a project folder inside it");
  }
  // Nor a folder inside it: it holds Yeb's browser profile, the screenshots and the logs.
  if (path_within(path, data_dir)) {
    return Error(display_path(path) + " lies inside Vantrel Marn's own data folder; pick a project folder elsewhere");
  }

  AllowedFolder added{.path = display_path(path), .ask = AskMode::once, .approved_programs = {},
                      .deletes_approved = false};
  // The folder it replaces and where it stood: the undo puts it back there, since the first
  // folder is the base of relative paths.
  std::vector<AllowedFolder> replaced;
  std::size_t replaced_at = 0;
  const auto apply = [&](Settings& s) {
    auto& folders = s.folders;
    for (auto it = folders.begin(); it != folders.end();) {
      if (it->path == added.path) {
        if (replaced.empty()) replaced_at = static_cast<std::size_t>(it - folders.begin());
        replaced.push_back(std::move(*it));
        it = folders.erase(it);
      } else {
        ++it;
      }
    }
    folders.push_back(added);
  };
  const Undo undo = [&](Settings& s) {
    auto& folders = s.folders;
    auto it = std::find(folders.begin(), folders.end(), added);
    if (it == folders.end()) return true;  // a newer change already replaced or removed it
    folders.erase(it);
    const auto at = std::min(replaced_at, folders.size());
    folders.insert(folders.begin() + static_cast<std::ptrdiff_t>(at), replaced.begin(), replaced.end());
    return true;
  };
  auto outcome = change(core, apply, undo);
  if (!outcome.stands) return std::move(outcome.saved).error();
  record(core, activity::Folder{"added", added.path, std::string(ask_mode_text(added.ask))});
  return added;
}

Result<void> remove_allowed_folder(Core& core, std::string_view path) {
  bool removed = false;
  auto outcome = change(core, [&](Settings& s) {
    const auto before = s.folders.size();
    std::erase_if(s.folders, [&](const AllowedFolder& f) { return f.path == path; });
    removed = s.folders.size() < before;
  });
  if (removed) record(core, activity::Folder{"removed", std::string(path), ""});
  if (!outcome.saved) return std::move(outcome.saved).error();
  if (!removed) return Error(std::string(path) + " isn't an allowed folder");
  return Ok{};
}

std::optional<AskMode> ask_mode_of_word(std::string_view word) {
  if (word == "every" || word == "always" || word == "ask_every_time") return AskMode::every;
  if (word == "once" || word == "ask_once") return AskMode::once;
  if (word == "never" || word == "never_ask") return AskMode::never;
  return std::nullopt;
}

Result<void> set_folder_ask(Core& core, std::string_view path, std::string_view ask_word) {
  const auto mode = ask_mode_of_word(ask_word);
  if (!mode) return Error("every, once or never");
  const auto listed = core.services->settings_snapshot().folders;
  if (std::none_of(listed.begin(), listed.end(), [&](const AllowedFolder& f) { return f.path == path; })) {
    return Error(std::string(path) + " isn't an allowed folder");
  }

  std::optional<AllowedFolder> before;
  const auto apply = [&](Settings& s) {
    for (auto& f : s.folders) {
      if (f.path != path) continue;
      before = f;
      f.ask = *mode;
      f.approved_programs.clear();
      f.deletes_approved = false;
      break;
    }
  };
  // Asking less often grants; the same or a stricter mode only takes remembered yeses away. The
  // undo runs after `apply`, so `before` is known by then.
  const Undo undo = [&](Settings& s) {
    if (!before || ask_rank(*mode) >= ask_rank(before->ask)) return false;
    for (auto& f : s.folders) {
      if (f.path != path) continue;
      if (f.ask == *mode && f.approved_programs.empty() && !f.deletes_approved) f = *before;
      break;
    }
    return true;
  };
  auto outcome = change(core, apply, undo);
  if (!outcome.stands) return std::move(outcome.saved).error();
  record(core, activity::Folder{"changed", std::string(path), std::string(ask_mode_text(*mode))});
  return std::move(outcome.saved);
}

Result<void> set_home_internet_tier(Core& core, bool on) {
  auto outcome = change_tier(core, &Tiers::home_internet, "homeInternet", on);
  return std::move(outcome.saved);
}

Result<void> set_commands_tier(Core& core, bool on) {
  // Off stops the commands and their questions as an effect of the change.
  auto outcome = change_tier(core, &Tiers::commands, "commands", on);
  return std::move(outcome.saved);
}

Result<void> set_screen_tier(Core& core, bool on) {
  if (on) {
    // The headless program has no desktop backend at all.
    const auto desktop = core.services->screen->desktop();
    if (desktop == nullptr) return Error(unavailable_reason(std::nullopt));
    if (auto reason = desktop->unsupported()) return Error(*reason);
  }
  auto outcome = change_tier(core, &Tiers::screen, "screen", on);
  if (outcome.stands && !on) end_screen_session(*core.services->screen, "screen control turned off");
  return std::move(outcome.saved);
}

Result<void> stop_screen_control(Core& core) {
  end_screen_session(*core.services->screen, "stopped by you");
  if (!core.services->settings_snapshot().tiers.screen) return Ok{};
  return set_screen_tier(core, false);
}

Result<void> pause_zoza(Core& core, std::optional<std::uint64_t> minutes) {
  if (minutes && *minutes == 0) return Error("the pause must be a whole number of minutes, at least 1");
  const std::optional<std::uint64_t> until =
      minutes ? std::optional<std::uint64_t>(saturating_pause_end(core.environment.clock->now_ms(), *minutes)) : std::nullopt;
  std::optional<std::uint64_t> before;
  const auto apply = [&](Settings& s) {
    before = s.paused_until;
    s.paused_until = until;
  };
  // Resuming grants: the box may open streams again. A pause stops the commands as an effect of
  // the change.
  const Undo undo = [&](Settings& s) {
    if (s.paused_until == until) s.paused_until = before;
    return true;
  };
  auto outcome = change(core, apply, until ? nullptr : undo);
  if (!outcome.stands) return std::move(outcome.saved).error();
  if (until) end_screen_session(*core.services->screen, "Marn paused");
  record(core, activity::Paused{until});
  return std::move(outcome.saved);
}

Result<std::optional<std::uint64_t>> pause_minutes_from_json(const JsonValue& value) {
  const Error refused("the pause must be a whole number of minutes, at least 1");
  if (value.is_null()) return std::optional<std::uint64_t>();
  if (!value.is_number()) return refused;
  switch (value.number_form()) {
    case NumberForm::unsigned_integer:
      if (value.as_unsigned() == 0) return refused;
      return std::optional<std::uint64_t>(value.as_unsigned());
    case NumberForm::negative_integer:
      return refused;
    case NumberForm::fraction: {
      const double d = value.as_double();
      if (!std::isfinite(d) || d < 1 || std::floor(d) != d) return refused;
      // 2^64 and above saturate; the end time saturates anyway.
      if (d >= 18446744073709551616.0) return std::optional<std::uint64_t>(std::numeric_limits<std::uint64_t>::max());
      return std::optional<std::uint64_t>(static_cast<std::uint64_t>(d));
    }
  }
  return refused;
}

Result<void> set_screen_auto_hand_back(Core& core, std::optional<std::uint64_t> secs) {
  std::optional<std::uint32_t> stored;
  if (secs && *secs != 0) stored = static_cast<std::uint32_t>(std::clamp(*secs, kMinHandBackSecs, kMaxHandBackSecs));
  std::optional<std::uint32_t> before;
  const auto apply = [&](Settings& s) {
    before = s.screen_auto_hand_back_secs;
    s.screen_auto_hand_back_secs = stored;
  };
  const Undo undo = [&](Settings& s) {
    if (!hand_back_grants(before, stored)) return false;
    if (s.screen_auto_hand_back_secs == stored) s.screen_auto_hand_back_secs = before;
    return true;
  };
  auto outcome = change(core, apply, undo);
  if (!outcome.stands) return std::move(outcome.saved).error();
  std::string detail = stored ? "hand back to Yeb after " + std::to_string(*stored) + " s without your input"
                              : "hand back to Yeb only when you press the button";
  record(core, activity::Screen{"setting", "computer", std::move(detail), std::nullopt});
  return std::move(outcome.saved);
}

Result<void> set_screen_ask(Core& core, bool ask) {
  bool before = true;
  const auto apply = [&](Settings& s) {
    before = s.screen_ask;
    s.screen_ask = ask;
  };
  // Not asking before sessions grants.
  const Undo undo = [&](Settings& s) {
    if (s.screen_ask == ask) s.screen_ask = before;
    return true;
  };
  auto outcome = change(core, apply, ask ? nullptr : undo);
  if (!outcome.stands) return std::move(outcome.saved).error();
  record(core, activity::Screen{"setting", "computer",
                                ask ? "ask before each session" : "don't ask before sessions", std::nullopt});
  return std::move(outcome.saved);
}

Task<Result<void>> set_browser_tier(std::shared_ptr<Core> core, BlockingPool& pool, bool on) {
  auto browser = core->services->browser;
  if (on) {
    auto find = [browser] { return browser->find_chrome(); };
    auto chrome = co_await run_blocking(pool, std::move(find));
    if (!chrome) {
      co_return Error("Yeb's browser needs Google Chrome. Install it from " + std::string(kChromeDownload) +
                      ", then turn this on again.");
    }
  }
  auto outcome = change_tier(*core, &Tiers::browser, "browser", on);
  if (!outcome.stands) co_return std::move(outcome.saved).error();
  // Switching on stands only after a good save, so the launch's result is the answer.
  if (on) co_return co_await browser->launch();
  co_await browser->close();
  co_return std::move(outcome.saved);
}

Task<Result<void>> open_agent_browser(std::shared_ptr<Core> core) {
  if (!core->services->settings_snapshot().tiers.browser) co_return Error("turn on Yeb's browser first");
  co_return co_await core->services->browser->launch();
}

Result<PermissionStatus> screen_permissions(Core& core) {
  const auto desktop = core.services->screen->desktop();
  if (desktop == nullptr) return Error(unavailable_reason(std::nullopt));
  const DesktopPermissions answers = desktop->permissions();
  const bool applies = !(answers.screen_recording == PermissionState::cant_tell &&
                         answers.accessibility == PermissionState::cant_tell);
  const bool missing = !missing_permissions(answers).empty();
  const auto granted_on = core.read_file([](const ZozaFile& f) { return f.screen_grants_version; });
  const std::string version(kAppVersion);
  if (applies && !missing && granted_on != version) {
    // Only a marker for the window's note after an update; a failed save costs nothing else.
    (void)core.change_file([&](ZozaFile& f) { f.screen_grants_version = version; });
  }
  return PermissionStatus{
      .applies = applies,
      .screen_recording = answers.screen_recording != PermissionState::missing,
      .accessibility = answers.accessibility != PermissionState::missing,
      .reset_by_update = missing && applies && granted_on && *granted_on != version,
      .granted_on = granted_on,
  };
}

}  // namespace marn
