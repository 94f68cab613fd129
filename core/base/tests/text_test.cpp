#include "core/base/text.hpp"

#include <string>

#include <gtest/gtest.h>

namespace marn {
namespace {

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(TruncateChars, CutsBetweenCharactersAndMarksTheCut) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t n;
    std::string out;
  };
  const Case cases[] = {
      {"exactly n characters unchanged", repeat("a", 200), 200, repeat("a", 200)},
      {"one more is cut", repeat("a", 201), 200, repeat("a", 200) + "…"},
      {"multi-byte characters counted as characters", repeat("\xC3\xA9", 201), 200, repeat("\xC3\xA9", 200) + "…"},
      {"four-byte characters", repeat("\xF0\x9F\x98\x80", 3), 2, repeat("\xF0\x9F\x98\x80", 2) + "…"},
      {"multi-byte text of n characters unchanged", repeat("\xE2\x82\xAC", 5), 5, repeat("\xE2\x82\xAC", 5)},
      {"empty", "", 0, ""},
      {"zero keeps only the mark", "ab", 0, "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(truncate_chars(c.text, c.n), c.out);
  }
}

TEST(TakeChars, TakesWholeCharactersWithoutAMark) {
  EXPECT_EQ(take_chars("\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 1), "\xF0\x9F\x98\x80");
  EXPECT_EQ(take_chars("abc", 2), "ab");
  EXPECT_EQ(take_chars("abc", 5), "abc");
  EXPECT_EQ(take_chars("a\xC3\xA9z", 2), "a\xC3\xA9");
}

TEST(RequesterName, NamesSessionsYebAndTheBox) {
  struct Case {
    const char* by;
    const char* name;
  };
  const Case cases[] = {
      {"session:abc", "A Vantrel session (abc)"},
      {"session:", "A Vantrel session ()"},  // the bare prefix
      {"session:a:b", "A Vantrel session (a:b)"},
      {"yeb", "Yeb"},
      {"Yeb", "Your box"},   // exact and case-sensitive
      {"yeb2", "Your box"},  // nothing appended
      {"Session:x", "Your box"},
      {"session", "Your box"},  // shorter than the prefix
      {"box", "Your box"},
      {"", "Your box"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.by);
    EXPECT_EQ(requester_name(c.by), c.name);
  }
}

TEST(FormatSize, UsesBytesKilobytesAndMegabytes) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  const Case cases[] = {
      {0, "0 bytes"},
      {1, "1 bytes"},
      {1023, "1023 bytes"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {10 * 1024 + 103, "10.1 KB"},
      {1280, "1.2 KB"},  // an exact half goes to the even digit, as printf rounds
      {1792, "1.8 KB"},
      {1048575, "1024.0 KB"},  // below the MB boundary, rounded up in its own unit
      {1048576, "1.0 MB"},
      {5 * 1048576 + 943718, "5.9 MB"},
      {2147483648, "2048.0 MB"},  // no larger unit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(format_size(c.bytes), c.text);
  }
}

}  // namespace
}  // namespace marn
