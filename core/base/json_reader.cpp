#include "core/base/json_reader.hpp"

#include <nlohmann/json.hpp>

#include "core/base/text.hpp"

namespace marn {

namespace {

// Strings quoted in errors are cut, so that a huge value can't make a huge message.
constexpr std::size_t kQuotedChars = 64;

// A fraction-form number whose digits hold no fraction or exponent is an integer beyond 64 bits.
bool written_as_integer(const JsonValue& v) {
  return v.number_text().find_first_of(".eE") == std::string::npos;
}

Error invalid_value(const JsonValue& v, std::string_view expected) {
  return Error("invalid value: integer `" + v.number_text() + "`, expected " + std::string(expected));
}

template <class Int>
Result<Int> read_integer(const JsonValue& v, std::string_view expected) {
  if (!v.is_number()) return json_type_error(v, expected);
  switch (v.number_form()) {
    case NumberForm::unsigned_integer:
      if (v.as_unsigned() <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
        return static_cast<Int>(v.as_unsigned());
      }
      return invalid_value(v, expected);
    case NumberForm::negative_integer:
      // "-0" is refused too where no sign is allowed.
      if constexpr (std::is_signed_v<Int>) {
        if (v.as_negative() >= static_cast<std::int64_t>(std::numeric_limits<Int>::min())) {
          return static_cast<Int>(v.as_negative());
        }
      }
      return invalid_value(v, expected);
    case NumberForm::fraction:
      if (written_as_integer(v)) return invalid_value(v, expected);
      return json_type_error(v, expected);
  }
  return json_type_error(v, expected);
}

}  // namespace

std::string json_describe(const JsonValue& v) {
  switch (v.kind()) {
    case JsonKind::null: return "null";
    case JsonKind::boolean: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case JsonKind::number:
      if (v.number_form() != NumberForm::fraction || written_as_integer(v)) {
        return "integer `" + v.number_text() + "`";
      }
      return "floating point `" + v.number_text() + "`";
    case JsonKind::string: {
      const nlohmann::json quoted = truncate_chars(v.as_string(), kQuotedChars);
      return "string " + quoted.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    case JsonKind::array: return "a list";
    case JsonKind::object: return "an object";
  }
  return "a value";
}

Error json_type_error(const JsonValue& v, std::string_view expected) {
  return Error("invalid type: " + json_describe(v) + ", expected " + std::string(expected));
}

std::string json_expected_variants(const std::vector<std::string_view>& names) {
  auto quote = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (names.empty()) return "no variants";
  if (names.size() == 1) return quote(names[0]);
  if (names.size() == 2) return quote(names[0]) + " or " + quote(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += quote(names[i]);
  }
  return out;
}

Result<bool> json_bool(const JsonValue& v) {
  if (!v.is_bool()) return json_type_error(v, "a boolean");
  return v.as_bool();
}

Result<std::string> json_text(const JsonValue& v) {
  if (!v.is_string()) return json_type_error(v, "a string");
  return v.as_string();
}

Result<std::uint8_t> json_u8(const JsonValue& v) { return read_integer<std::uint8_t>(v, "u8"); }
Result<std::uint16_t> json_u16(const JsonValue& v) { return read_integer<std::uint16_t>(v, "u16"); }
Result<std::uint32_t> json_u32(const JsonValue& v) { return read_integer<std::uint32_t>(v, "u32"); }
Result<std::uint64_t> json_u64(const JsonValue& v) { return read_integer<std::uint64_t>(v, "u64"); }
Result<std::int64_t> json_i64(const JsonValue& v) { return read_integer<std::int64_t>(v, "i64"); }

Result<double> json_f64(const JsonValue& v) {
  if (!v.is_number()) return json_type_error(v, "f64");
  return v.as_double();
}

namespace {
// Missing fields are reported after every error of a member that is there.
constexpr std::size_t kMissingRank = std::numeric_limits<std::size_t>::max();
}  // namespace

ObjectReader::ObjectReader(const JsonValue& value) : value_(value), is_object_(value.is_object()) {
  if (!is_object_) record(0, json_type_error(value, "an object"));
}

const JsonValue* ObjectReader::member(std::string_view key, bool required) {
  if (!is_object_) return nullptr;
  for (const auto& m : value_.members()) {
    if (m.key != key) continue;
    if (m.repeated) record(m.repeat_position, Error("duplicate field `" + std::string(key) + "`"));
    return &m.value;
  }
  if (required) record(kMissingRank, Error("missing field `" + std::string(key) + "`"));
  return nullptr;
}

void ObjectReader::fail(std::string_view key, Error error) {
  std::size_t rank = kMissingRank;
  if (is_object_) {
    for (const auto& m : value_.members()) {
      if (m.key == key) {
        rank = m.position;
        break;
      }
    }
  }
  record(rank, std::move(error));
}

void ObjectReader::record(std::size_t rank, Error error) {
  if (!error_ || rank < error_rank_) {
    error_ = std::move(error);
    error_rank_ = rank;
  }
}

Result<void> ObjectReader::finish() const {
  if (error_) return *error_;
  return Ok{};
}

}  // namespace marn
