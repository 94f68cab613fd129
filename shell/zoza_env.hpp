#pragma once

// What the shell hands start_zoza: the app's runtime and the stream services over its pool.

#include "core/tunnel/connection.hpp"
#include "shell/app.hpp"

namespace marn {

ZozaEnv shell_zoza_env(App& app);

}  // namespace marn
