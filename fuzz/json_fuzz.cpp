// Feeds arbitrary bytes to the strict JSON reader, the record reader, the writers and the UTF-8
// helpers. Any crash, sanitizer report or broken invariant (trap) is a finding.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"
#include "core/base/json_reader.hpp"
#include "core/base/json_write.hpp"
#include "core/base/utf8.hpp"

namespace {

using namespace marn;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

enum class Mode { every, once, never };

struct Inner {
  std::string path;
  Mode mode = Mode::once;
  std::vector<std::string> names;
};

Inner read_inner(ObjectReader& r) {
  Inner in;
  in.path = r.required<std::string>("path");
  in.mode = r.optional_or(
      "ask", [](const JsonValue& v) { return json_enum<Mode>(v, {{"every", Mode::every}, {"once", Mode::once}, {"never", Mode::never}}); },
      Mode::once);
  in.names = r.optional_or<std::vector<std::string>>("approvedPrograms", {});
  return in;
}

void read_record(const JsonValue& v) {
  ObjectReader r(v);
  (void)r.optional<std::string>("t");
  (void)r.optional<bool>("b");
  (void)r.optional<std::uint8_t>("u8");
  (void)r.optional<std::uint16_t>("u16");
  (void)r.optional<std::uint32_t>("u32");
  (void)r.nullable<std::uint64_t>("u64");
  (void)r.optional<std::int64_t>("i64");
  (void)r.optional<double>("f64");
  (void)r.optional<JsonValue>("any");
  (void)r.optional<std::vector<std::uint16_t>>("ports");
  (void)r.optional("folders", list_reader(record_reader(read_inner)));
  (void)r.optional("inner", record_reader(read_inner));
  (void)r.lenient<std::string>("credential");
  auto done = r.finish();
  if (!done) check(utf8_valid(done.error().text));
}

// Describes every value and reads each as every scalar type, which walks every error path.
void visit(const JsonValue& v) {
  check(utf8_valid(json_describe(v)));
  (void)json_bool(v);
  (void)json_text(v);
  (void)json_u8(v);
  (void)json_u16(v);
  (void)json_u32(v);
  (void)json_u64(v);
  (void)json_i64(v);
  (void)json_f64(v);
  if (v.is_string()) check(utf8_valid(v.as_string()));
  if (v.is_array()) {
    for (const auto& item : v.items()) visit(item);
  }
  if (v.is_object()) {
    read_record(v);
    for (const auto& m : v.members()) {
      check(utf8_valid(m.key));
      visit(m.value);
    }
    if (!v.members().empty()) check(v.find(v.members().back().key) == &v.members().back().value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string lossy = utf8_lossy(text);
  check(utf8_valid(lossy));
  check(utf8_valid(text) == (lossy == text));
  check(utf8_count(lossy) == utf8_count(text));
  const std::size_t half = utf8_count(text) / 2;
  check(utf8_count(utf8_prefix(text, half)) == half);

  auto parsed = parse_json(text);
  if (!parsed) {
    check(utf8_valid(parsed.error().text));
    return 0;
  }
  visit(*parsed);

  // What the writers produce reads back as the same value (repeated keys keep their first value).
  const auto plain = parsed->to_ordered_json();
  for (const std::string& written : {write_declared(plain), write_pretty(plain)}) {
    auto again = parse_json(written);
    check(again.ok());
    check(again->to_ordered_json() == plain);
  }
  check(parse_json(write_sorted(parsed->to_json())).ok());
  return 0;
}
