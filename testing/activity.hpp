#pragma once

// The test kit's readers of the activity log: its lines as JSON. Shared by the tests of every
// layer that records activity.

#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/temp_dir.hpp"

namespace marn::testing {

// Every line of the activity log in the data folder `data_dir`, parsed (none when there is no
// log). A line that isn't JSON throws, which fails the test.
inline std::vector<nlohmann::json> activity_lines(const std::filesystem::path& data_dir) {
  std::vector<nlohmann::json> out;
  std::istringstream in(read_file(data_dir / "activity.jsonl"));
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

// The same without each line's "at", which differs on every run.
inline std::vector<nlohmann::json> activity_lines_untimed(const std::filesystem::path& data_dir) {
  auto out = activity_lines(data_dir);
  for (auto& line : out) line.erase("at");
  return out;
}

// The lines of one action (or approval "what").
inline std::vector<nlohmann::json> activity_lines(const std::filesystem::path& data_dir, std::string_view action) {
  std::vector<nlohmann::json> out;
  for (auto& j : activity_lines(data_dir)) {
    if (j.value("action", "") == action || j.value("what", "") == action) out.push_back(std::move(j));
  }
  return out;
}

// The lines of one kind ("command", "browser", ...).
inline std::vector<nlohmann::json> activity_of_kind(const std::filesystem::path& data_dir, std::string_view kind) {
  std::vector<nlohmann::json> out;
  for (auto& j : activity_lines(data_dir)) {
    if (j.value("kind", "") == kind) out.push_back(std::move(j));
  }
  return out;
}

}  // namespace marn::testing
