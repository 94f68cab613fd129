#include "core/base/utf8.hpp"

#include <string>

#include <gtest/gtest.h>

namespace marn {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8Lossy, ReplacesEachMaximalSubpartOnce) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"valid text unchanged", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"empty", "", ""},
      {"NUL is a character", std::string("a\0b", 3), std::string("a\0b", 3)},
      // Overlong forms: the lead byte can't start one, each byte stands alone.
      {"overlong two bytes", "\xC0\xAF", R + R},
      {"overlong three bytes", "\xE0\x80\xAF", R + R + R},
      {"overlong four bytes", "\xF0\x80\x80\xAF", R + R + R + R},
      // UTF-16 surrogates are not scalar values.
      {"encoded surrogate", "\xED\xA0\x80", R + R + R},
      {"surrogate pair encoded separately", "\xED\xA0\xBD\xED\xB8\x80", R + R + R + R + R + R},
      // A truncated sequence is one maximal subpart.
      {"truncated three bytes before ASCII", "\xE2\x82" "A", R + "A"},
      {"truncated four bytes at the end", "\xF0\x9F\x98", R},
      {"truncated sequence before another lead", "\xE2\x82\xF0\x9F\x98\x80", R + "\xF0\x9F\x98\x80"},
      // Bytes that never occur in UTF-8.
      {"F5 to FF", "\xF5\xF8\xFC\xFE\xFF", R + R + R + R + R},
      {"C0 and C1", "\xC0\xC1", R + R},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"lone continuation bytes", "\x80\xBF", R + R},
      {"extra continuation after a character", "\xF0\x9F\x98\x80\x80", "\xF0\x9F\x98\x80" + R},
      {"mixed sample", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + R + R + R + "b" + R + "c" + R + R + "d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_lossy(c.in), c.out);
    EXPECT_EQ(utf8_valid(c.in), c.in == c.out);
    EXPECT_TRUE(utf8_valid(utf8_lossy(c.in)));
    EXPECT_EQ(utf8_count(c.in), utf8_count(c.out));
  }
}

TEST(Utf8Valid, AcceptsTheEdgesOfEachRange) {
  for (const char* s : {"\x7F", "\xC2\x80", "\xDF\xBF", "\xE0\xA0\x80", "\xED\x9F\xBF", "\xEE\x80\x80",
                        "\xEF\xBF\xBF", "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF"}) {
    SCOPED_TRACE(s);
    EXPECT_TRUE(utf8_valid(s));
    EXPECT_EQ(utf8_count(s), 1u);
  }
}

TEST(Utf8Prefix, NeverCutsInsideACharacter) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" "b";  // a é € 😀 b
  const std::size_t ends[] = {0, 1, 3, 6, 10, 11, 11};
  for (std::size_t n = 0; n < std::size(ends); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(utf8_prefix(text, n).size(), ends[n]);
  }
  EXPECT_EQ(utf8_count(text), 5u);
  // An invalid sequence counts as the one character it would be replaced by.
  EXPECT_EQ(utf8_prefix("\xE2\x82" "A", 1), "\xE2\x82");
}

TEST(Utf8Append, WritesEachLength) {
  std::string out;
  for (char32_t ch : {U'a', U'\u00E9', U'\u20AC', U'\U0001F600'}) utf8_append(out, ch);
  EXPECT_EQ(out, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace marn
