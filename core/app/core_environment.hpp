#pragma once

// What the app (or a test) hands the core about the world it runs in, besides the platform's
// interfaces: the certificate authorities it trusts, the time limits it keeps and the wall clock
// it reads. Filled once, before open_core; the Core keeps its copy for its life.

#include <optional>
#include <string>

#include "core/base/clock.hpp"
#include "core/base/durations.hpp"

namespace marn {

// The defaults are the product's: the system's certificate authorities everywhere, the real
// time limits, the system's clock.
struct CoreEnvironment {
  // The certificate authority file trusted in place of the system's for wss to the box (a
  // test's own); none: the system's. Carried into every ZozaConfig the core makes.
  std::optional<std::string> box_ca_file = std::nullopt;
  // The same for https to the control plane, for every client of the pairing flow.
  std::optional<std::string> control_plane_ca_file = std::nullopt;
  // Every time limit and interval; the services, screen control and the shell read the core's.
  Durations durations{};
  // Every recorded time of the core; never null, and it outlives the core (a test's own clock).
  const WallClock* clock = &system_wall_clock();
};

}  // namespace marn
