#include "core/base/json_write.hpp"

namespace marn {

namespace {
constexpr auto kReplace = nlohmann::json::error_handler_t::replace;
}  // namespace

std::string write_declared(const nlohmann::ordered_json& value) { return value.dump(-1, ' ', false, kReplace); }

std::string write_sorted(const nlohmann::json& value) { return value.dump(-1, ' ', false, kReplace); }

std::string write_pretty(const nlohmann::ordered_json& value) { return value.dump(2, ' ', false, kReplace); }

}  // namespace marn
