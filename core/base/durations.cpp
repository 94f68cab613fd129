#include "core/base/durations.hpp"

#include <algorithm>
#include <cmath>

namespace marn {

Durations scaled(const Durations& d, double factor) {
  Durations out = d;
  for (auto field : kDurationFields) {
    const double ms = std::round(static_cast<double>((d.*field).count()) * factor);
    (out.*field) = std::chrono::milliseconds(std::max<long long>(1, static_cast<long long>(ms)));
  }
  return out;
}

}  // namespace marn
