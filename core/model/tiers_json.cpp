#include "core/model/tiers_json.hpp"

namespace marn {

nlohmann::ordered_json tiers_json(const Tiers& tiers) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["homeInternet"] = tiers.home_internet;
  j["browser"] = tiers.browser;
  j["commands"] = tiers.commands;
  j["screen"] = tiers.screen;
  return j;
}

Tiers read_tiers(ObjectReader& r) {
  Tiers t;
  t.home_internet = r.required<bool>("homeInternet");
  t.browser = r.required<bool>("browser");
  t.commands = r.required<bool>("commands");
  t.screen = r.required<bool>("screen");
  return t;
}

}  // namespace marn
