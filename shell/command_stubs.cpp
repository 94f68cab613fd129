// Stand-ins for the command bodies that are not built yet: each answers that it isn't. A body's
// own file replaces its stand-in here when it lands.

#include "shell/commands.hpp"

namespace marn {
namespace {

Error not_built(const char* name) { return Error(std::string(name) + " isn't built yet"); }

}  // namespace

Task<Result<Json>> command_set_browser(App& app, StatePtr state, bool on) {
  co_return not_built("set_browser");
}

Task<Result<Json>> command_open_browser(App& app, StatePtr state) {
  co_return not_built("open_browser");
}

Task<Result<Json>> command_forget_browser(App& app, StatePtr state) {
  co_return not_built("forget_browser");
}

Task<Result<Json>> command_add_folder(App& app, StatePtr state) {
  co_return not_built("add_folder");
}

Task<Result<Json>> command_start_pairing(App& app, StatePtr state) {
  co_return not_built("start_pairing");
}

Task<Result<Json>> command_unlink(App& app, StatePtr state) {
  co_return not_built("unlink");
}

Task<Result<Json>> command_check_updates(App& app, StatePtr state) {
  co_return not_built("check_updates");
}

Task<Result<Json>> command_restart_to_update(App& app, StatePtr state) {
  co_return not_built("restart_to_update");
}

}  // namespace marn
