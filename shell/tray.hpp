#pragma once

// The tray: its menu for a state snapshot, what each entry does, and the tasks that carry out
// the slow entries. The menu holds no state of its own: a click acts on the live state, and the
// refresh after every click rebuilds the menu, so check marks always show the real switches.
//
// The tray never switches commands or screen control on, nor unlinks: any process of the
// session can click a StatusNotifier menu, so those only open the window on their view.

#include <memory>
#include <string>
#include <string_view>

#include "core/base/async/task.hpp"
#include "core/base/error.hpp"
#include "shell/app.hpp"
#include "shell/desktop.hpp"
#include "shell/state_view.hpp"

namespace marn {

// The menu for a snapshot: the not-linked layout (6 entries), the screen-session layout (7, or
// 8 while the person has control) or the linked layout (18). Pure.
TrayMenu build_tray_menu(const StateView& view);

// Any thread: builds the menu and the title "Vantrel Marn: {status line}" from `view` and puts
// them on the tray, posted to the main thread (without waiting) from any other. A failure is
// dropped and the tray keeps what it showed.
void update_tray(App& app, const StateView& view);

// Main thread: what a click on the entry `id` does, followed by a refresh.
void on_tray_menu_event(App& app, const std::string& id);

// Main thread: shows and focuses window "main" and sends "show-view" with `view`; nothing at all
// when there is no window "main".
void show_main_view(App& app, std::string_view view);

// Start-up: hands clicks to on_tray_menu_event and puts the tray up for the current state. Main
// thread; fails when the tray can't be made.
Result<void> setup_tray(App& app);

// The slow entries, spawned on the runtime. A failure opens the window on "home" and sends
// "error" with the failure's full text.
Task<void> tray_set_browser_task(App& app, std::shared_ptr<Core> core, bool on);
Task<void> tray_open_browser_task(App& app, std::shared_ptr<Core> core);
Task<void> tray_check_updates_task(App& app, std::shared_ptr<const AppState> state);
Task<void> tray_restart_to_update_task(App& app, std::shared_ptr<const AppState> state);

}  // namespace marn
