#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace marn {

// A glob over a whole label: "*" stands for any run of characters, none included; every other
// character stands for itself, case included. Compiled once, matched without allocating.
class LabelGlob {
 public:
  explicit LabelGlob(std::string_view pattern);

  bool matches(std::string_view label) const;
  const std::string& pattern() const { return pattern_; }

 private:
  std::string pattern_;
  std::vector<std::string> pieces_;  // the literal runs between stars
  bool leading_star_ = false;
  bool trailing_star_ = false;
};

}  // namespace marn
