#include "shell/tray_indicator.hpp"

namespace marn {

namespace {

IndicatorEntry::Kind indicator_kind(TrayEntry::Kind kind) {
  switch (kind) {
    case TrayEntry::Kind::check:
      return IndicatorEntry::Kind::check;
    case TrayEntry::Kind::separator:
      return IndicatorEntry::Kind::separator;
    case TrayEntry::Kind::plain:
      break;
  }
  return IndicatorEntry::Kind::plain;
}

}  // namespace

std::vector<IndicatorEntry> indicator_menu(const TrayMenu& menu) {
  std::vector<IndicatorEntry> out;
  out.reserve(menu.size());
  for (const TrayEntry& e : menu) out.push_back({indicator_kind(e.kind), e.id, e.text, e.enabled, e.checked});
  return out;
}

}  // namespace marn
