#pragma once

// The streams the box opened over one connection: which OPENs are accepted, how the box's frames
// reach each stream, and the flow-control limit that protects this computer.
//
// Owned by the connection's task and touched by nothing else, so it needs no lock. Each entry
// shares with its stream's task only the credit, the in-flight counter, the incoming queue and
// the stop signal, all of which are safe from any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/async/blocking.hpp"
#include "core/base/async/task.hpp"
#include "core/tunnel/zoza_host.hpp"
#include "core/tunnel/frame.hpp"
#include "core/model/open_fail.hpp"
#include "core/tunnel/stream_task.hpp"

namespace marn {

// The table's end of one stream.
struct StreamEntry {
  Queue<StreamInput> incoming;
  Credit window;
  InFlight in_flight;
  StopSignal stop;
  StreamKind kind = StreamKind::proxy;
};

// A stream whose send credit would pass this is reset: no peer has a reason to grant that much.
constexpr std::uint64_t kMaxSendCredit = std::uint64_t{1} << 62;

// The gates of an OPEN, first refusal first; none when the stream may open.
std::optional<OpenRefusal> check_web_open(const Settings& settings, std::string_view host, std::uint16_t port,
                                          std::uint64_t now_ms);
std::optional<OpenRefusal> check_browser_open(const Settings& settings, std::uint64_t now_ms);
std::optional<OpenRefusal> check_commands_open(const Settings& settings, std::uint64_t now_ms);
// Every gate by the OPEN's kind; screen control's own gate is asked through the host.
std::optional<OpenRefusal> check_open(StreamKind kind, const OpenTarget& target, const Settings& settings,
                                      std::uint64_t now_ms, const ZozaHost& host);

// pausedUntil is set and later than `now_ms`.
bool is_paused(const Settings& settings, std::uint64_t now_ms);

// Runs `serve` on the stream and then sends its id on `ended`, however the service's task leaves
// (it returns, throws, or is destroyed unfinished): the one report of a stream's end, so the
// stream never stays in the table. An escaped exception goes on to the spawn's handler.
Task<void> serve_guarded(ServeStream serve, StreamTask task, Queue<std::uint32_t> ended);

class StreamTable {
 public:
  // What the table needs of its connection.
  struct Context {
    std::shared_ptr<ZozaHost> services;
    ZozaTx zoza_tx;
    Queue<std::uint32_t> ended_tx;
    ServeStream serve_stream;
    Executor executor;
    BlockingPool& blocking;  // borrowed; outlives the connection
  };

  explicit StreamTable(Context context);
  // Stops every stream still in the table.
  ~StreamTable();
  StreamTable(const StreamTable&) = delete;
  StreamTable& operator=(const StreamTable&) = delete;

  // One frame from the box. Never fails: faults within a stream reset that stream.
  Task<void> on_frame(Frame frame);
  // A stream's task reported its end.
  void on_ended(std::uint32_t id);

  // The streams a settings value stops: all of them while paused, else those whose tier is off.
  std::vector<std::uint32_t> streams_to_stop(const Settings& settings, std::uint64_t now_ms) const;
  // Takes each out of the table, stops it and sends RESET "stopped on the computer" for it.
  Task<void> stop_streams(const std::vector<std::uint32_t>& ids);

  // Takes every stream out and stops it (the connection's end).
  void clear();

  // Replaces the counts of the zoza status when they differ from the published ones.
  void publish_counts() const;

  struct Counts {
    std::uint64_t active = 0;
    std::uint64_t browser = 0;
    std::uint64_t commands = 0;  // exec and files
  };
  Counts counts() const;

  std::size_t size() const { return entries_.size(); }
  bool contains(std::uint32_t id) const { return entries_.contains(id); }

 private:
  Task<void> on_open(frame::Open open);
  Task<void> on_data(frame::Data data);
  Task<void> reset(std::uint32_t id, std::string_view reason);
  // Takes the entry out, sets its stop and closes its credit and queue. False when absent. The
  // stream's task still reports its end, which must then not touch a newer stream of that id.
  bool remove(std::uint32_t id);
  // The same for a stream whose task has reported its end: nothing reports it again.
  bool take_out(std::uint32_t id);

  Context context_;
  std::unordered_map<std::uint32_t, StreamEntry> entries_;
  // Streams taken out by the table whose tasks have not reported their end yet, by id.
  std::unordered_map<std::uint32_t, std::uint32_t> ending_;
};

// Counts the streams of `table` into the zoza status of `services`; wakes the watchers only when
// one of the five counts changed.
void publish_stream_counts(const ZozaHost& services, const StreamTable& table);

}  // namespace marn
