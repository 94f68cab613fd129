#pragma once

// The three written forms of JSON (declared records, compact sorted values, zoza.json's pretty form).

#include <string>

#include <nlohmann/json.hpp>

namespace marn {

// The three written forms of JSON. None of them throws: a text that isn't valid UTF-8 has each
// bad sequence written as U+FFFD.
//
// Texts are escaped the same way in all three: quotation mark and backslash with a backslash;
// \b \f \n \r \t; other characters below U+0020 as \u00xx with lower-case hex digits; every
// other character, non-ASCII included, as itself in UTF-8.

// Records serialised from declared types (control messages, activity lines): compact, members
// in the order they were added.
std::string write_declared(const nlohmann::ordered_json& value);

// Values a service builds: compact, every object's keys in ascending byte order.
std::string write_sorted(const nlohmann::json& value);

// zoza.json: two spaces per level, one member or element per line, "[]" and "{}" for empty
// ones, ": " between key and value, no newline after the last brace. Members in the order they
// were added.
std::string write_pretty(const nlohmann::ordered_json& value);

}  // namespace marn
