#pragma once

// The presence label: while the box has a browser stream open, every page of Yeb's browser shows
// "● Yeb is using this browser" in its bottom-right corner.
//
// `presence_pill_task` keeps a DevTools connection of its own to the browser (apart from the
// streams'), discovers the targets, attaches to every page with a flat session and installs the
// label's script there, for the document shown and every later one. On its stop it removes the
// label from the pages it labelled, waits a moment for the removals to be carried out, and
// closes. No failure of it reaches anyone: a missing browser, a failed connection or a failed
// send ends it quietly.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/async/flag.hpp"
#include "core/base/async/task.hpp"
#include "core/base/durations.hpp"

namespace marn {

class BlockingPool;

inline constexpr char kPillElementId[] = "vantrel-marn-yeb-is-here";

// Draws the label in a top-level document (never in a frame), at once when the document has a
// root element and again at DOMContentLoaded, unless one is there already.
const std::string& pill_script();
// Removes the label when there is one.
const std::string& pill_removal_script();

// One DevTools command, compact, members in the order id, method, params, sessionId; `next_id`
// is raised first, so a task's first command has id 2. `params_json` is a JSON object's text.
std::string cdp_request(std::uint64_t& next_id, std::string_view method, std::string_view params_json,
                        std::optional<std::string_view> session_id = std::nullopt);

// Drops every entry equal to `session_id`; the others keep their order.
void forget_session(std::vector<std::string>& sessions, std::string_view session_id);

// The label's task for the browser of `profile_dir`, until `stop`, within the manager's `limits`
// (all borrowed until it ends). Run by the manager in a task of its own; no one waits for it.
Task<void> presence_pill_task(const std::filesystem::path& profile_dir, BlockingPool& blocking, const StopSignal& stop,
                              const Durations& limits);

}  // namespace marn
