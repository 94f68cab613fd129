#pragma once

// The tiers' one JSON form, shared by zoza.json and the control messages.

#include <nlohmann/json.hpp>

#include "core/base/json_reader.hpp"
#include "core/model/zoza_file.hpp"

namespace marn {

// The four tiers as JSON, one form wherever they leave the core (zoza.json, hello and status):
// "homeInternet", "browser", "commands", "screen" in this order, each a bool, all required.

nlohmann::ordered_json tiers_json(const Tiers& tiers);

// Reads the object `r` stands on; a missing or mistyped switch is the reader's error.
Tiers read_tiers(ObjectReader& r);

}  // namespace marn
