#pragma once

// UTF-8 decoding and checking, one invalid sequence to one U+FFFD. Core/base, pure functions.

#include <cstddef>
#include <string>
#include <string_view>

namespace marn {

// One step of decoding: a character (Unicode scalar value) or one invalid sequence, and how
// many bytes it took. An invalid sequence is a maximal subpart of a well-formed one (a lead byte
// followed by the continuation bytes that could still have completed it) or else one byte, so
// each becomes exactly one U+FFFD, as common lossy decoders do.
struct Utf8Step {
  char32_t ch;      // U+FFFD for an invalid sequence
  std::size_t len;  // bytes taken, at least 1
  bool valid;
};

// Decodes the character starting at `pos` (which must be < text.size()).
Utf8Step utf8_step(std::string_view text, std::size_t pos);

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool utf8_valid(std::string_view text);

// `bytes` with each invalid sequence replaced by U+FFFD; valid input is returned unchanged.
std::string utf8_lossy(std::string_view bytes);

// The number of characters; each invalid sequence counts as one, as utf8_lossy would write it.
std::size_t utf8_count(std::string_view text);

// The leading part of `text` that holds its first `n` characters; never cuts inside a
// character (or inside an invalid sequence counted as one).
std::string_view utf8_prefix(std::string_view text, std::size_t n);

// Appends the UTF-8 form of `ch` (a scalar value) to `out`.
void utf8_append(std::string& out, char32_t ch);

}  // namespace marn
