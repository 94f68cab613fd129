#include "core/screen/screen_service.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <string_view>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/async/async.hpp"
#include "core/base/clock.hpp"
#include "core/base/durations.hpp"
#include "core/base/text.hpp"
#include "core/base/utf8.hpp"
#include "core/commands/ask_person.hpp"
#include "core/commands/service_stream.hpp"
#include "core/screen/screen_control.hpp"
#include "core/screen/sessions.hpp"
#include "core/screen/take_screenshot.hpp"
#include "core/model/activity_task.hpp"
#include "core/commands/commands_host.hpp"
#include "core/screen/screen_host.hpp"

namespace marn {

namespace {

using json = nlohmann::json;

constexpr std::string_view kStopped = "stopped on the computer";
constexpr double kMaxWaitSecs = 1800;
constexpr double kDefaultHandOverSecs = 300;
constexpr std::size_t kNoteChars = 300;

// The actions after which "screenshotAfter" applies.
constexpr std::array<std::string_view, 13> kInputActions = {
    "mouse_move",     "left_click",      "right_click",   "middle_click", "double_click",
    "triple_click",   "left_click_drag", "left_mouse_down", "left_mouse_up", "scroll",
    "type",           "key",             "hold_key",
};

bool is_input_action(std::string_view action) {
  return std::find(kInputActions.begin(), kInputActions.end(), action) != kInputActions.end();
}

bool is_true(const JsonValue& request, std::string_view key) {
  const JsonValue* v = request.find(key);
  return v != nullptr && v->is_bool() && v->as_bool();
}

// A number of seconds from the request, clamped; `absent` for anything that isn't a number.
std::chrono::nanoseconds seconds_of(const JsonValue& request, std::string_view key, double lo, double hi,
                                    double absent) {
  const JsonValue* v = request.find(key);
  double secs = absent;
  if (v != nullptr && v->is_number()) secs = std::clamp(v->as_double(), lo, hi);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(secs * 1e9)));
}

std::int64_t whole_secs(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// The text without white space at either end.
std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Utf8Step step = utf8_step(text, begin);
    if (!is_white_space(step.ch)) break;
    begin += step.len;
  }
  // From the end: find the last character that isn't white space by walking forward.
  std::size_t end = begin;
  for (std::size_t at = begin; at < text.size();) {
    const Utf8Step step = utf8_step(text, at);
    at += step.len;
    if (!is_white_space(step.ch)) end = at;
  }
  return text.substr(begin, end - begin);
}

json space_json(const ScreenSpace& space) {
  json out = {
      {"area", {{"x", space.area.x}, {"y", space.area.y}, {"w", space.area.width}, {"h", space.area.height}}},
      {"display", space.display},
      {"width", space.width},
      {"height", space.height},
  };
  if (space.kind == ScreenTargetKind::window) out["window"] = space.window;
  return out;
}

json image_json(const ScreenshotImage& image) {
  return {{"bytes", image.bytes.size()},
          {"height", image.height},
          {"mediaType", image.media_type()},
          {"saved", image.saved ? json(*image.saved) : json(nullptr)},
          {"width", image.width}};
}

// One request's exchange, from the first message on.
class ScreenRequest {
 public:
  ScreenRequest(const StreamTask& task, ServiceStream& stream, BlockingPool& pool, RunAction& run_action)
      : services_(*task.services), oversight_(commands_host(task).oversight), screen_(screen_host(task).screen),
        stream_(stream), pool_(pool),
        run_action_(run_action), stop_(task.stop) {}

  Task<void> serve(JsonValue request);

 private:
  Task<void> refuse_with(std::string_view text);
  Task<void> record(ActivityEvent event) { co_await record_activity_on(pool_, services_.activity, std::move(event)); }
  Task<bool> send_waiting_for_control(std::string message);
  // Step 9: the session as this request finds it. False when the request was refused.
  Task<bool> enter_session(bool hand_over, std::chrono::nanoseconds wait);
  Task<Result<ActionOutcome>> hand_over(const JsonValue& request);
  Task<void> answer(ActionOutcome outcome, const JsonValue& request, SteadyClock::time_point start,
                    std::uint64_t epoch);

  ZozaHost& services_;
  Oversight& oversight_;
  std::shared_ptr<ScreenControl> screen_;
  ServiceStream& stream_;
  BlockingPool& pool_;
  RunAction& run_action_;
  StopSignal stop_;
  std::string by_;
  std::string action_;
};

Task<void> ScreenRequest::refuse_with(std::string_view text) {
  activity::Screen refused{"refused", by_, fmt::format("{}: {}", action_, text), std::nullopt};
  co_await record(std::move(refused));
  co_await refuse(stream_, text);
}

Task<bool> ScreenRequest::send_waiting_for_control(std::string message) {
  json waiting = {{"for", "control"}, {"message", std::move(message)}, {"t", "waiting"}};
  co_return co_await stream_.send_json(waiting);
}

Task<bool> ScreenRequest::enter_session(bool hand_over, std::chrono::nanoseconds wait) {
  const ScreenCheck check = check_session_owner(*screen_, by_);
  switch (check.kind) {
    case ScreenCheck::Kind::refused:
      co_await refuse_with(check.refusal);
      co_return false;
    case ScreenCheck::Kind::agent:
      co_return true;
    case ScreenCheck::Kind::person:
      if (hand_over) co_return true;  // the agent may hand over again while the person holds control
      if (wait > std::chrono::nanoseconds::zero()) {
        (void)co_await send_waiting_for_control(fmt::format(
            "the person at the computer has control; waiting up to {} s for them to hand it back", whole_secs(wait)));
        auto back = co_await wait_for_hand_back(screen_, by_, wait, stop_, pool_);
        if (!back) {
          co_await refuse_with(back.error().text);
          co_return false;
        }
        co_return true;
      }
      co_await refuse_with(took_over_refusal());
      co_return false;
    case ScreenCheck::Kind::none:
      break;
  }

  if (!services_.settings_snapshot().screen_ask) {
    co_await start_screen_session(screen_, by_, false, pool_);
    co_return true;
  }
  if (!oversight_.can_ask()) {
    co_await refuse_with("each session needs the person's OK, and nobody can be asked on the computer");
    co_return false;
  }
  (void)co_await send_waiting(stream_, "waiting for the person at the computer to allow screen control");
  PendingApproval question;
  question.kind = "screen";
  question.title = fmt::format("{} wants to use your screen", requester_name(by_));
  question.detail =
      "It will see your screen and use your mouse and keyboard until you stop it, or it's idle for 2 minutes. A "
      "coloured border shows while it works. Using your mouse or keyboard takes control back: Yeb waits until you "
      "hand it back.";
  question.by = by_;
  question.note = std::string(stop_hint());
  const bool allowed =
      co_await ask_person(oversight_, std::move(question), stop_, services_.durations.approval, services_.clock);
  activity::Approval approval{"use the screen", by_, allowed, std::nullopt};
  co_await record(std::move(approval));
  if (!allowed) {
    co_await refuse_with("not allowed on the computer (the person said no, or didn't answer)");
    co_return false;
  }
  // The person may have paused or switched screen control off while the card was open.
  if (auto refusal = screen_open_check(services_.settings_snapshot(), services_.clock.now_ms())) {
    co_await refuse_with(refusal->message);
    co_return false;
  }
  co_await start_screen_session(screen_, by_, true, pool_);
  co_return true;
}

Task<Result<ActionOutcome>> ScreenRequest::hand_over(const JsonValue& request) {
  std::optional<std::string> cleaned;
  if (auto text = text_member(request, "text")) {
    const std::string_view kept = trim(*text);
    if (!kept.empty()) cleaned = truncate_chars(kept, kNoteChars);
  }
  const std::string note = hand_over_text(cleaned, by_);
  const auto limit = seconds_of(request, "duration", 1, kMaxWaitSecs, kDefaultHandOverSecs);
  auto give = [screen = screen_, by = by_, note] { hand_over_control(*screen, by, note); };
  co_await run_blocking(pool_, std::move(give));
  (void)co_await send_waiting_for_control(fmt::format(
      "handed control to the person; waiting up to {} s for them to hand it back", whole_secs(limit)));
  auto back = co_await wait_for_hand_back(screen_, by_, limit, stop_, pool_);
  if (!back) co_return std::move(back).error();
  ActionOutcome outcome;
  outcome.detail = fmt::format("handed control over; back after {} s", *back);
  outcome.text = fmt::format("the person handed control back after {} s", *back);
  outcome.extra = json{{"control", "handedBack"}, {"waited", *back}};
  co_return outcome;
}

Task<void> ScreenRequest::answer(ActionOutcome outcome, const JsonValue& request, SteadyClock::time_point start,
                                 std::uint64_t epoch) {
  if (!outcome.image && is_input_action(action_) && is_true(request, "screenshotAfter")) {
    auto paused = co_await pause_unless_taken_over(services_.durations.screenshot_after_pause, screen_, epoch);
    if (!paused) {
      outcome.text = fmt::format("done, but no screenshot after: {}", paused.error().text);
    } else {
      const auto last = last_space(*screen_, by_);
      const ScreenshotOptions options = last ? last->options : ScreenshotOptions{};
      auto shot = co_await take_screenshot(options, *screen_, by_, pool_);
      if (shot) {
        outcome.image = std::move(*shot);
      } else {
        outcome.text = fmt::format("done, but no screenshot after: {}", shot.error().text);
      }
    }
  }

  activity::Screen done{action_, by_, outcome.detail,
                        outcome.image ? outcome.image->saved : std::optional<std::string>()};
  co_await record(std::move(done));

  json space = nullptr;
  if (outcome.image) {
    space = space_json(outcome.image->space);
  } else if (auto last = last_space(*screen_, by_)) {
    space = space_json(*last);
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
  json result = {{"t", "result"},
                 {"ok", true},
                 {"action", action_},
                 {"text", outcome.text ? json(*outcome.text) : json(nullptr)},
                 {"space", std::move(space)},
                 {"ms", static_cast<std::uint64_t>(ms)}};
  if (outcome.extra && outcome.extra->is_object()) {
    for (const auto& [key, value] : outcome.extra->items()) result[key] = value;
  }
  if (outcome.image) result["image"] = image_json(*outcome.image);
  (void)co_await stream_.send_json(result);
  if (outcome.image) (void)co_await stream_.send_message(MessageKind::binary, outcome.image->bytes);
  co_await stream_.finish_stream();
}

Task<void> ScreenRequest::serve(JsonValue request) {
  by_ = read_by(request);
  action_ = text_member(request, "action").value_or("");

  if (action_ == "release") {
    const SessionView view = session_view(*screen_);
    const bool mine = view.session && view.session->by == by_;
    if (mine) co_await end_screen_session_on(pool_, screen_, "Yeb finished");
    json released = {{"action", "release"}, {"ok", true}, {"t", "result"}, {"text", mine ? "released" : "no session"}};
    (void)co_await stream_.send_json(released);
    co_await stream_.finish_stream();
    co_return;
  }

  const Settings settings = services_.settings_snapshot();
  if (auto refusal = screen_open_check(settings, services_.clock.now_ms())) {
    co_await refuse_with(refusal->message);
    co_return;
  }
  auto look = [screen = screen_, ask = settings.screen_ask] { return screen_view(*screen, ask); };
  const ScreenView view = co_await run_blocking(pool_, std::move(look));
  if (!view.available) {
    co_await refuse_with(unavailable_reason(view.reason));
    co_return;
  }

  auto locked = co_await screen_->action_lock().take(1, stop_);
  if (!locked) {
    co_await stream_.finish_stream(std::string(kStopped));
    co_return;
  }
  // Held to the end of the request, its last frame included; given back however the task ends.
  struct LockGuard {
    Credit lock;
    ~LockGuard() { lock.add(1); }
  } guard{screen_->action_lock()};

  const auto wait = seconds_of(request, "waitControl", 0, kMaxWaitSecs, 0);
  const bool hand_over_flag = action_ == "wait" && is_true(request, "handOver");
  if (!co_await enter_session(hand_over_flag, wait)) co_return;

  const std::uint64_t epoch = control_epoch(*screen_);
  const auto start = SteadyClock::now();
  Result<ActionOutcome> outcome = Error("");
  if (hand_over_flag) {
    outcome = co_await hand_over(request);
  } else {
    // A stopped action is awaited, not abandoned: it returns at its next wait, so the next
    // request never runs beside it.
    auto running = run_action_(screen_, by_, action_, request, epoch, stop_);
    outcome = co_await std::move(running);
    if (stop_.stopped()) outcome = Error(std::string(kStopped));
  }

  const std::uint64_t now = screen_->clock().now_ms();
  screen_->with_state([&](ScreenState& s) {
    if (s.session) s.session->last_ms = now;
  });

  if (!outcome) {
    const std::string e = outcome.error().text;
    const bool took_over = screen_->with_state(
        [&](const ScreenState& s) { return s.person_has_control && s.session && s.session->by == by_; });
    if (!hand_over_flag && wait > std::chrono::nanoseconds::zero() && took_over) {
      (void)co_await send_waiting_for_control(fmt::format(
          "the person at the computer has control; waiting up to {} s for them to hand it back", whole_secs(wait)));
      auto back = co_await wait_for_hand_back(screen_, by_, wait, stop_, pool_);
      if (!back) {
        co_await refuse_with(fmt::format("{}; {}", e, back.error().text));
        co_return;
      }
      activity::Screen interrupted{"interrupted", by_, fmt::format("{}: {}", action_, e), std::nullopt};
      co_await record(std::move(interrupted));
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
      json result = {{"action", action_},
                     {"interrupted", true},
                     {"ms", static_cast<std::uint64_t>(ms)},
                     {"ok", false},
                     {"t", "result"},
                     {"text", fmt::format("interrupted: {}. They handed control back after {} s. Take a screenshot "
                                          "and check what changed before doing what's left",
                                          e, *back)},
                     {"waited", *back}};
      (void)co_await stream_.send_json(result);
      co_await stream_.finish_stream();
      co_return;
    }
    co_await refuse_with(e);
    co_return;
  }
  co_await answer(std::move(*outcome), request, start, epoch);
}

}  // namespace

std::string unknown_action_text(std::string_view action) {
  return fmt::format("unknown action {}; use a computer-use action (screenshot, zoom, left_click, type, key, scroll, ...)",
                     action);
}

RunAction no_actions() {
  return [](std::shared_ptr<ScreenControl>, std::string, std::string action, JsonValue, std::uint64_t,
            StopSignal) -> Task<Result<ActionOutcome>> { co_return Error(unknown_action_text(action)); };
}

Task<void> serve_screen(StreamTask task, BlockingPool& pool, RunAction run_action) {
  co_await send_open_ok(task);
  ServiceStream stream(task, co_await boost::asio::this_coro::executor);
  auto accept = [](const JsonValue& v) { return is_request_of(v, "screen"); };
  // Without a host the stream is refused after its first request, within the product's limit.
  const auto first_limit = task.services ? task.services->durations.first_request : Durations{}.first_request;
  auto request = co_await take_first_request(stream, first_limit, accept, "expected a screen request");
  if (!request) co_return;
  if (!task.services || !screen_host(task).screen) {
    co_await refuse(stream, unavailable_reason(std::nullopt));
    co_return;
  }
  if (!run_action) run_action = no_actions();
  ScreenRequest exchange(task, stream, pool, run_action);
  co_await exchange.serve(std::move(*request));
}

}  // namespace marn
