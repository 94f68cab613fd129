#include "shell/context/label_glob.hpp"

namespace marn {

LabelGlob::LabelGlob(std::string_view pattern) : pattern_(pattern) {
  leading_star_ = pattern.starts_with('*');
  trailing_star_ = pattern.ends_with('*');
  std::string_view rest = pattern;
  while (!rest.empty()) {
    const auto star = rest.find('*');
    if (star != 0) pieces_.emplace_back(rest.substr(0, star));
    if (star == std::string_view::npos) break;
    rest.remove_prefix(star + 1);
  }
}

bool LabelGlob::matches(std::string_view label) const {
  if (pattern_.find('*') == std::string::npos) return label == pattern_;
  std::size_t first = 0;
  std::size_t last = pieces_.size();
  // Pieces pinned to an end must sit there; the ones between stars are taken leftmost, which
  // leaves the most room for the rest.
  if (!leading_star_) {
    if (!label.starts_with(pieces_.front())) return false;
    label.remove_prefix(pieces_.front().size());
    ++first;
  }
  if (!trailing_star_ && first < last) {
    if (!label.ends_with(pieces_.back())) return false;
    label.remove_suffix(pieces_.back().size());
    --last;
  }
  for (std::size_t i = first; i < last; ++i) {
    const auto at = label.find(pieces_[i]);
    if (at == std::string_view::npos) return false;
    label.remove_prefix(at + pieces_[i].size());
  }
  return true;
}

}  // namespace marn
