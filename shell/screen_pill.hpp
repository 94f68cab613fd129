#pragma once

// What the stop bar and every page learn about the screen session: the bar's four texts and
// the "screen" event's payload.

#include <nlohmann/json.hpp>

#include "core/screen/screen_control.hpp"
#include "shell/app.hpp"

namespace marn {

// The bar's texts [kind, text, sub, hint], kind "idle", "active" or "paused". The bar names the
// requester "Yeb" for yeb, "Session {x}" for session:{x}, else by the id unchanged.
nlohmann::json screen_pill(const SessionView& view);

// {"session", "pausedByPerson", "handedOver", "waiting", "autoHandBackSecs"} in this order;
// "handedOver" and "autoHandBackSecs" only when there is a note and a hand-back time.
nlohmann::ordered_json screen_payload(const SessionView& view);

// The session as screen control sees it now; no session when the core has no screen control.
SessionView current_session_view(const AppState& state);

}  // namespace marn
