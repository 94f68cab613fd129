#pragma once

// Typed, strict reading of JSON values and objects, shared by every decoder of outside input.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/json.hpp"

namespace marn {

// Reading single JSON values as typed values. Every decoder of outside input goes through these,
// so that type, range and null rules and their error texts are the same everywhere:
//   "invalid type: string \"x\", expected u16"
//   "invalid value: integer `65536`, expected u16"
//   "invalid type: floating point `1.0`, expected u16"
//   "invalid type: null, expected a string"
Result<bool> json_bool(const JsonValue& v);
Result<std::string> json_text(const JsonValue& v);
Result<std::uint8_t> json_u8(const JsonValue& v);
Result<std::uint16_t> json_u16(const JsonValue& v);
Result<std::uint32_t> json_u32(const JsonValue& v);
Result<std::uint64_t> json_u64(const JsonValue& v);
Result<std::int64_t> json_i64(const JsonValue& v);
Result<double> json_f64(const JsonValue& v);

// "invalid type: {what v is}, expected {expected}"
Error json_type_error(const JsonValue& v, std::string_view expected);
// How an unexpected value is named in errors: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "a list", "an object".
std::string json_describe(const JsonValue& v);

// The names of an enumeration's values, for "unknown variant `{}`, expected {}": "`a`" for one,
// "`a` or `b`" for two, "one of `a`, `b`, `c`" for more.
std::string json_expected_variants(const std::vector<std::string_view>& names);

// One text-valued enumeration: the exact (case-sensitive) text of each value.
template <class E>
struct JsonVariant {
  std::string_view name;
  E value;
};

template <class E>
Result<E> json_enum(const JsonValue& v, std::initializer_list<JsonVariant<E>> variants) {
  if (!v.is_string()) return json_type_error(v, "a string");
  for (const auto& variant : variants) {
    if (variant.name == v.as_string()) return variant.value;
  }
  std::vector<std::string_view> names;
  for (const auto& variant : variants) names.push_back(variant.name);
  return Error("unknown variant `" + v.as_string() + "`, expected " + json_expected_variants(names));
}

// JsonRead<T>::read(value) -> Result<T> is how ObjectReader's typed getters read T. Provided for
// bool, std::string, the integer types above, double, JsonValue (any value) and std::vector of
// any of these. A decoder may specialise it for its own records, or pass a reader function.
template <class T, class = void>
struct JsonRead;

template <>
struct JsonRead<bool> {
  static Result<bool> read(const JsonValue& v) { return json_bool(v); }
};
template <>
struct JsonRead<std::string> {
  static Result<std::string> read(const JsonValue& v) { return json_text(v); }
};
template <>
struct JsonRead<std::uint8_t> {
  static Result<std::uint8_t> read(const JsonValue& v) { return json_u8(v); }
};
template <>
struct JsonRead<std::uint16_t> {
  static Result<std::uint16_t> read(const JsonValue& v) { return json_u16(v); }
};
template <>
struct JsonRead<std::uint32_t> {
  static Result<std::uint32_t> read(const JsonValue& v) { return json_u32(v); }
};
template <>
struct JsonRead<std::uint64_t> {
  static Result<std::uint64_t> read(const JsonValue& v) { return json_u64(v); }
};
template <>
struct JsonRead<std::int64_t> {
  static Result<std::int64_t> read(const JsonValue& v) { return json_i64(v); }
};
template <>
struct JsonRead<double> {
  static Result<double> read(const JsonValue& v) { return json_f64(v); }
};
template <>
struct JsonRead<JsonValue> {
  static Result<JsonValue> read(const JsonValue& v) { return v; }
};

// A list whose every element is read with `read`; the first element that fails fails the list.
template <class F>
auto json_list(const JsonValue& v, F&& read)
    -> Result<std::vector<typename std::decay_t<decltype(read(v).value())>>> {
  using T = typename std::decay_t<decltype(read(v).value())>;
  if (!v.is_array()) return json_type_error(v, "a list");
  std::vector<T> out;
  out.reserve(v.items().size());
  for (const auto& item : v.items()) {
    auto got = read(item);
    if (!got) return std::move(got).error();
    out.push_back(std::move(got).value());
  }
  return out;
}

template <class T>
struct JsonRead<std::vector<T>> {
  static Result<std::vector<T>> read(const JsonValue& v) {
    return json_list(v, [](const JsonValue& item) { return JsonRead<T>::read(item); });
  }
};

// Reads one JSON object field by field for a decoder. Keys the record doesn't know are never
// looked at, so they are skipped whatever they hold, even when repeated. Each getter names the
// key it reads; the reader keeps the error a reader of the text would meet first (errors of
// members in the order they were written, then the first missing field in the order the
// decoder asked for them), and the decoder collects it once with finish():
//
//   ObjectReader r(value);
//   Welcome w;
//   w.protocol = r.required<std::uint32_t>("protocol");
//   w.box_name = r.required<std::string>("boxName");
//   if (auto done = r.finish(); !done) return std::move(done).error();
//
// Rules: a known key given twice is "duplicate field `{}`"; a required key that is absent is
// "missing field `{}`"; null is accepted only by the nullable getters; a value of the wrong type
// gives the JsonRead/reader function's error. A getter that fails returns T{} (or none).
// Borrows `value`; use on one thread.
class ObjectReader {
 public:
  // A non-object gives "invalid type: ..., expected an object" and every getter then fails.
  explicit ObjectReader(const JsonValue& value);
  explicit ObjectReader(JsonValue&&) = delete;  // it borrows: the value must outlive the reader

  // Must be present and not null.
  template <class T>
  T required(std::string_view key) {
    return required(key, &JsonRead<T>::read);
  }
  template <class F>
  auto required(std::string_view key, F&& read) -> std::decay_t<decltype(read(JsonValue()).value())> {
    using T = std::decay_t<decltype(read(JsonValue()).value())>;
    const JsonValue* v = member(key, true);
    if (v == nullptr) return T{};
    return take<T>(key, read(*v));
  }

  // May be absent (none); present, it must not be null.
  template <class T>
  std::optional<T> optional(std::string_view key) {
    return optional(key, &JsonRead<T>::read);
  }
  template <class F>
  auto optional(std::string_view key, F&& read)
      -> std::optional<std::decay_t<decltype(read(JsonValue()).value())>> {
    using T = std::decay_t<decltype(read(JsonValue()).value())>;
    const JsonValue* v = member(key, false);
    if (v == nullptr) return std::nullopt;
    return std::optional<T>(take<T>(key, read(*v)));
  }

  // May be absent; when present must not be null; absent gives `fallback`.
  template <class T>
  T optional_or(std::string_view key, T fallback) {
    auto got = optional<T>(key);
    return got ? std::move(*got) : std::move(fallback);
  }
  template <class F, class T>
  T optional_or(std::string_view key, F&& read, T fallback) {
    auto got = optional(key, std::forward<F>(read));
    return got ? std::move(*got) : std::move(fallback);
  }

  // May be absent or null, both giving none.
  template <class T>
  std::optional<T> nullable(std::string_view key) {
    return nullable(key, &JsonRead<T>::read);
  }
  template <class F>
  auto nullable(std::string_view key, F&& read)
      -> std::optional<std::decay_t<decltype(read(JsonValue()).value())>> {
    using T = std::decay_t<decltype(read(JsonValue()).value())>;
    const JsonValue* v = member(key, false);
    if (v == nullptr || v->is_null()) return std::nullopt;
    return std::optional<T>(take<T>(key, read(*v)));
  }

  // Must be present; null gives none.
  template <class T>
  std::optional<T> required_nullable(std::string_view key) {
    return required_nullable(key, &JsonRead<T>::read);
  }
  template <class F>
  auto required_nullable(std::string_view key, F&& read)
      -> std::optional<std::decay_t<decltype(read(JsonValue()).value())>> {
    using T = std::decay_t<decltype(read(JsonValue()).value())>;
    const JsonValue* v = member(key, true);
    if (v == nullptr || v->is_null()) return std::nullopt;
    return std::optional<T>(take<T>(key, read(*v)));
  }

  // A required nested record read by `read` (ObjectReader& -> T). For optional or nullable
  // records and lists of records, pass record_reader(read) or list_reader(...) to the getters.
  template <class F>
  auto object(std::string_view key, F read);

  // An enumeration from its texts, required.
  template <class E>
  E enumeration(std::string_view key, std::initializer_list<JsonVariant<E>> variants) {
    return required(key, [&](const JsonValue& v) { return json_enum(v, variants); });
  }

  // For a looser reading that must not fail the record: none when the key is absent, repeated
  // or doesn't read as T. Records no error.
  template <class T>
  std::optional<T> lenient(std::string_view key) const {
    if (!is_object_ || value_.repeated(key)) return std::nullopt;
    const JsonValue* v = value_.find(key);
    if (v == nullptr) return std::nullopt;
    auto got = JsonRead<T>::read(*v);
    if (!got) return std::nullopt;
    return std::move(got).value();
  }

  // Looks only: no error is recorded.
  bool has(std::string_view key) const { return is_object_ && value_.find(key) != nullptr; }
  bool repeated(std::string_view key) const { return is_object_ && value_.repeated(key); }
  const JsonValue* peek(std::string_view key) const { return is_object_ ? value_.find(key) : nullptr; }

  // Records a decoder's own error about `key` (say a value out of its allowed set), ordered
  // like the reader's own errors.
  void fail(std::string_view key, Error error);

  bool ok() const { return !error_.has_value(); }
  // The first error met, or Ok.
  [[nodiscard]] Result<void> finish() const;

 private:
  const JsonValue* member(std::string_view key, bool required);
  void record(std::size_t rank, Error error);

  template <class T, class R>
  T take(std::string_view key, R&& got) {
    if (!got) {
      fail(key, std::move(got).error());
      return T{};
    }
    return std::move(got).value();
  }

  const JsonValue& value_;
  bool is_object_;
  std::optional<Error> error_;
  std::size_t error_rank_ = 0;
};

// Reads `v` as one record with `read` (ObjectReader& -> T), then finish().
template <class F>
auto json_record(const JsonValue& v, F&& read)
    -> Result<std::decay_t<decltype(read(std::declval<ObjectReader&>()))>> {
  ObjectReader r(v);
  auto out = read(r);
  if (auto done = r.finish(); !done) return std::move(done).error();
  return out;
}

// Adapters that turn a record function (ObjectReader& -> T) or an element reader
// (JsonValue -> Result<T>) into a reader the getters take:
//   s.folders = r.optional_or("folders", list_reader(record_reader(read_folder)), s.folders);
template <class F>
auto record_reader(F read) {
  return [read = std::move(read)](const JsonValue& v) { return json_record(v, read); };
}
template <class F>
auto list_reader(F read) {
  return [read = std::move(read)](const JsonValue& v) { return json_list(v, read); };
}

template <class F>
auto ObjectReader::object(std::string_view key, F read) {
  return required(key, record_reader(std::move(read)));
}

// Parses `text` and reads its one object with `read` (ObjectReader& -> T), then finish().
template <class F>
auto read_json_object(std::string_view text, F&& read)
    -> Result<std::decay_t<decltype(read(std::declval<ObjectReader&>()))>> {
  auto parsed = parse_json(text);
  if (!parsed) return std::move(parsed).error();
  return json_record(*parsed, std::forward<F>(read));
}

}  // namespace marn
