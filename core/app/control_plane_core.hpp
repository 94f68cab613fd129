#pragma once

// The control plane of the core state: control_plane_base with zoza.json's "controlPlane" read
// under the state lock (which is released at once).

#include <string>

namespace marn {

class Core;

// VANTREL_MARN_API when set and not blank, else the stored "controlPlane", else the built-in
// base (control_plane.hpp). Never fails; api_client checks what it gives.
std::string control_plane_base(const Core& core);

}  // namespace marn
