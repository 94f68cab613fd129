#include "core/base/text.hpp"

#include <fmt/format.h>

#include "core/base/utf8.hpp"

namespace marn {

std::string truncate_chars(std::string_view text, std::size_t n) {
  const std::string_view head = utf8_prefix(text, n);
  if (head.size() == text.size()) return std::string(text);
  return std::string(head) + "…";
}

std::string take_chars(std::string_view text, std::size_t n) { return std::string(utf8_prefix(text, n)); }

std::string requester_name(std::string_view by) {
  constexpr std::string_view kSession = "session:";
  if (by.starts_with(kSession)) return fmt::format("A Vantrel session ({})", by.substr(kSession.size()));
  if (by == "yeb") return "Yeb";
  return "Your box";
}

std::string format_size(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} bytes", bytes);
  if (bytes < 1048576) return fmt::format("{:.1f} KB", static_cast<double>(bytes) / 1024.0);
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1048576.0);
}

}  // namespace marn
