#pragma once

// JSON values as written (number forms, member order, repeated keys) and the strict parser.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/error.hpp"

namespace marn {

enum class JsonKind { null, boolean, number, string, array, object };

// How a number was written. Unsigned fields accept only the first form, signed ones the first
// two; a fraction or an exponent (or an integer beyond 64 bits) is only ever a floating point.
enum class NumberForm { unsigned_integer, negative_integer, fraction };

struct JsonMember;

// A JSON value as it was written: numbers keep their form, and objects keep their members in
// the order of first appearance together with which keys were given more than once. Strict
// decoders read it through ObjectReader (core/base/json_reader.hpp). A plain value: copy freely.
class JsonValue {
 public:
  JsonValue() = default;  // null
  static JsonValue boolean(bool b);
  static JsonValue unsigned_integer(std::uint64_t n);
  static JsonValue negative_integer(std::int64_t n);  // n < 0, or 0 for "-0"
  static JsonValue fraction(double d, std::string as_written);
  static JsonValue string(std::string s);
  static JsonValue array(std::vector<JsonValue> items);
  static JsonValue object(std::vector<JsonMember> members);

  JsonKind kind() const { return kind_; }
  bool is_null() const { return kind_ == JsonKind::null; }
  bool is_bool() const { return kind_ == JsonKind::boolean; }
  bool is_number() const { return kind_ == JsonKind::number; }
  bool is_string() const { return kind_ == JsonKind::string; }
  bool is_array() const { return kind_ == JsonKind::array; }
  bool is_object() const { return kind_ == JsonKind::object; }

  // Accessors; each requires the matching kind (checked, throws std::bad_variant_access).
  bool as_bool() const;
  NumberForm number_form() const { return form_; }
  std::uint64_t as_unsigned() const;  // form unsigned_integer
  std::int64_t as_negative() const;   // form negative_integer
  double as_double() const;           // any number form
  // The number's digits as written (for errors); integers are rendered from their value.
  std::string number_text() const;
  const std::string& as_string() const;
  const std::vector<JsonValue>& items() const;
  // Each key once, in order of first appearance, holding the value first given.
  const std::vector<JsonMember>& members() const;

  // Object lookups; both are false/null for a non-object.
  const JsonValue* find(std::string_view key) const;
  bool repeated(std::string_view key) const;

  // The plain nlohmann value (a repeated key keeps its first value). Sorted keys for
  // nlohmann::json, the order of first appearance for nlohmann::ordered_json.
  nlohmann::json to_json() const;
  nlohmann::ordered_json to_ordered_json() const;

  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  JsonKind kind_ = JsonKind::null;
  NumberForm form_ = NumberForm::unsigned_integer;
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string,
               std::vector<JsonValue>, std::vector<JsonMember>>
      v_;
  std::string number_text_;  // fractions only
};

struct JsonMember {
  std::string key;
  JsonValue value;
  // Positions count every member of the object as written, repeats included, so that errors
  // can be reported in the order a reader of the text meets them.
  std::size_t position = 0;
  bool repeated = false;
  std::size_t repeat_position = 0;  // where the key came the second time, when repeated

  friend bool operator==(const JsonMember& a, const JsonMember& b);
};

// Deeper nesting than this is refused, so that no reader recurses without bound.
constexpr std::size_t kJsonMaxDepth = 128;

// Parses one JSON value: only whitespace may follow it, strings must be valid UTF-8 (lone
// surrogates in escapes are refused too), and no byte order mark may precede it. The error's
// text is the parser's own message, e.g. "parse error at line 1, column 3: syntax error while parsing value - ...".
Result<JsonValue> parse_json(std::string_view text);

}  // namespace marn
