#pragma once

// The process's life: the app context, the one instance per person, the event loop with window
// "main", setup, and every end of the process.

namespace marn {

// Runs the app; answers the process's exit status. The arguments are looked at only in a build
// with automation ("--automation" lets WebKitWebDriver drive window "main").
int run_app(int argc, char** argv);

}  // namespace marn
