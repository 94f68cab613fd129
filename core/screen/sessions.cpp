#include "core/screen/sessions.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/base/async/async.hpp"
#include "core/base/clock.hpp"
#include "core/base/durations.hpp"
#include "core/base/text.hpp"
#include "core/model/activity_task.hpp"

namespace marn {

namespace {

constexpr std::uint64_t kNoteChars = 200;

std::uint64_t ms_of(std::chrono::milliseconds d) { return static_cast<std::uint64_t>(std::max<long long>(d.count(), 0)); }

// Runs blocking work of a session on the pool; a pool that is shutting down runs it here, since
// what it does (release keys, record activity) must not be lost.
template <class F>
Task<void> on_pool(BlockingPool& pool, F fn) {
  try {
    co_await run_blocking(pool, fn);
  } catch (const BlockingWorkDropped&) {
    fn();
  }
}

// auto_hand_back from a task: the pool only when it will hand back.
Task<void> auto_hand_back_from_task(std::shared_ptr<ScreenControl> screen, BlockingPool& pool) {
  if (!auto_hand_back_due(*screen)) co_return;
  auto job = [screen] { auto_hand_back(*screen); };
  co_await on_pool(pool, std::move(job));
}

}  // namespace

std::string interrupted_now(const ScreenControl& screen) {
  return interrupted_text(screen.with_state([](const ScreenState& s) { return s.person_has_control; }));
}

Task<void> start_screen_session(std::shared_ptr<ScreenControl> screen, std::string by, bool asked,
                                BlockingPool& pool) {
  const std::uint64_t now = screen->clock().now_ms();
  const std::uint64_t grace = asked ? ms_of(screen->limits().screen_start_grace) : 0;
  const std::optional<std::uint64_t> generation = screen->with_state([&](ScreenState& s) -> std::optional<std::uint64_t> {
    if (s.session) return std::nullopt;
    ++s.generation;
    s.person_has_control = false;
    s.hand_over_note.reset();
    s.ignore_input_until_ms = asked ? now + grace : 0;
    s.session = ScreenSession{by, now, now};
    return s.generation;
  });
  if (!generation) co_return;

  // The watch's thread starts its tap before the session counts as started; a session's start
  // blocks only the pool, never the runtime thread.
  std::shared_ptr<DesktopBackend> desktop = screen->desktop();
  std::unique_ptr<InputWatch> watch;
  if (desktop) {
    // The report must not keep screen control alive: the watch thread may outlive the core.
    PersonInputReport report = [weak = std::weak_ptr<ScreenControl>(screen)] {
      if (auto s = weak.lock()) on_person_input(*s);
    };
    auto start = [desktop, report = std::move(report)] { return desktop->start_input_watch(report); };
    try {
      watch = co_await run_blocking(pool, std::move(start));
    } catch (const std::exception&) {
      watch.reset();  // a watch that can't start leaves a session that never notices the person
    }
  }
  if (!screen->install_input_watch(watch, *generation)) {
    // The session ended while its watch started: nothing of it is left running.
    if (watch) {
      auto drop = [w = std::shared_ptr<InputWatch>(std::move(watch))]() mutable { w.reset(); };
      co_await on_pool(pool, std::move(drop));
    }
    co_return;
  }
  activity::Screen started{"session_started", by, std::nullopt, std::nullopt};
  co_await record_activity_on(pool, screen->activity(), std::move(started));
  screen->screen_changed().bump();
  const Executor ex = co_await boost::asio::this_coro::executor;
  spawn(ex, idle_watch(screen, *generation, pool), "screen idle watch");
}

Task<void> end_screen_session_on(BlockingPool& pool, std::shared_ptr<ScreenControl> screen, std::string reason) {
  auto end = [screen = std::move(screen), reason = std::move(reason)] { end_screen_session(*screen, reason); };
  co_await on_pool(pool, std::move(end));
}

ScreenCheck check_session_owner(ScreenControl& screen, std::string_view by) {
  const std::uint64_t now = screen.clock().now_ms();
  return screen.with_state([&](ScreenState& s) {
    if (!s.session) return ScreenCheck{};
    if (s.session->by == by) {
      s.session->last_ms = now;
      return ScreenCheck{s.person_has_control ? ScreenCheck::Kind::person : ScreenCheck::Kind::agent, {}};
    }
    return ScreenCheck{ScreenCheck::Kind::refused,
                       fmt::format("{} is using the screen right now; one at a time", requester_name(s.session->by))};
  });
}

void hand_over_control(ScreenControl& screen, std::string_view by, std::string_view note) {
  const std::uint64_t now = screen.clock().now_ms();
  screen.with_state([&](ScreenState& s) {
    s.person_has_control = true;
    s.hand_over_note = std::string(note);
    s.person_since_ms = now;
    s.held_buttons.clear();
    s.held_keys.clear();
  });
  if (auto desktop = screen.desktop()) desktop->interrupt_input();
  screen.control_changed().bump();
  record_activity(screen.activity(),
                  activity::Screen{"handed_over", std::string(by), truncate_chars(note, kNoteChars), std::nullopt});
  screen.screen_changed().bump();
}

Task<Result<std::uint64_t>> wait_for_hand_back(std::shared_ptr<ScreenControl> screen, std::string by,
                                               std::chrono::nanoseconds limit, StopSignal stop, BlockingPool& pool) {
  const auto start = SteadyClock::now();
  const auto until = start + std::chrono::duration_cast<SteadyClock::duration>(limit);
  BumpReceiver changed = screen->screen_changed().subscribe();
  screen->with_state([](ScreenState& s) { ++s.waiters; });
  screen->screen_changed().bump();

  std::optional<Result<std::uint64_t>> result;
  while (!result) {
    enum class Seen { over, person, agent };
    std::string ended;
    const Seen seen = screen->with_state([&](ScreenState& s) {
      if (!s.session || s.session->by != by) {
        ended = s.end_reason.empty() ? std::string("session over") : s.end_reason;
        return Seen::over;
      }
      if (!s.person_has_control) return Seen::agent;
      s.session->last_ms = screen->clock().now_ms();  // a session that waits never counts as idle
      return Seen::person;
    });
    if (seen == Seen::over) {
      result = Error(fmt::format("stopped: screen control ended on the computer while waiting for the person ({})", ended));
      break;
    }
    if (seen == Seen::agent) {
      result = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::now() - start).count());
      break;
    }
    co_await auto_hand_back_from_task(screen, pool);
    const auto now = SteadyClock::now();
    if (now >= until) {
      result = Error(fmt::format(
          "the person at the computer still has control after {} s (they haven't pressed \"Hand back to Yeb\"). "
          "Tell them in chat what you need and try again later; don't retry in a loop",
          std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
      break;
    }
    const auto poll = std::chrono::duration_cast<SteadyClock::duration>(screen->limits().screen_hand_back_poll);
    const Deadline next{std::min(until, now + poll)};
    auto got = co_await first_of(make_limits(stop, next), changed);
    if (got.stopped()) result = Error("stopped on the computer");
    // A change or the time: look again.
  }

  screen->with_state([](ScreenState& s) {
    if (s.waiters > 0) --s.waiters;
  });
  screen->screen_changed().bump();
  co_return std::move(*result);
}

Task<Result<void>> pause_unless_taken_over(std::chrono::nanoseconds duration, std::shared_ptr<ScreenControl> screen,
                                           std::uint64_t epoch, std::optional<StopSignal> stop) {
  BumpReceiver changed = screen->control_changed().subscribe();
  if (changed.current() != epoch) co_return Error(interrupted_now(*screen));
  WaitLimits limits = make_limits(deadline(std::chrono::duration_cast<SteadyClock::duration>(duration)));
  if (stop) limits.stop = *stop;
  auto got = co_await first_of(std::move(limits), changed);
  if (got.timed_out()) co_return Ok{};
  if (got.stopped()) co_return Error("stopped on the computer");
  co_return Error(interrupted_now(*screen));
}

Task<void> idle_watch(std::weak_ptr<ScreenControl> weak, std::uint64_t generation, BlockingPool& pool) {
  for (;;) {
    std::shared_ptr<ScreenControl> screen = weak.lock();
    if (!screen) co_return;
    const auto idle = ms_of(screen->limits().screen_idle);
    struct Look {
      bool current = false;
      std::uint64_t elapsed = 0;
    };
    const std::uint64_t now = screen->clock().now_ms();
    const Look look = screen->with_state([&](const ScreenState& s) {
      if (!s.session || s.generation != generation) return Look{};
      return Look{true, now > s.session->last_ms ? now - s.session->last_ms : 0};
    });
    if (!look.current) co_return;
    if (look.elapsed >= idle) {
      co_await end_screen_session_on(pool, screen, "idle for 2 minutes");
      co_return;
    }
    co_await auto_hand_back_from_task(screen, pool);
    const bool person = screen->with_state([](const ScreenState& s) { return s.person_has_control; });
    std::uint64_t sleep = idle - look.elapsed;
    if (person) sleep = std::min(sleep, ms_of(screen->limits().screen_idle_poll_cap));
    sleep = std::max(sleep, ms_of(screen->limits().screen_idle_poll_floor));
    // The end of the session moves the control epoch, so the watch ends then rather than at
    // its next look; the receiver holds the counter, not the screen control.
    BumpReceiver ended = screen->control_changed().subscribe();
    screen.reset();
    auto got = co_await first_of(make_limits(deadline(std::chrono::milliseconds(sleep))), ended);
    (void)got;
  }
}

bool auto_hand_back_due(const ScreenControl& screen) {
  const std::uint64_t limit = screen.auto_hand_back_ms();
  if (limit == 0) return false;
  const std::uint64_t now = screen.clock().now_ms();
  return screen.with_state([&](const ScreenState& s) {
    // A hand-over the agent asked for is never ended by the timer.
    if (!s.person_has_control || s.hand_over_note || !s.session) return false;
    const std::uint64_t elapsed = now > s.person_since_ms ? now - s.person_since_ms : 0;
    return elapsed >= limit;
  });
}

void auto_hand_back(ScreenControl& screen) {
  if (!auto_hand_back_due(screen)) return;
  hand_back_control(screen, fmt::format("handed back by itself after {} s without your input",
                                        screen.auto_hand_back_ms() / 1000));
}

bool hand_back_control(ScreenControl& screen, std::string_view reason) {
  const std::uint64_t now = screen.clock().now_ms();
  const std::uint64_t grace = ms_of(screen.limits().screen_hand_back_grace);
  const std::optional<std::string> by = screen.with_state([&](ScreenState& s) -> std::optional<std::string> {
    if (!s.person_has_control) return std::nullopt;
    s.person_has_control = false;
    s.hand_over_note.reset();
    s.ignore_input_until_ms = now + grace;
    if (s.session) {
      s.session->last_ms = now;
      return s.session->by;
    }
    return std::string("box");
  });
  if (!by) return false;
  record_activity(screen.activity(), activity::Screen{"resumed", *by, std::string(reason), std::nullopt});
  screen.screen_changed().bump();
  return true;
}

std::string interrupted_text(bool person_has_control) {
  return person_has_control ? "the person took over partway" : "stopped: screen control ended on the computer";
}

std::string hand_over_text(const std::optional<std::string>& note, std::string_view by) {
  if (note) return *note;
  return fmt::format("{} handed you control.", requester_name(by));
}

std::string_view took_over_refusal() {
  return "the person at the computer took over the mouse or keyboard and has control; screen control waits until "
         "they press \"Hand back to Yeb\". Wait for it (waitControl, yeb-marn waits by default) or try later; don't "
         "retry in a loop";
}

}  // namespace marn
