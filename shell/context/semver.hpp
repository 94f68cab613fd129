#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace marn {

// A semantic version: MAJOR.MINOR.PATCH, an optional pre-release after "-" and optional build
// metadata after "+". Identifiers are kept as written.
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // dot-separated identifiers; empty for a release
  std::vector<std::string> build;  // dot-separated identifiers; no part of the order

  std::string text() const;  // "1.2.3-rc.1+b5"
};

// Parses the whole text strictly: no "v", no blanks, numbers without leading zeros and within
// 64 bits, identifiers of [0-9A-Za-z-], none empty.
Result<SemVer> parse_semver(std::string_view text);

// Precedence: the three numbers, then a release above any of its pre-releases, then the
// pre-release identifiers one by one (numeric below alphanumeric, numbers by value, text byte by
// byte, a shorter list below a longer one it begins). Build metadata doesn't count.
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

}  // namespace marn
