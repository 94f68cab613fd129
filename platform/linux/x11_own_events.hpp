#pragma once

// What the input thread posted lately, so the person-input watch can tell the app's own
// synthetic events from the person's: an event from an XTEST device is the app's only when it
// matches one posted within the last 200 ms.

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>

namespace marn::x11 {

enum class OwnKind : std::uint8_t { key, button, motion };

// Shared by the input thread (writer) and the watch thread (reader).
class OwnEventLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kMatchWindow = std::chrono::milliseconds(200);

  // Called just before the event is posted, so the watch never sees it unrecorded.
  void record(OwnKind kind, std::uint32_t detail, Clock::time_point at = Clock::now());
  // Whether an event of this kind and detail (key code, button; 0 for motion) was posted within
  // the window; the matching record is used up, so one post hides one event.
  bool match(OwnKind kind, std::uint32_t detail, Clock::time_point at = Clock::now());

 private:
  struct Entry {
    OwnKind kind;
    std::uint32_t detail;
    Clock::time_point at;
  };
  void prune(Clock::time_point now);

  std::mutex mutex_;
  std::deque<Entry> entries_;
};

}  // namespace marn::x11
