#pragma once

// How the screen service runs one computer-use action: the actions live elsewhere and arrive
// as a `RunAction`, filled in where the app is put together.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/base/async/flag.hpp"
#include "core/base/async/task.hpp"
#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/screen/screenshot.hpp"

namespace marn {

class ScreenControl;

// What a finished action gives the service.
struct ActionOutcome {
  std::string detail;                   // for the activity log
  std::optional<std::string> text;      // for the box
  std::optional<ScreenshotImage> image;
  std::optional<nlohmann::json> extra;  // an object's entries join the result message
};

// Runs the action named `action` with the whole request as its parameters, for requester `by`,
// with the control epoch read just before. It fails with the interrupted text when the epoch
// moves while it acts, and returns at its next wait once `stop` is set: the service awaits it,
// so two actions never overlap. Runs on the caller's executor.
using RunAction = std::function<Task<Result<ActionOutcome>>(std::shared_ptr<ScreenControl> screen, std::string by,
                                                            std::string action, JsonValue request,
                                                            std::uint64_t epoch, StopSignal stop)>;

// "unknown action {}; use a computer-use action (screenshot, zoom, left_click, type, key, scroll, ...)"
std::string unknown_action_text(std::string_view action);

// A RunAction that knows no action: every name gets unknown_action_text.
RunAction no_actions();

}  // namespace marn
