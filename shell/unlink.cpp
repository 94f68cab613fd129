// The unlink command: the zoza stopped (the box told), Yeb's browser closed, the control plane
// told when it can be, and the link forgotten here whatever the control plane said.

#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/app/control_plane.hpp"
#include "core/app/control_plane_task.hpp"
#include "core/app/zoza_control.hpp"
#include "core/base/async/blocking.hpp"
#include "core/base/async/runtime.hpp"
#include "core/model/activity_log.hpp"
#include "core/tunnel/zoza_status.hpp"
#include "shell/commands.hpp"
#include "shell/pairing_commands.hpp"
#include "shell/refresh.hpp"

namespace marn {
namespace {

// Told when the control plane forgot the computer (or never knew the credential); else the cause.
Task<Result<void>> tell_control_plane(BlockingPool& pool, const Pairing& pairing, std::string credential,
                                      std::chrono::milliseconds request_limit) {
  auto client = api_client(pairing.api_base, std::nullopt, request_limit);
  if (!client) co_return std::move(client).error();
  co_return co_await unlink_device(pool, std::move(*client), std::move(credential));
}

}  // namespace

Task<Result<Json>> command_unlink(App& app, StatePtr state) {
  std::shared_ptr<Core> core = state->core;
  BlockingPool& pool = app.runtime.blocking();
  // A code still being polled must not link the computer again once it is unlinked.
  auto read_link = [core] {
    cancel_pairing_attempt(core);
    auto loaded = core->credentials->load();
    std::optional<std::string> credential;
    if (loaded && *loaded) credential = std::move(**loaded);
    return std::make_pair(current_pairing(*core), std::move(credential));
  };
  auto [pairing, credential] = co_await run_blocking(pool, std::move(read_link));

  co_await stop_zoza(*core, ZozaCommand::unlink);
  co_await core->services->close_browser();

  Result<void> told;
  if (pairing && credential) told = co_await tell_control_plane(pool, *pairing, std::move(*credential),
                                                                 core->environment.durations.http_request);

  auto forget = [core] {
    auto forgotten = unlink_local(*core);
    if (!forgotten) return forgotten;
    ActivityEvent unlinked = activity::Unlinked{"computer"};
    record_activity(core->services->activity, std::move(unlinked));
    publish_zoza_status(*core->services, zoza_state::Idle{});
    return forgotten;
  };
  auto forgotten = co_await run_blocking(pool, std::move(forget));

  auto refresh = [&app] { refresh_ui(app); };
  co_await run_blocking(pool, std::move(refresh));

  if (!forgotten) co_return std::move(forgotten).error();
  if (!told) {
    co_return Error(fmt::format("unlinked here, but {0} couldn't be told; remove it on {0} too",
                                kBuiltInControlPlaneHost),
                    std::move(told).error());
  }
  co_return Json(nullptr);
}

}  // namespace marn
