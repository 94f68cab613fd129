#include "core/base/json_write.hpp"

#include <string>

#include <gtest/gtest.h>

namespace marn {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

TEST(WritePretty, WritesTheSettingsFileLayout) {
  ordered_json tiers;
  tiers["homeInternet"] = true;
  tiers["browser"] = false;
  tiers["commands"] = false;
  tiers["screen"] = false;
  ordered_json settings;
  settings["tiers"] = tiers;
  settings["pausedUntil"] = nullptr;
  settings["allowedPorts"] = ordered_json::array({80, 443, 8080, 8443});
  settings["folders"] = ordered_json::array();
  settings["screenAsk"] = true;
  ordered_json file;
  file["pairing"] = nullptr;
  file["settings"] = settings;

  EXPECT_EQ(write_pretty(file),
            "{\n"
            "  \"pairing\": null,\n"
            "  \"settings\": {\n"
            "    \"tiers\": {\n"
            "      \"homeInternet\": true,\n"
            "      \"browser\": false,\n"
            "      \"commands\": false,\n"
            "      \"screen\": false\n"
            "    },\n"
            "    \"pausedUntil\": null,\n"
            "    \"allowedPorts\": [\n"
            "      80,\n"
            "      443,\n"
            "      8080,\n"
            "      8443\n"
            "    ],\n"
            "    \"folders\": [],\n"
            "    \"screenAsk\": true\n"
            "  }\n"
            "}");
}

TEST(WritePretty, NestsListsOfRecords) {
  ordered_json folder;
  folder["path"] = "/w/a";
  folder["ask"] = "once";
  ordered_json v;
  v["folders"] = ordered_json::array({folder});
  v["empty"] = ordered_json::object();
  EXPECT_EQ(write_pretty(v),
            "{\n"
            "  \"folders\": [\n"
            "    {\n"
            "      \"path\": \"/w/a\",\n"
            "      \"ask\": \"once\"\n"
            "    }\n"
            "  ],\n"
            "  \"empty\": {}\n"
            "}");
}

TEST(WriteJson, EscapesTextsExactly) {
  struct Case {
    const char* name;
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other controls in lower-case hex", std::string("\x01\x1f\x0b\0", 4), R"("\u0001\u001f\u000b\u0000")"},
      {"delete and slash as themselves", "\x7f/", "\"\x7f/\""},
      {"non-ASCII as itself", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"invalid UTF-8 replaced", "a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write_sorted(json(c.text)), c.written);
    EXPECT_EQ(write_declared(ordered_json(c.text)), c.written);
    EXPECT_EQ(write_pretty(ordered_json(c.text)), c.written);
  }
}

TEST(WriteJson, SortedFormOrdersKeysByBytesAndDeclaredFormKeepsOrder) {
  json sorted;
  sorted["b"] = 1;
  sorted["\xC3\xA9"] = 2;  // bytes above ASCII sort last
  sorted["~"] = 3;
  sorted["B"] = 4;
  sorted["a"] = {{"d", 1}, {"c", nullptr}};
  EXPECT_EQ(write_sorted(sorted), "{\"B\":4,\"a\":{\"c\":null,\"d\":1},\"b\":1,\"~\":3,\"\xC3\xA9\":2}");

  ordered_json declared;
  declared["t"] = "hello";
  declared["protocol"] = 1;
  declared["folders"] = ordered_json::array();
  declared["pausedUntil"] = nullptr;
  declared["ratio"] = -2.5;
  EXPECT_EQ(write_declared(declared), R"({"t":"hello","protocol":1,"folders":[],"pausedUntil":null,"ratio":-2.5})");
}

}  // namespace
}  // namespace marn
