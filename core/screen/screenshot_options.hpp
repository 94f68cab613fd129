#pragma once

#include <optional>

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/screen/screen_space.hpp"

namespace marn {

// The options of a screenshot request, starting from `base` (the requester's last options, or
// the defaults): "display" / "window" choose the target (a window wins; a null window keeps the
// display or the base), "format" png or jpg/jpeg, "maxLongEdge" and "maxPixels" (given
// together: either one replaces both, clamped to 200..2576 and 40000..3750000), "quality"
// (30..95). Integers count only when written as integers. A request that isn't an object keeps
// the base.
Result<ScreenshotOptions> screenshot_options(const JsonValue& request, std::optional<ScreenshotOptions> base);

}  // namespace marn
