#include "core/base/json.hpp"

#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/base/text.hpp"
#include "core/base/utf8.hpp"

namespace marn {

JsonValue JsonValue::boolean(bool b) {
  JsonValue v;
  v.kind_ = JsonKind::boolean;
  v.v_ = b;
  return v;
}

JsonValue JsonValue::unsigned_integer(std::uint64_t n) {
  JsonValue v;
  v.kind_ = JsonKind::number;
  v.form_ = NumberForm::unsigned_integer;
  v.v_ = n;
  return v;
}

JsonValue JsonValue::negative_integer(std::int64_t n) {
  JsonValue v;
  v.kind_ = JsonKind::number;
  v.form_ = NumberForm::negative_integer;
  v.v_ = n;
  return v;
}

JsonValue JsonValue::fraction(double d, std::string as_written) {
  JsonValue v;
  v.kind_ = JsonKind::number;
  v.form_ = NumberForm::fraction;
  v.v_ = d;
  v.number_text_ = std::move(as_written);
  return v;
}

JsonValue JsonValue::string(std::string s) {
  JsonValue v;
  v.kind_ = JsonKind::string;
  v.v_ = std::move(s);
  return v;
}

JsonValue JsonValue::array(std::vector<JsonValue> items) {
  JsonValue v;
  v.kind_ = JsonKind::array;
  v.v_ = std::move(items);
  return v;
}

JsonValue JsonValue::object(std::vector<JsonMember> members) {
  JsonValue v;
  v.kind_ = JsonKind::object;
  v.v_ = std::move(members);
  return v;
}

bool JsonValue::as_bool() const { return std::get<bool>(v_); }
std::uint64_t JsonValue::as_unsigned() const { return std::get<std::uint64_t>(v_); }
std::int64_t JsonValue::as_negative() const { return std::get<std::int64_t>(v_); }
const std::string& JsonValue::as_string() const { return std::get<std::string>(v_); }
const std::vector<JsonValue>& JsonValue::items() const { return std::get<std::vector<JsonValue>>(v_); }
const std::vector<JsonMember>& JsonValue::members() const { return std::get<std::vector<JsonMember>>(v_); }

double JsonValue::as_double() const {
  switch (form_) {
    case NumberForm::unsigned_integer: return static_cast<double>(as_unsigned());
    case NumberForm::negative_integer: return static_cast<double>(as_negative());
    case NumberForm::fraction: break;
  }
  return std::get<double>(v_);
}

std::string JsonValue::number_text() const {
  switch (form_) {
    case NumberForm::unsigned_integer: return std::to_string(as_unsigned());
    case NumberForm::negative_integer: return as_negative() == 0 ? "-0" : std::to_string(as_negative());
    case NumberForm::fraction: break;
  }
  return number_text_;
}

const JsonValue* JsonValue::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const auto& m : members()) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

bool JsonValue::repeated(std::string_view key) const {
  if (!is_object()) return false;
  for (const auto& m : members()) {
    if (m.key == key) return m.repeated;
  }
  return false;
}

namespace {

template <class J>
J convert(const JsonValue& v) {
  switch (v.kind()) {
    case JsonKind::null: return J();
    case JsonKind::boolean: return J(v.as_bool());
    case JsonKind::number:
      switch (v.number_form()) {
        case NumberForm::unsigned_integer: return J(v.as_unsigned());
        case NumberForm::negative_integer: return J(v.as_negative());
        case NumberForm::fraction: return J(v.as_double());
      }
      break;
    case JsonKind::string: return J(v.as_string());
    case JsonKind::array: {
      J out = J::array();
      for (const auto& item : v.items()) out.push_back(convert<J>(item));
      return out;
    }
    case JsonKind::object: {
      J out = J::object();
      auto& members = out.template get_ref<typename J::object_t&>();
      for (const auto& m : v.members()) {
        if constexpr (std::is_same_v<J, nlohmann::ordered_json>) {
          // Keys are already unique; the ordered map's own insert would search it linearly,
          // which makes a large object quadratic.
          using Base = typename nlohmann::ordered_json::object_t::Container;
          static_cast<Base&>(members).emplace_back(m.key, convert<J>(m.value));
        } else {
          members.emplace_hint(members.end(), m.key, convert<J>(m.value));
        }
      }
      return out;
    }
  }
  return J();
}

}  // namespace

nlohmann::json JsonValue::to_json() const { return convert<nlohmann::json>(*this); }
nlohmann::ordered_json JsonValue::to_ordered_json() const { return convert<nlohmann::ordered_json>(*this); }

bool operator==(const JsonValue& a, const JsonValue& b) {
  return a.kind_ == b.kind_ && a.form_ == b.form_ && a.v_ == b.v_;
}

bool operator==(const JsonMember& a, const JsonMember& b) {
  return a.key == b.key && a.value == b.value && a.repeated == b.repeated;
}

namespace {

// The parser's message quotes the token it read last, which may be any length (an unterminated
// string runs to the end of the input) and may hold invalid UTF-8: keep its start only.
std::string tidy_parser_message(std::string_view what) {
  constexpr std::size_t kQuotedChars = 64;
  for (std::string_view marker : {std::string_view("last read: '"), std::string_view("overflow parsing '")}) {
    std::size_t start = what.find(marker);
    if (start == what.npos) continue;
    start += marker.size();
    std::size_t end = what.rfind("'; expected");
    if (end == what.npos || end < start) end = what.back() == '\'' ? what.size() - 1 : what.size();
    if (end < start) end = start;
    return utf8_lossy(what.substr(0, start)) + truncate_chars(utf8_lossy(what.substr(start, end - start)), kQuotedChars) +
           utf8_lossy(what.substr(end));
  }
  return truncate_chars(utf8_lossy(what), 4 * kQuotedChars);
}

// Builds a JsonValue from the parser's events. Containers under construction sit on a stack;
// a finished value goes into the container on top, or becomes the root.
class TreeBuilder {
 public:
  using Json = nlohmann::json;

  bool null() { return put(JsonValue()); }
  bool boolean(bool b) { return put(JsonValue::boolean(b)); }
  bool number_integer(Json::number_integer_t n) { return put(JsonValue::negative_integer(n)); }
  bool number_unsigned(Json::number_unsigned_t n) { return put(JsonValue::unsigned_integer(n)); }
  bool number_float(Json::number_float_t d, const Json::string_t& text) {
    return put(JsonValue::fraction(d, text));
  }
  bool string(Json::string_t& s) { return put(JsonValue::string(std::move(s))); }
  bool binary(Json::binary_t&) { return false; }  // never produced by JSON text

  bool start_object(std::size_t) { return open(true); }
  bool key(Json::string_t& k) {
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    std::string_view what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag; the rest reads as a sentence.
    if (auto tag_end = what.find("] "); !what.empty() && what.front() == '[' && tag_end != what.npos) {
      what.remove_prefix(tag_end + 2);
    }
    error_ = tidy_parser_message(what);
    return false;
  }

  std::optional<std::string>& error() { return error_; }
  std::optional<JsonValue>& root() { return root_; }

 private:
  struct Frame {
    bool is_object = false;
    std::vector<JsonValue> items;
    std::vector<JsonMember> members;
    std::unordered_map<std::string, std::size_t> index;  // key -> place in members
    std::size_t written = 0;                              // members met, repeats included
    std::string key;                                      // key of the value to come
  };

  bool open(bool is_object) {
    if (stack_.size() >= kJsonMaxDepth) {
      error_ = "the value is nested more than " + std::to_string(kJsonMaxDepth) + " levels deep";
      return false;
    }
    stack_.emplace_back();
    stack_.back().is_object = is_object;
    return true;
  }

  bool close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    return put(f.is_object ? JsonValue::object(std::move(f.members)) : JsonValue::array(std::move(f.items)));
  }

  bool put(JsonValue v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& f = stack_.back();
    if (!f.is_object) {
      f.items.push_back(std::move(v));
      return true;
    }
    const std::size_t position = f.written++;
    auto [it, fresh] = f.index.try_emplace(f.key, f.members.size());
    if (fresh) {
      JsonMember m;
      m.key = std::move(f.key);
      m.value = std::move(v);
      m.position = position;
      f.members.push_back(std::move(m));
    } else if (JsonMember& m = f.members[it->second]; !m.repeated) {
      m.repeated = true;
      m.repeat_position = position;
    }
    return true;
  }

  std::vector<Frame> stack_;
  std::optional<JsonValue> root_;
  std::optional<std::string> error_;
};

}  // namespace

Result<JsonValue> parse_json(std::string_view text) {
  // The parser would skip a byte order mark; a strict reader refuses it like any other stray byte.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    return Error("parse error at line 1, column 1: a byte order mark is not allowed");
  }
  TreeBuilder builder;
  const bool parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                                nlohmann::json::input_format_t::json, true, false);
  if (!parsed || !builder.root()) {
    return Error(builder.error().value_or("the JSON text could not be read"));
  }
  return std::move(*builder.root());
}

}  // namespace marn
