#include "shell/tray.hpp"

namespace marn {

// Until the tray lands the icon has nothing to show, and the window is opened by its page.
void update_tray(App&, const StateView&) {}
void show_main_view(App&, std::string_view) {}

}  // namespace marn
