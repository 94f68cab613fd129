#include "core/base/json_reader.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace marn {
namespace {

enum class Ask { every, once, never };

Result<Ask> read_ask(const JsonValue& v) {
  return json_enum<Ask>(v, {{"every", Ask::every}, {"once", Ask::once}, {"never", Ask::never}});
}

struct Switches {
  bool a = false;
  bool b = false;
};

Switches read_switches(ObjectReader& r) {
  Switches s;
  s.a = r.required<bool>("a");
  s.b = r.required<bool>("b");
  return s;
}

struct Folder {
  std::string path;
  Ask ask = Ask::once;
  std::vector<std::string> approved;
};

Folder read_folder(ObjectReader& r) {
  Folder f;
  f.path = r.required<std::string>("path");
  f.ask = r.optional_or("ask", read_ask, Ask::once);
  f.approved = r.optional_or<std::vector<std::string>>("approved", {});
  return f;
}

// A record that exercises every getter the way the decoders use them.
struct Sample {
  std::uint16_t port = 0;
  std::uint8_t quality = 0;
  std::uint32_t window = 0;
  std::uint64_t since = 0;
  std::int64_t offset = 0;
  double scale = 0;
  std::optional<std::uint64_t> paused;     // nullable
  std::optional<std::string> name;         // optional, not nullable
  std::optional<std::string> note;         // must be there, may be null
  std::vector<std::uint16_t> ports;
  std::vector<Folder> folders;
  std::optional<Switches> switches;
  Ask mode = Ask::every;
};

Sample read_sample(ObjectReader& r) {
  Sample s;
  s.port = r.required<std::uint16_t>("port");
  s.quality = r.optional_or<std::uint8_t>("quality", 80);
  s.window = r.optional_or<std::uint32_t>("window", 1);
  s.since = r.optional_or<std::uint64_t>("since", 2);
  s.offset = r.optional_or<std::int64_t>("offset", 3);
  s.scale = r.optional_or<double>("scale", 1.0);
  s.paused = r.nullable<std::uint64_t>("paused");
  s.name = r.optional<std::string>("name");
  s.note = r.required_nullable<std::string>("note");
  s.ports = r.optional_or<std::vector<std::uint16_t>>("ports", {80, 443});
  s.folders = r.optional_or("folders", list_reader(record_reader(read_folder)), std::vector<Folder>{});
  s.switches = r.optional("switches", record_reader(read_switches));
  s.mode = r.optional_or("mode", read_ask, Ask::every);
  return s;
}

Result<Sample> read(const std::string& text) { return read_json_object(text, read_sample); }

TEST(ObjectReader, ReadsEveryKindOfField) {
  auto got = read(R"({"note":null,"port":8080,"quality":255,"window":4294967295,
    "since":18446744073709551615,"offset":-9223372036854775808,"scale":2.5,"paused":7,
    "name":"n","ports":[],"folders":[{"path":"/w","ask":"never","approved":["git"]},{"path":"/x"}],
    "switches":{"b":true,"a":false},"mode":"once"})");
  ASSERT_TRUE(got.ok()) << got.error().text;
  EXPECT_EQ(got->port, 8080);
  EXPECT_EQ(got->quality, 255);
  EXPECT_EQ(got->window, 4294967295u);
  EXPECT_EQ(got->since, 18446744073709551615u);
  EXPECT_EQ(got->offset, INT64_MIN);
  EXPECT_EQ(got->scale, 2.5);
  EXPECT_EQ(got->paused, 7u);
  EXPECT_EQ(got->name, "n");
  EXPECT_EQ(got->note, std::nullopt);
  EXPECT_TRUE(got->ports.empty());
  ASSERT_EQ(got->folders.size(), 2u);
  EXPECT_EQ(got->folders[0].ask, Ask::never);
  EXPECT_EQ(got->folders[0].approved, std::vector<std::string>{"git"});
  EXPECT_EQ(got->folders[1].ask, Ask::once);
  ASSERT_TRUE(got->switches.has_value());
  EXPECT_TRUE(got->switches->b);
  EXPECT_EQ(got->mode, Ask::once);
}

TEST(ObjectReader, AbsentKeysTakeTheirDefaults) {
  auto got = read(R"({"port":1,"note":"x","paused":null})");
  ASSERT_TRUE(got.ok()) << got.error().text;
  EXPECT_EQ(got->quality, 80);
  EXPECT_EQ(got->scale, 1.0);
  EXPECT_EQ(got->paused, std::nullopt);
  EXPECT_EQ(got->name, std::nullopt);
  EXPECT_EQ(got->note, "x");
  EXPECT_EQ(got->ports, (std::vector<std::uint16_t>{80, 443}));
  EXPECT_FALSE(got->switches.has_value());
}

TEST(ObjectReader, SkipsUnknownKeysWhateverTheyHold) {
  auto got = read(R"({"x":1,"port":2,"x":"again","note":null,"y":{"port":"no","port":[]},"X":null})");
  ASSERT_TRUE(got.ok()) << got.error().text;
  EXPECT_EQ(got->port, 2);
}

TEST(ObjectReader, FloatsAcceptEveryNumberForm) {
  for (const char* scale : {"1", "-2", "2.5", "1e2"}) {
    SCOPED_TRACE(scale);
    auto got = read(std::string(R"({"port":1,"note":null,"scale":)") + scale + "}");
    ASSERT_TRUE(got.ok()) << got.error().text;
    EXPECT_EQ(got->scale, std::stod(scale));
  }
}

TEST(ObjectReader, RefusesWithTheExpectedText) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      // A key the record reads, given twice, is ambiguous.
      {"duplicate known key", R"({"port":1,"note":null,"port":2})", "duplicate field `port`"},
      {"duplicate in a nested record", R"({"port":1,"note":null,"switches":{"a":true,"b":true,"a":false}})",
       "duplicate field `a`"},
      {"missing required", R"({"note":null})", "missing field `port`"},
      {"must be there even though it may be null", R"({"port":1})", "missing field `note`"},
      {"first missing nested key in the order asked", R"({"port":1,"note":null,"switches":{}})",
       "missing field `a`"},
      {"missing key in a list element", R"({"port":1,"note":null,"folders":[{"path":"/a"},{"ask":"once"}]})",
       "missing field `path`"},
      // Unsigned fields take no sign, fraction or exponent, and must fit.
      {"negative for u16", R"({"port":-1,"note":null})", "invalid value: integer `-1`, expected u16"},
      {"negative zero for u16", R"({"port":-0,"note":null})", "invalid value: integer `-0`, expected u16"},
      {"fraction for u16", R"({"port":1.0,"note":null})", "invalid type: floating point `1.0`, expected u16"},
      {"exponent for u16", R"({"port":1e2,"note":null})", "invalid type: floating point `1e2`, expected u16"},
      {"65536 for u16", R"({"port":65536,"note":null})", "invalid value: integer `65536`, expected u16"},
      {"256 for u8", R"({"port":1,"note":null,"quality":256})", "invalid value: integer `256`, expected u8"},
      {"2^32 for u32", R"({"port":1,"note":null,"window":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"2^64 for u64", R"({"port":1,"note":null,"since":18446744073709551616})",
       "invalid value: integer `18446744073709551616`, expected u64"},
      {"negative for u64", R"({"port":1,"note":null,"paused":-1})", "invalid value: integer `-1`, expected u64"},
      {"2^63 for i64", R"({"port":1,"note":null,"offset":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"below i64", R"({"port":1,"note":null,"offset":-9223372036854775809})",
       "invalid value: integer `-9223372036854775809`, expected i64"},
      // Null only where the field allows none.
      {"null for a required number", R"({"port":null,"note":null})", "invalid type: null, expected u16"},
      {"null for an optional text", R"({"port":1,"note":null,"name":null})", "invalid type: null, expected a string"},
      {"null for a list", R"({"port":1,"note":null,"ports":null})", "invalid type: null, expected a list"},
      {"null for a record", R"({"port":1,"note":null,"switches":null})", "invalid type: null, expected an object"},
      // Wrong JSON types.
      {"text for a number", R"({"port":"80","note":null})", "invalid type: string \"80\", expected u16"},
      {"bool for a number", R"({"port":true,"note":null})", "invalid type: boolean `true`, expected u16"},
      {"number for a text", R"({"port":1,"note":5})", "invalid type: integer `5`, expected a string"},
      {"object for a bool", R"({"port":1,"note":null,"switches":{"a":{},"b":true}})",
       "invalid type: an object, expected a boolean"},
      {"number in a text list", R"({"port":1,"note":null,"folders":[{"path":"/a","approved":["a",2]}]})",
       "invalid type: integer `2`, expected a string"},
      {"list for a number", R"({"port":[],"note":null})", "invalid type: a list, expected u16"},
      {"not an object", "[1]", "invalid type: a list, expected an object"},
      // Enumerations match exactly.
      {"unknown variant", R"({"port":1,"note":null,"mode":"sometimes"})",
       "unknown variant `sometimes`, expected one of `every`, `once`, `never`"},
      {"variant in other case", R"({"port":1,"note":null,"mode":"Once"})",
       "unknown variant `Once`, expected one of `every`, `once`, `never`"},
      {"variant of the wrong type", R"({"port":1,"note":null,"mode":1})", "invalid type: integer `1`, expected a string"},
      // The error met first in the text wins over one the decoder asked about first.
      {"earlier type error beats later one", R"({"note":null,"scale":true,"port":"x"})",
       "invalid type: boolean `true`, expected f64"},
      {"type error beats a missing field", R"({"scale":true})", "invalid type: boolean `true`, expected f64"},
      {"type error of the first value beats its duplicate", R"({"note":null,"port":"x","port":1})",
       "invalid type: string \"x\", expected u16"},
      {"duplicate beats a later type error", R"({"note":null,"port":1,"port":2,"scale":true})",
       "duplicate field `port`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read(c.text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text, c.error);
  }
}

TEST(ObjectReader, ParseErrorsComeFromTheParser) {
  for (const char* text : {"", "  ", "null", R"({"port":1,"note":null} {})", "{\"port\":1,\"note\":\"\xFF\"}"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(read(text).ok());
  }
  EXPECT_EQ(read("null").error().text, "invalid type: null, expected an object");
}

TEST(ObjectReader, QuotesLongTextsInErrorsOnlyInPart) {
  auto got = read(R"({"note":null,"port":")" + std::string(1000, 'a') + "\"}");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text, "invalid type: string \"" + std::string(64, 'a') + "…\", expected u16");
}

TEST(ObjectReader, LenientReadingNeverFailsTheRecord) {
  auto parsed = parse_json(R"({"status":"linked","good":"g","twice":"a","twice":"b","number":5,"nothing":null})");
  ASSERT_TRUE(parsed.ok());
  ObjectReader r(*parsed);
  EXPECT_EQ(r.required<std::string>("status"), "linked");
  EXPECT_EQ(r.lenient<std::string>("good"), "g");
  EXPECT_EQ(r.lenient<std::string>("twice"), std::nullopt);    // repeated
  EXPECT_EQ(r.lenient<std::string>("number"), std::nullopt);   // wrong type
  EXPECT_EQ(r.lenient<std::string>("nothing"), std::nullopt);  // null
  EXPECT_EQ(r.lenient<std::string>("absent"), std::nullopt);
  EXPECT_TRUE(r.repeated("twice"));
  EXPECT_TRUE(r.has("nothing"));
  EXPECT_FALSE(r.has("absent"));
  EXPECT_TRUE(r.finish().ok());
}

TEST(ObjectReader, ReadsRequiredRecordsAndEnumerations) {
  struct Tagged {
    Ask t = Ask::every;
    Switches tiers;
  };
  auto read_tagged = [](ObjectReader& r) {
    Tagged out;
    out.tiers = r.object("tiers", read_switches);
    out.t = r.enumeration<Ask>("t", {{"every", Ask::every}, {"once", Ask::once}, {"never", Ask::never}});
    return out;
  };
  auto good = read_json_object(R"({"tiers":{"a":true,"b":false},"t":"never"})", read_tagged);
  ASSERT_TRUE(good.ok()) << good.error().text;
  EXPECT_EQ(good->t, Ask::never);
  EXPECT_TRUE(good->tiers.a);
  EXPECT_EQ(read_json_object(R"({"t":"never"})", read_tagged).error().text, "missing field `tiers`");
  EXPECT_EQ(read_json_object(R"({"tiers":{"a":true,"b":false}})", read_tagged).error().text, "missing field `t`");
  EXPECT_EQ(read_json_object(R"({"t":"bye","tiers":{"a":true}})", read_tagged).error().text,
            "unknown variant `bye`, expected one of `every`, `once`, `never`");
}

TEST(ObjectReader, DecodersCanAddTheirOwnErrors) {
  auto parsed = parse_json(R"({"late":1,"early":"x"})");
  ASSERT_TRUE(parsed.ok());
  ObjectReader r(*parsed);
  (void)r.required<std::uint32_t>("late");
  r.fail("early", Error("early is not allowed"));
  EXPECT_EQ(r.finish().error().text, "early is not allowed");
}

TEST(JsonExpectedVariants, NamesOneTwoOrMany) {
  EXPECT_EQ(json_expected_variants({"a"}), "`a`");
  EXPECT_EQ(json_expected_variants({"a", "b"}), "`a` or `b`");
  EXPECT_EQ(json_expected_variants({"every", "once", "never"}), "one of `every`, `once`, `never`");
}

}  // namespace
}  // namespace marn
