#include "shell/device_name.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "core/commands/command_line.hpp"

namespace marn {
namespace {

// A value as a shell would read it: quotes removed, and in double quotes the backslash
// escapes of ", \, $ and ` undone.
std::string unquote(std::string_view v) {
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return std::string(v.substr(1, v.size() - 2));
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    std::string out;
    const auto inner = v.substr(1, v.size() - 2);
    for (std::size_t i = 0; i < inner.size(); ++i) {
      if (inner[i] == '\\' && i + 1 < inner.size() && std::string_view("\"\\$`").find(inner[i + 1]) != std::string_view::npos) {
        ++i;
      }
      out += inner[i];
    }
    return out;
  }
  return std::string(v);
}

std::optional<std::string> kernel_host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return std::nullopt;
  return std::string(name);
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::optional<std::string> pretty_host_name(const std::filesystem::path& machine_info) {
  std::ifstream in(machine_info);
  if (!in) return std::nullopt;
  constexpr std::string_view kKey = "PRETTY_HOSTNAME=";
  std::optional<std::string> found;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l = trim_white_space(line);
    if (l.substr(0, kKey.size()) != kKey) continue;
    // The last assignment wins, as when the file is sourced.
    found = unquote(trim_white_space(l.substr(kKey.size())));
  }
  return found;
}

std::string first_device_name(std::initializer_list<std::optional<std::string>> candidates) {
  for (const auto& candidate : candidates) {
    if (!candidate) continue;
    const auto trimmed = trim_white_space(*candidate);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "My computer";
}

std::string find_device_name(const std::filesystem::path& machine_info) {
  return first_device_name({pretty_host_name(machine_info), kernel_host_name(), env("COMPUTERNAME"), env("HOSTNAME")});
}

}  // namespace marn
