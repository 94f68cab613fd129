#include "core/tunnel/zoza_status.hpp"

namespace marn {

void publish_zoza_status(const ZozaHost& services, ZozaState state) {
  services.status.modify([&](ZozaStatus& s) { s.state = std::move(state); });
}

}  // namespace marn
