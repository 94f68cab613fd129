#include "shell/screen_pill.hpp"

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "shell/commands.hpp"

namespace marn {
namespace {

// Shorter than the activity log's wording: the bar has one line for it.
std::string bar_name(std::string_view by) {
  constexpr std::string_view kSession = "session:";
  if (by == "yeb") return "Yeb";
  if (by.substr(0, kSession.size()) == kSession) return fmt::format("Session {}", by.substr(kSession.size()));
  return std::string(by);
}

}  // namespace

nlohmann::json screen_pill(const SessionView& view) {
  const std::string hint(stop_hint());
  if (!view.session) return nlohmann::json::array({"idle", "", "", hint});
  const std::string name = bar_name(view.session->by);
  if (!view.person_has_control)
    return nlohmann::json::array(
        {"active", fmt::format("{} is using your screen", name), "Using your mouse or keyboard takes control back.", hint});
  const std::string t =
      view.waiting ? fmt::format("{} is waiting for you.", name) : fmt::format("{} waits until you hand back.", name);
  if (view.hand_over_note)
    return nlohmann::json::array({"paused", fmt::format("{}: {}", name, *view.hand_over_note),
                                  fmt::format("You have control. {} Press Hand back when you're done.", t), hint});
  if (view.auto_hand_back_secs)
    return nlohmann::json::array(
        {"paused", "You have control.",
         fmt::format("{} Hands back by itself after {} s without your input.", t, *view.auto_hand_back_secs), hint});
  return nlohmann::json::array({"paused", "You have control.", t, hint});
}

nlohmann::ordered_json screen_payload(const SessionView& view) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (view.session) {
    nlohmann::ordered_json session = nlohmann::ordered_json::object();
    session["by"] = view.session->by;
    session["startedMs"] = view.session->started_ms;
    session["lastMs"] = view.session->last_ms;
    out["session"] = std::move(session);
  } else {
    out["session"] = nullptr;
  }
  out["pausedByPerson"] = view.person_has_control;
  if (view.hand_over_note) out["handedOver"] = *view.hand_over_note;
  out["waiting"] = view.waiting;
  if (view.auto_hand_back_secs) out["autoHandBackSecs"] = *view.auto_hand_back_secs;
  return out;
}

SessionView current_session_view(const AppState& state) {
  if (!state.core || !state.core->services->screen) return {};
  return session_view(*state.core->services->screen);
}

Result<Json> command_screen_pill(App&, const AppState& state) { return Json(screen_pill(current_session_view(state))); }

}  // namespace marn
