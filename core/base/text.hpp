#pragma once

// Small text helpers: cutting to a number of characters, requester names and the like.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace marn {

// At most `n` characters are copied unchanged; a longer text becomes its first `n` characters
// followed by "…" (so the result may hold n + 1 characters).
std::string truncate_chars(std::string_view text, std::size_t n);

// The first `n` characters of `text`, whole characters only, with nothing added.
std::string take_chars(std::string_view text, std::size_t n);

// How a requester id ("by" of a service request) is shown to the person:
// "session:{x}" -> "A Vantrel session ({x})", "yeb" -> "Yeb", anything else "Your box".
std::string requester_name(std::string_view by);

// A byte count for people: "1 bytes", "1.5 KB", "2048.0 MB" (no larger unit).
std::string format_size(std::uint64_t bytes);

}  // namespace marn
