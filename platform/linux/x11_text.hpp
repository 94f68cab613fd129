#pragma once

// UTF-8 as the X server and its clients hand it over: property texts, typed text.

#include <string>
#include <string_view>
#include <vector>

namespace marn::x11 {

std::string to_utf8(char32_t cp);

// The text of a property: UTF-8 kept (malformed bytes become U+FFFD), anything else read as
// Latin-1. A final NUL is dropped.
std::string property_text(std::string_view bytes, bool utf8);

// The code points of UTF-8 text, a malformed byte read as U+FFFD.
std::vector<char32_t> code_points(std::string_view text);

}  // namespace marn::x11
