// The settings window's commands for Yeb's browser and for adding an allowed folder.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/app/settings_ops.hpp"
#include "core/base/async/blocking.hpp"
#include "core/base/async/oneshot.hpp"
#include "core/base/async/runtime.hpp"
#include "core/base/async/sleep.hpp"
#include "core/commands/safe_fs.hpp"
#include "core/model/activity_log.hpp"
#include "shell/commands.hpp"
#include "shell/refresh.hpp"

namespace marn {
namespace {

constexpr std::string_view kPickTitle = "Choose a folder Yeb may work in";

Task<void> refresh(App& app) {
  auto job = [&app] { refresh_ui(app); };
  co_await app.runtime.run_blocking(std::move(job));
}

// Deletes the profile folder with everything in it, following no link on the way; a folder
// that isn't there counts as deleted. Blocks.
Result<void> delete_profile(const std::filesystem::path& profile) {
  const auto failed = [&](Error cause) { return Error(fmt::format("deleting {}", profile.string()), std::move(cause)); };
  const int fd = ::open(profile.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? Result<void>(Ok{}) : Result<void>(failed(errno_error(errno)));
  OwnedFd dir(fd);
  const std::string name = profile.filename().string();
  struct stat st{};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Result<void>(Ok{}) : Result<void>(failed(errno_error(errno)));
  }
  auto removed = remove_entry(EntryRef{std::move(dir), name});
  if (!removed) return failed(std::move(removed).error());
  return Ok{};
}

}  // namespace

Task<Result<Json>> command_set_browser(App& app, StatePtr state, bool on) {
  auto switched = co_await set_browser_tier(state->core, app.runtime.blocking(), on);
  co_await refresh(app);
  if (!switched) co_return std::move(switched).error();
  co_return Json(nullptr);
}

Task<Result<Json>> command_open_browser(App& app, StatePtr state) {
  auto opened = co_await open_agent_browser(state->core);
  if (!opened) co_return std::move(opened).error();
  co_return Json(nullptr);
}

Task<Result<Json>> command_forget_browser(App& app, StatePtr state) {
  std::shared_ptr<Core> core = state->core;
  // Off first, and saved, so the box stops using the profile before it goes. A failed save still
  // switches it off and closes Chrome, but nothing is deleted.
  if (core->services->settings_snapshot().tiers.browser) {
    auto off = co_await set_browser_tier(core, app.runtime.blocking(), false);
    if (!off) {
      co_await refresh(app);
      co_return std::move(off).error();
    }
  }
  co_await core->services->close_browser();
  // Chrome may take a moment to let go of its files after it closed.
  co_await sleep_for(core->environment.durations.forget_browser_wait);
  auto job = [core] {
    auto deleted = delete_profile(core->services->browser->profile_dir());
    if (deleted) {
      ActivityEvent forgotten = activity::Browser{"forgotten", std::nullopt, "Yeb's browser profile deleted"};
      record_activity(core->services->activity, std::move(forgotten));
    }
    return deleted;
  };
  auto deleted = co_await app.runtime.run_blocking(std::move(job));
  co_await refresh(app);
  if (!deleted) co_return std::move(deleted).error();
  co_return Json(nullptr);
}

Task<Result<Json>> command_add_folder(App& app, StatePtr state) {
  using Picked = std::optional<std::string>;
  auto [tx, rx] = OneShot<Picked>::make();
  // The chooser is the desktop's, on its main thread; its answer wakes this task.
  const bool posted = app.desktop.post([&app, tx = std::move(tx)]() mutable {
    auto sender = std::make_shared<OneShotSender<Picked>>(std::move(tx));
    app.desktop.pick_folder(kPickTitle, [sender](Picked folder) { sender->send(std::move(folder)); });
  });
  if (!posted) co_return Error("choosing a folder: the app is shutting down");
  auto picked = co_await rx.recv(app.runtime.stop_signal());
  if (!picked) co_return Error("choosing a folder: the folder chooser closed without an answer");
  if (!*picked) co_return Json(nullptr);
  std::shared_ptr<Core> core = state->core;
  auto add = [core, folder = std::move(**picked)] { return add_allowed_folder(*core, folder); };
  auto added = co_await app.runtime.run_blocking(std::move(add));
  co_await refresh(app);
  if (!added) co_return std::move(added).error();
  co_return Json(nullptr);
}

}  // namespace marn
