#pragma once

// Start-up once the event loop is ready, and the wind-up at every end of the process.

#include "core/base/error.hpp"
#include "shell/app.hpp"

namespace marn {

// Runs on the main thread once the event loop is ready and window "main" is made (not yet
// mapped). A failed step ends start-up with its error.
Result<void> setup(App& app);

// The exit wind-up: every command told to stop and every question answered no, the screen
// session ended "Vantrel Marn quit", then up to 2 s for the commands' process groups to go.
// Does nothing before setup registered the state.
void wind_up(App& app);

}  // namespace marn
