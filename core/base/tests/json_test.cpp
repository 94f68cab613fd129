#include "core/base/json.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/utf8.hpp"

namespace marn {
namespace {

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ParseJson, RefusesWhatIsNotExactlyOneValue) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"empty input", ""},                                 // no value at all
      {"whitespace only", " \n\t\r "},                     // still no value
      {"trailing text", "{} x"},                           // only whitespace may follow
      {"second value", "{\"a\":1}{\"b\":2}"},              // one message holds one value
      {"trailing number", "1 2"},                          //
      {"byte order mark", "\xEF\xBB\xBF{}"},               // not whitespace
      {"invalid UTF-8 in a string", "\"a\xFF\""},          // texts must be valid UTF-8
      {"overlong form in a string", "\"\xC0\xAF\""},       // not valid UTF-8
      {"encoded surrogate in a string", "\"\xED\xA0\x80\""},  // not valid UTF-8
      {"lone surrogate escape", "\"\\ud800\""},            // no scalar value
      {"raw control character", "\"a\x01\""},              // must be escaped
      {"comment", "/* x */ 1"},                            // not JSON
      {"trailing comma", "[1,]"},                          //
      {"single quotes", "{'a':1}"},                        //
      {"leading zero", "01"},                              //
      {"NaN literal", "NaN"},                              //
      {"number overflow", "1e400"},                        // no finite value
      {"unclosed object", "{\"a\":1"},                     //
      {"too deep", nested(kJsonMaxDepth + 1)},             // would let readers recurse unbounded
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_json(c.text);
    ASSERT_FALSE(got.ok());
    EXPECT_FALSE(got.error().text.empty());
    EXPECT_TRUE(utf8_valid(got.error().text)) << got.error().text;
  }
}

TEST(ParseJson, AcceptsSurroundingWhitespaceAndTheDeepestAllowedNesting) {
  ASSERT_TRUE(parse_json(" \t\r\n{} \t\r\n").ok());
  ASSERT_TRUE(parse_json("null").ok());
  ASSERT_TRUE(parse_json(nested(kJsonMaxDepth)).ok());
  auto escaped = parse_json(R"("\u00e9\ud83d\ude00\n\u0000")");
  ASSERT_TRUE(escaped.ok());
  EXPECT_EQ(escaped->as_string(), std::string("\xC3\xA9\xF0\x9F\x98\x80\n\0", 8));
}

TEST(ParseJson, ErrorsSayWhereAndWhy) {
  auto got = parse_json("{\"a\":1} x");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text.rfind("parse error at line 1, column 9: syntax error", 0), 0u) << got.error().text;
}

TEST(ParseJson, ErrorsQuoteOnlyTheStartOfALongToken) {
  for (const std::string& text : {"{\"a\":\"" + std::string(100000, 'x'),  // unterminated string
                                  "1" + std::string(100000, '0') + "e400"}) {  // overflowing number
    auto got = parse_json(text);
    ASSERT_FALSE(got.ok());
    EXPECT_LT(got.error().text.size(), 400u) << got.error().text;
    EXPECT_NE(got.error().text.find("…"), std::string::npos) << got.error().text;
  }
}

TEST(ParseJson, NumbersKeepTheFormTheyWereWrittenIn) {
  struct Case {
    const char* name;
    const char* text;
    NumberForm form;
    std::string digits;
  };
  const Case cases[] = {
      {"zero", "0", NumberForm::unsigned_integer, "0"},
      {"largest u64", "18446744073709551615", NumberForm::unsigned_integer, "18446744073709551615"},
      {"negative", "-1", NumberForm::negative_integer, "-1"},
      {"negative zero", "-0", NumberForm::negative_integer, "-0"},
      {"smallest i64", "-9223372036854775808", NumberForm::negative_integer, "-9223372036854775808"},
      {"fraction", "1.0", NumberForm::fraction, "1.0"},
      {"exponent", "1e2", NumberForm::fraction, "1e2"},
      {"beyond u64", "18446744073709551616", NumberForm::fraction, "18446744073709551616"},
      {"beyond i64", "-9223372036854775809", NumberForm::fraction, "-9223372036854775809"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_json(c.text);
    ASSERT_TRUE(got.ok()) << got.error().text;
    ASSERT_TRUE(got->is_number());
    EXPECT_EQ(got->number_form(), c.form);
    EXPECT_EQ(got->number_text(), c.digits);
  }
}

TEST(ParseJson, ObjectsRememberRepeatedKeys) {
  auto got = parse_json(R"({"a":1,"b":{"x":true,"x":false},"a":"two","c":null,"a":3})");
  ASSERT_TRUE(got.ok()) << got.error().text;
  const auto& members = got->members();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].key, "a");
  EXPECT_TRUE(members[0].repeated);
  EXPECT_EQ(members[0].position, 0u);
  EXPECT_EQ(members[0].repeat_position, 2u);        // the second "a" is the third member written
  EXPECT_EQ(members[0].value.as_unsigned(), 1u);    // the value first given
  EXPECT_FALSE(got->repeated("b"));
  EXPECT_TRUE(got->find("b")->repeated("x"));
  EXPECT_EQ(members[2].key, "c");
  EXPECT_EQ(members[2].position, 3u);
  EXPECT_TRUE(got->find("c")->is_null());
  EXPECT_EQ(got->find("zz"), nullptr);
  EXPECT_FALSE(got->repeated("zz"));
}

TEST(ParseJson, ConvertsToPlainValues) {
  auto got = parse_json(R"({"z":[1,-2,2.5,"s",null,true],"a":{},"z":0})");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->to_json().dump(), R"({"a":{},"z":[1,-2,2.5,"s",null,true]})");
  EXPECT_EQ(got->to_ordered_json().dump(), R"({"z":[1,-2,2.5,"s",null,true],"a":{}})");
}

}  // namespace
}  // namespace marn
