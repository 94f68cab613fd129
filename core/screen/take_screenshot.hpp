#pragma once

#include <string_view>

#include "core/base/async/task.hpp"
#include "core/base/error.hpp"
#include "core/screen/desktop_backend.hpp"
#include "core/screen/screen_space.hpp"
#include "core/screen/screenshot.hpp"

namespace marn {

class BlockingPool;
class ScreenControl;

// The backend's capture of `display` on `pool`, awaited; a job that threw gives its text.
Task<Result<RgbaImage>> capture_blocking(BlockingPool& pool, ScreenControl& screen, DisplayInfo display);

// One encoded screenshot of a display or a window, as `options` ask. Listing, capture, encoding
// and saving run on `pool`; the caller's task only waits. After a good encode the picture's
// geometry becomes `by`'s last_space, and a copy is kept in the screens folder (a failed save
// leaves `saved` empty and is no error). Every failure leaves last_space as it was.
Task<Result<ScreenshotImage>> take_screenshot(ScreenshotOptions options, ScreenControl& screen, std::string by,
                                              BlockingPool& pool);

}  // namespace marn
