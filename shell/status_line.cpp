#include "shell/status_line.hpp"

#include <fmt/format.h>

namespace marn {

std::string status_line(const StateView& v) {
  if (v.paused_until) return "Paused";
  if (!v.approvals.empty()) return "Yeb is asking you something";
  if (const auto& who = v.screen.session) {
    if (v.screen.handed_over) return fmt::format("{} handed you control", *who);
    if (v.screen.paused_by_person && v.screen.waiting) return fmt::format("You have control; {} is waiting", *who);
    if (v.screen.paused_by_person) return fmt::format("You have control (took over from {})", *who);
    return fmt::format("{} is using your screen", *who);
  }
  if (v.state == "unpaired") return "Not linked";
  if (v.state == "connecting") return "Connecting…";
  if (v.state == "revoked") return "Unlinked by your box";
  if (v.state == "connected") {
    if (v.running.size() == 1) return "Yeb is running a command";
    if (v.running.size() > 1) return fmt::format("Yeb is running {} commands", v.running.size());
    if (v.browser_in_use) return "Yeb is using your browser";
    return fmt::format("Connected to {}{}", v.box_name.value_or(""), v.active_streams != 0 ? " · in use" : "");
  }
  return "Stopped";
}

}  // namespace marn
