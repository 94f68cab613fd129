#include "shell/commands.hpp"

namespace marn {

Result<Json> command_relaunch(App& app) {
  app.desktop.restart();
  return Error("couldn't start Vantrel Marn again");
}

}  // namespace marn
