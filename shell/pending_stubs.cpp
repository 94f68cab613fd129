// Stand-ins until the bridge and setup land from their branch.
#include "shell/bridge.hpp"
#include "shell/setup.hpp"

namespace marn {

bool invoke_handler(App&, Invocation) { return false; }
Result<void> setup(App&) { return {}; }
void wind_up(App&) {}

}  // namespace marn
