#include "platform/linux/x11_text.hpp"

#include "core/base/utf8.hpp"

namespace marn::x11 {

namespace {

// The character at `i`, or U+FFFD for a malformed byte; moves `i` past what it read. Unlike a
// lossy decoder that replaces a cut sequence once, every byte of a malformed sequence becomes
// its own U+FFFD, so the count of characters shows how many bytes were bad.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const Utf8Step step = utf8_step(s, i);
  if (!step.valid) {
    ++i;
    return U'\uFFFD';
  }
  i += step.len;
  return step.ch;
}

}  // namespace

std::string to_utf8(char32_t cp) {
  std::string out;
  utf8_append(out, cp);
  return out;
}

std::string property_text(std::string_view bytes, bool utf8) {
  // Properties may carry a final NUL.
  while (!bytes.empty() && bytes.back() == '\0') bytes.remove_suffix(1);
  std::string out;
  out.reserve(bytes.size());
  if (!utf8) {
    for (unsigned char b : bytes) utf8_append(out, b);
    return out;
  }
  for (std::size_t i = 0; i < bytes.size();) utf8_append(out, next_code_point(bytes, i));
  return out;
}

std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) out.push_back(next_code_point(text, i));
  return out;
}

}  // namespace marn::x11
