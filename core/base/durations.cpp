#include "core/base/durations.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace marn {

namespace {

std::mutex& durations_mutex() {
  static std::mutex m;
  return m;
}

Durations& durations_in_force() {
  static Durations d;
  return d;
}

}  // namespace

Durations durations() {
  std::lock_guard lock(durations_mutex());
  return durations_in_force();
}

void set_durations_for_testing(const Durations& d) {
  std::lock_guard lock(durations_mutex());
  durations_in_force() = d;
}

Durations scaled(const Durations& d, double factor) {
  Durations out = d;
  for (auto field : kDurationFields) {
    const double ms = std::round(static_cast<double>((d.*field).count()) * factor);
    (out.*field) = std::chrono::milliseconds(std::max<long long>(1, static_cast<long long>(ms)));
  }
  return out;
}

ScopedDurations::ScopedDurations(const Durations& d) : saved_(durations()) { set_durations_for_testing(d); }

ScopedDurations::~ScopedDurations() { set_durations_for_testing(saved_); }

}  // namespace marn
