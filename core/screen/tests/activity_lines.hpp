#pragma once

// The activity log's lines of one action (or approval "what"), parsed, for screen tests.

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace marn::testing {

inline std::vector<nlohmann::json> activity_lines(const std::filesystem::path& log, std::string_view action) {
  std::vector<nlohmann::json> out;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line);
    if (j.value("action", "") == action || j.value("what", "") == action) out.push_back(std::move(j));
  }
  return out;
}

}  // namespace marn::testing
