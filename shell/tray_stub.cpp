#include "shell/tray.hpp"

namespace marn {

// Until the tray's menu lands the icon has nothing to show.
void update_tray(App&, const StateView&) {}

}  // namespace marn
