#pragma once

// The control planes a person may link through: the built-in one and the testers' one.

#include <array>
#include <string_view>

#include "core/app/control_plane.hpp"

namespace marn {

struct ControlPlaneChoice {
  std::string_view label;
  std::string_view url;
};

inline constexpr std::array<ControlPlaneChoice, 2> kControlPlaneChoices{{
    {"Vantrel", kBuiltInControlPlane},
    {"Staging (testers)", "https://staging.vantrel.com"},
}};

}  // namespace marn
