#pragma once

// What independent X clients (xwininfo, xdotool) say about windows, for the shell's tests on a
// private X server.

#include <cstdlib>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/linux/tests/xvfb_harness.hpp"

namespace marn::testing {

struct Geometry {
  int x = -1, y = -1, w = -1, h = -1;
  friend bool operator==(const Geometry&, const Geometry&) = default;
};
inline std::ostream& operator<<(std::ostream& o, const Geometry& g) {
  return o << g.w << "x" << g.h << "+" << g.x << "+" << g.y;
}

// Where xwininfo sees a window: absolute position and size; -1s when it can't tell.
inline Geometry geometry_of(Xvfb& x, const std::string& id) {
  auto info = x.run({"xwininfo", "-id", id});
  if (!info) return {};
  auto field = [&](const std::string& name) {
    const auto at = info->find(name);
    return at == std::string::npos ? -1 : std::atoi(info->c_str() + at + name.size());
  };
  return {field("Absolute upper-left X:"), field("Absolute upper-left Y:"), field("Width:"), field("Height:")};
}

// The ids of mapped windows titled exactly `title`.
inline std::vector<std::string> windows_named(Xvfb& x, const std::string& title) {
  auto out = x.run({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
  std::vector<std::string> ids;
  if (!out) return ids;
  std::istringstream lines(*out);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) ids.push_back(line);
  return ids;
}

}  // namespace marn::testing
