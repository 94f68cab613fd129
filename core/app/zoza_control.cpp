#include "core/app/zoza_control.hpp"

#include "core/base/async/deadline.hpp"
#include "core/base/async/spawn.hpp"
#include "core/base/durations.hpp"
#include "core/screen/screen_control.hpp"
#include "core/app/control_plane.hpp"
#include "core/tunnel/supervisor.hpp"

namespace marn {

ZozaConfig zoza_config(const Core& core, const Pairing& pairing, std::string credential) {
  ZozaConfig config;
  config.endpoint = pairing.endpoint;
  config.credential = std::move(credential);
  config.device_id = pairing.device_id;
  config.device_name = pairing.device_name ? *pairing.device_name : core.device_name;
  config.os = core.os;
  config.app_version = std::string(kAppVersion);
  config.box_ca_file = core.environment.box_ca_file;
  return config;
}

Task<void> zoza_task(ZozaConfig config, std::shared_ptr<Core> core, WatchReceiver<ZozaCommand> command,
                     ZozaEnv env) {
  std::shared_ptr<ZozaHost> host = core->services;
  ForgetHere forget_here = [core] { (void)unlink_local(*core); };
  co_await zoza_task(std::move(config), std::move(host), std::move(forget_here), std::move(command), std::move(env));
}

Result<void> start_zoza(const std::shared_ptr<Core>& core, const ZozaEnv& env) {
  return core->with_zoza_task([&](std::optional<ZozaTask>& slot) -> Result<void> {
    if (slot && !slot->ended.is_set()) return Ok{};
    auto pairing = current_pairing(*core);
    if (!pairing) return Error("not linked to a box yet");
    auto credential = core->credentials->load();
    if (!credential) return std::move(credential).error();
    if (!*credential) return Error("the zoza credential is missing; zoza again");
    auto endpoint = check_box_endpoint(pairing->endpoint);
    if (!endpoint) return std::move(endpoint).error();

    ZozaTask task;
    auto receiver = task.command.subscribe();
    task.ended = spawn(env.executor, zoza_task(zoza_config(*core, *pairing, std::move(**credential)), core,
                                               std::move(receiver), env),
                       "zoza");
    slot = std::move(task);
    return Ok{};
  });
}

Task<void> stop_zoza(Core& core, ZozaCommand command) {
  auto task = core.with_zoza_task([](std::optional<ZozaTask>& slot) {
    std::optional<ZozaTask> taken = std::move(slot);
    slot.reset();
    return taken;
  });
  if (!task) co_return;
  task->command.set(command);
  (void)co_await next_of(task->ended, deadline(core.environment.durations.stop_zoza));
}

Result<void> unlink_local(Core& core) {
  core.services->oversight.stop_all_work();
  if (core.services->screen) end_screen_session(*core.services->screen, "unlinked");
  auto erased = core.credentials->erase();
  if (!erased) return erased;
  return core.change_file([](ZozaFile& file) { file.pairing.reset(); });
}

}  // namespace marn
