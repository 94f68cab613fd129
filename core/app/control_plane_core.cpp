#include "core/app/control_plane_core.hpp"

#include "core/app/control_plane.hpp"
#include "core/app/core.hpp"

namespace marn {

std::string control_plane_base(const Core& core) {
  // The stored value is copied under the state lock; the environment is read outside it.
  auto stored = core.read_file([](const ZozaFile& file) { return file.control_plane; });
  return control_plane_base(stored);
}

}  // namespace marn
