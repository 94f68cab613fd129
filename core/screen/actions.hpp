#pragma once

// The computer-use actions behind the screen service: the observing ones (screenshot, zoom,
// cursor_position, windows, displays, wait) and the 13 that send input. Each reads its
// parameters leniently (missing, null or mistyped counts as absent), runs its guards before the
// first step, and sends its steps through perform_steps, which ties them to the control epoch.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/async/flag.hpp"
#include "core/base/async/task.hpp"
#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/screen/desktop_backend.hpp"
#include "core/screen/run_action.hpp"
#include "core/screen/screen_space.hpp"
#include "core/screen/targets.hpp"

namespace marn {

class BlockingPool;
class ScreenControl;
struct ScreenState;

// The actions as the service's RunAction, with their blocking work on `pool`.
RunAction computer_use_actions(BlockingPool& pool);

// Runs one action; see RunAction.
Task<Result<ActionOutcome>> run_action(std::shared_ptr<ScreenControl> screen, std::string by, std::string action,
                                       JsonValue request, std::uint64_t epoch, StopSignal stop, BlockingPool& pool);

// Runs `steps` through the backend on `pool`, unless the control epoch has moved from `epoch` or
// `stop` is set, checked before and after. An input failure after the epoch moved is reported as
// the interrupted text: a takeover stops input partway.
Task<Result<void>> perform_steps(std::shared_ptr<ScreenControl> screen, std::vector<InputStep> steps,
                                 std::uint64_t epoch, StopSignal stop, BlockingPool& pool);

// " at 64,40" (no decimals), or " at the pointer" without a point.
std::string point_suffix(std::optional<PixelPoint> point);
// " with {text}", or nothing without a text.
std::string with_suffix(std::optional<std::string_view> text);
// Removes every Left from the held buttons.
void release_left_button(ScreenState& state);

// The requester's last screenshot space, else the default space of the primary (or first)
// display at the size of a default screenshot.
Result<ScreenSpace> mapping_space(const ScreenControl& screen, std::string_view by);

// How lenient parameters read: integers only when written as integers.
std::optional<std::int64_t> integer_param(const JsonValue& request, std::string_view key);
// A duration in seconds from any number, default `fallback`, clamped to 0..limit.
double duration_param(const JsonValue& request, double limit, double fallback = 1.0);
// The key action's count: 1..100; 0, negative, fractional and absent give 1.
std::uint32_t repeat_param(const JsonValue& request);
// The scroll lines: 1..50; negative integers 1; absent or fractional 3.
std::int32_t scroll_amount_param(const JsonValue& request);

}  // namespace marn
