#include "core/tunnel/connection.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "core/base/async/next.hpp"
#include "core/base/async/queue.hpp"
#include "core/base/async/sleep.hpp"
#include "core/base/async/spawn.hpp"
#include "core/base/clock.hpp"
#include "core/base/durations.hpp"
#include "core/tunnel/control.hpp"
#include "core/tunnel/stream_table.hpp"
#include "core/tunnel/ws_client.hpp"
#include "core/tunnel/zoza_status.hpp"
#include "core/base/async/blocking.hpp"
#include "core/model/activity_log.hpp"

namespace marn {

namespace {

constexpr std::string_view kNoAnswer = "no answer from the box (asleep or offline?)";
constexpr std::string_view kBoxClosed = "the box closed the connection";
// Events waiting for the connection's loop; the reader waits when it is full.
constexpr std::size_t kInboxEvents = 64;
// The longest the loop waits for the screen view of a status, past which the status goes
// without: a second, and well within the silence limit.
SteadyClock::duration screen_view_limit(const Durations& d) {
  return std::min<SteadyClock::duration>(std::chrono::seconds(1), d.silence_limit / 8);
}
// The longest the connection's end waits for its activity lines to be written.
constexpr std::chrono::milliseconds kActivitySettleLimit{2000};

// When the last message or control frame arrived, stamped where it is read: a tick that waited
// behind a backlog in the inbox must not count the backlog as silence.
using LastArrival = std::shared_ptr<std::atomic<SteadyClock::rep>>;

void stamp_arrival(const LastArrival& last) { last->store(SteadyClock::now().time_since_epoch().count()); }

SteadyClock::time_point arrival_of(const LastArrival& last) {
  return SteadyClock::time_point(SteadyClock::duration(last->load()));
}

// One thing the connection's loop serves.
struct LoopEvent {
  enum class Kind { message, control, ended, screen, settings, tick, command };
  Kind kind = Kind::message;
  WsIncoming message;  // kind message
  std::uint32_t id = 0;  // kind ended
  ZozaCommand command = ZozaCommand::run;  // kind command
};

LoopEvent event_of(LoopEvent::Kind kind) {
  LoopEvent e;
  e.kind = kind;
  return e;
}

using Inbox = Queue<LoopEvent>;

// Each source of the loop is forwarded into the one inbox by a small task that ends on `stop`.

Task<void> reader_task(std::shared_ptr<WsSocket> socket, Inbox inbox, LastArrival last, StopSignal stop) {
  for (;;) {
    LoopEvent e;
    e.message = co_await ws_read(*socket);
    stamp_arrival(last);
    const bool last = e.message.kind != WsIncoming::Kind::text && e.message.kind != WsIncoming::Kind::binary;
    auto sent = co_await inbox.send(std::move(e), stop);
    if (!sent || last) co_return;
  }
}

Task<void> forward_ended(Queue<std::uint32_t> ended, Inbox inbox, StopSignal stop) {
  for (;;) {
    auto id = co_await next_of(ended, stop);
    if (!id) co_return;
    LoopEvent e = event_of(LoopEvent::Kind::ended);
    e.id = *id;
    auto done = co_await inbox.send(std::move(e), stop);
    if (!done) co_return;
  }
}

Task<void> forward_screen(BumpReceiver changes, Inbox inbox, StopSignal stop) {
  for (;;) {
    auto got = co_await next_of(changes, stop);
    if (!got) co_return;
    auto done = co_await inbox.send(event_of(LoopEvent::Kind::screen), stop);
    if (!done) co_return;
  }
}

Task<void> forward_settings(Notify changed, Inbox inbox, StopSignal stop) {
  for (;;) {
    auto got = co_await next_of(changed, stop);
    if (!got) co_return;
    auto done = co_await inbox.send(event_of(LoopEvent::Kind::settings), stop);
    if (!done) co_return;
  }
}

Task<void> ticker_task(Inbox inbox, std::chrono::milliseconds interval, StopSignal stop) {
  for (;;) {
    const bool slept = co_await sleep_for(interval, stop);
    if (!slept) co_return;
    auto done = co_await inbox.send(event_of(LoopEvent::Kind::tick), stop);
    if (!done) co_return;
  }
}

// A change of the command also stops a connect that is still running.
Task<void> forward_command(WatchReceiver<ZozaCommand> command, Inbox inbox, StopSignal connect_stop,
                           StopSignal stop) {
  for (;;) {
    auto got = co_await next_of(command, stop);
    if (!got) co_return;
    connect_stop.request_stop();
    LoopEvent e = event_of(LoopEvent::Kind::command);
    e.command = *got;
    auto done = co_await inbox.send(std::move(e), stop);
    if (!done) co_return;
  }
}

// Messages the writer takes off the queue at once, so that credit can pass data queued before it.
constexpr std::size_t kWriterBatch = 32;

bool is_frame_of(const ZozaMessage& m, frame::Type type) {
  return m.kind == ZozaMessage::Kind::binary && !m.bytes.empty() && m.bytes[0] == static_cast<std::uint8_t>(type);
}

// Moves what is queued now into `ready`, up to the batch. A WINDOW goes ahead of the DATA frames
// before it (never ahead of any other message), so the box's sending never waits behind ours;
// the order of everything else stays as it was queued.
void take_queued(const ZozaTx& queue, std::deque<ZozaMessage>& ready) {
  while (ready.size() < kWriterBatch) {
    auto next = queue.try_recv();
    if (!next) return;
    if (is_frame_of(*next, frame::Type::window)) {
      auto at = ready.end();
      while (at != ready.begin() && is_frame_of(*std::prev(at), frame::Type::data)) --at;
      ready.insert(at, std::move(*next));
    } else {
      ready.push_back(std::move(*next));
    }
  }
}

// The only writer of the socket. Ends when the queue is closed and drained, when a send fails, or
// right after a close message; then closes the queue, so senders waiting for room go on.
Task<void> ws_writer_task(std::shared_ptr<WsSocket> socket, ZozaTx queue, std::chrono::milliseconds stall) {
  std::deque<ZozaMessage> ready;
  for (;;) {
    if (ready.empty()) {
      auto message = co_await next_of(queue);
      if (!message) break;
      ready.push_back(std::move(*message));
    }
    take_queued(queue, ready);
    ZozaMessage message = std::move(ready.front());
    ready.pop_front();
    // What is in hand leaves together: the last of it sends the lot.
    const bool more = !ready.empty();
    auto written = co_await ws_write(*socket, message, stall, more);
    if (!written || message.kind == ZozaMessage::Kind::close) break;
  }
  queue.close();
}

Task<ScreenView> current_screen_view(const ZozaEnv& env, std::shared_ptr<ZozaHost> host, bool ask) {
  const ZozaHost& services = *host;
  if (!services.has_screen()) co_return ScreenView{};
  // Bounded: a desktop that hangs, or a pool busy with other work, must not hold up the loop.
  auto job = [host, ask] { return host->view_screen(ask); };
  auto got = co_await run_blocking_for(env.blocking, screen_view_limit(services.durations), std::move(job));
  if (!got) co_return ScreenView{};
  co_return std::move(*got);
}

// The connection's activity lines on their way to the log, written in order by one pool job at
// a time.
struct ActivityQueue {
  std::mutex mutex;
  std::deque<ActivityEvent> lines;
  bool draining = false;
};

// Queues an activity line for the log without waiting for the write.
void queue_activity(BlockingPool& pool, const ActivityLog& log, const std::shared_ptr<ActivityQueue>& queue,
                    ActivityEvent event) {
  {
    std::lock_guard lock(queue->mutex);
    queue->lines.push_back(std::move(event));
    if (queue->draining) return;
    queue->draining = true;
  }
  auto drain = [log, queue] {
    for (;;) {
      std::optional<ActivityEvent> line;
      {
        std::lock_guard lock(queue->mutex);
        if (queue->lines.empty()) {
          queue->draining = false;
          return;
        }
        line.emplace(std::move(queue->lines.front()));
        queue->lines.pop_front();
      }
      record_activity(log, std::move(*line));
    }
  };
  pool.post(std::move(drain));
}

// At the connection's end: gives the queued lines up to `limit` to reach the log, so whoever
// hears the outcome finds them there; a pool that stays busy past it doesn't hold up the end.
Task<void> settle_activity(std::shared_ptr<ActivityQueue> queue, std::chrono::milliseconds limit) {
  const Deadline until = deadline(limit);
  for (;;) {
    {
      std::lock_guard lock(queue->mutex);
      if (!queue->draining) co_return;
    }
    if (until.passed()) co_return;
    (void)co_await sleep_for(std::chrono::milliseconds(5));
  }
}

Task<void> end_session(const ZozaEnv& env, std::shared_ptr<ZozaHost> host, std::string reason) {
  const ZozaHost& services = *host;
  if (!services.has_screen()) co_return;
  try {
    auto job = [host, reason = std::move(reason)] { host->end_screen(reason); };
    co_await run_blocking(env.blocking, std::move(job));
  } catch (const BlockingWorkDropped&) {
    // The app is shutting down and ends the session itself.
  }
}

Task<void> send_status(const ZozaTx& tx, const ZozaEnv& env, const std::shared_ptr<ZozaHost>& services) {
  const Settings settings = settings_snapshot(*services);
  ScreenView screen = co_await current_screen_view(env, services, settings.screen_ask);
  Control status = status_message(settings, std::move(screen), services->clock.now_ms());
  ZozaMessage message = ZozaMessage::text(serialize_control(status));
  co_await send_zoza_message(tx, std::move(message));
}

std::string disconnect_reason(const ConnectionOutcome& outcome) {
  switch (outcome.kind) {
    case ConnectionOutcome::Kind::failed: return outcome.error;
    case ConnectionOutcome::Kind::replaced: return "replaced";
    case ConnectionOutcome::Kind::revoked: return "revoked";
    case ConnectionOutcome::Kind::stopped: return "stopped";
  }
  return outcome.error;
}

ConnectionOutcome outcome_of_close(const WsIncoming& in) {
  if (in.close && in.close->code == kCloseRevoked) return ConnectionOutcome::of(ConnectionOutcome::Kind::revoked);
  if (in.close && in.close->code == kCloseReplaced) return ConnectionOutcome::of(ConnectionOutcome::Kind::replaced);
  return ConnectionOutcome::failed(std::string(kBoxClosed) + close_reason_suffix(in.close));
}

// The headers that present this computer to the box; none when the credential or the device
// id holds a character a header can't carry.
std::optional<WsHeaders> presentation_headers(const ZozaConfig& config) {
  const std::string bearer = fmt::format("Bearer {}", config.credential);
  if (!valid_header_value(bearer) || !valid_header_value(config.device_id)) return std::nullopt;
  return WsHeaders{{"authorization", bearer}, {"x-vantrel-marn-device", config.device_id}};
}

using ConnectResult = std::variant<std::shared_ptr<WsSocket>, ConnectionOutcome>;

// Connecting: the open socket, or the outcome that ends the connection before it began.
Task<ConnectResult> connect_to_box(WsTarget target, WsHeaders headers, const ZozaEnv& env, StopSignal stop,
                                   std::chrono::milliseconds limit) {
  const Deadline connect_by = deadline(limit);
  auto connected = co_await ws_connect(env.executor, std::move(target), std::move(headers), stop, connect_by);
  switch (connected.kind) {
    case WsConnectOutcome::Kind::connected:
      co_return std::move(connected.socket);
    case WsConnectOutcome::Kind::stopped:
      co_return ConnectionOutcome::of(ConnectionOutcome::Kind::stopped);
    case WsConnectOutcome::Kind::timed_out:
      co_return ConnectionOutcome::failed("timed out connecting to the box");
    case WsConnectOutcome::Kind::refused:
      if (connected.http_status == 401) co_return ConnectionOutcome::failed("the box hasn't accepted this computer yet");
      break;
    case WsConnectOutcome::Kind::failed:
      break;
  }
  co_return ConnectionOutcome::failed(fmt::format("could not reach the box: {}", connected.error));
}

// What one connection holds once its socket is open, until it ends. Lives in run_connection's
// frame; the steps below borrow it, one at a time, on the runtime thread.
struct Link {
  Link(const ZozaConfig& config, std::shared_ptr<ZozaHost> host, const ZozaEnv& env, std::shared_ptr<WsSocket> ws,
       Inbox events, StopSignal helper_stop)
      : config(config),
        services(std::move(host)),
        env(env),
        socket(std::move(ws)),
        inbox(std::move(events)),
        helpers(std::move(helper_stop)),
        table(StreamTable::Context{services, zoza_tx, ended, env.serve_stream, env.executor, env.blocking}) {}

  const ZozaConfig& config;
  const std::shared_ptr<ZozaHost> services;
  const ZozaEnv& env;
  const std::shared_ptr<WsSocket> socket;
  const Inbox inbox;
  const StopSignal helpers;  // ends every helper task of this connection
  const ZozaTx zoza_tx = ZozaTx::bounded(kOutgoingQueueMessages);
  const Queue<std::uint32_t> ended = Queue<std::uint32_t>::unbounded();
  StreamTable table;
  const LastArrival last_arrival = std::make_shared<std::atomic<SteadyClock::rep>>();
  const std::shared_ptr<ActivityQueue> activity_lines = std::make_shared<ActivityQueue>();
  Flag writer;           // set when the writer ended
  std::string box_name;  // from the box's welcome; empty until it came
};

// Starting: the writer, the hello, and the tasks that feed the loop.
Task<void> start_link(Link& link) {
  const ZozaEnv& env = link.env;
  const Durations& limits = link.services->durations;
  link.writer = spawn(env.executor, ws_writer_task(link.socket, link.zoza_tx, limits.send_stall), "zoza-writer");
  {
    const Settings settings = settings_snapshot(*link.services);
    ScreenView screen = co_await current_screen_view(env, link.services, settings.screen_ask);
    const ZozaConfig& config = link.config;
    Control hello = hello_message(config.device_id, config.device_name, config.os, config.app_version, settings,
                                  std::move(screen), link.services->clock.now_ms());
    ZozaMessage message = ZozaMessage::text(serialize_control(hello));
    co_await send_zoza_message(link.zoza_tx, std::move(message));
  }

  stamp_arrival(link.last_arrival);
  ws_set_control_hook(*link.socket, [inbox = link.inbox, last_arrival = link.last_arrival] {
    stamp_arrival(last_arrival);
    (void)inbox.try_send(event_of(LoopEvent::Kind::control));
  });
  spawn(env.executor, reader_task(link.socket, link.inbox, link.last_arrival, link.helpers), "zoza-reader");
  spawn(env.executor, forward_ended(link.ended, link.inbox, link.helpers), "zoza-ended");
  spawn(env.executor, ticker_task(link.inbox, limits.ping_interval, link.helpers), "zoza-ticker");
  spawn(env.executor, forward_settings(link.services->settings_changed, link.inbox, link.helpers), "zoza-settings");
  if (auto changes = link.services->screen_changes()) {
    spawn(env.executor, forward_screen(std::move(*changes), link.inbox, link.helpers), "zoza-screen");
  }
}

// The box's welcome names it: the connection counts as connected from here.
void on_control_text(Link& link, std::string_view text) {
  auto control = deserialize_control(text);
  if (!control) return;
  const auto* welcome = std::get_if<control::Welcome>(&*control);
  if (welcome == nullptr) return;
  link.box_name = welcome->box_name;
  ActivityEvent connected_event = activity::Connected{link.box_name};
  queue_activity(link.env.blocking, link.services->activity, link.activity_lines, std::move(connected_event));
  publish_zoza_status(*link.services, zoza_state::Connected{link.services->clock.now_ms(), link.box_name});
}

// One message from the reader; the outcome when it ends the connection.
Task<std::optional<ConnectionOutcome>> on_message(Link& link, WsIncoming& in) {
  switch (in.kind) {
    case WsIncoming::Kind::text:
      on_control_text(link, std::string_view(reinterpret_cast<const char*>(in.bytes.data()), in.bytes.size()));
      break;
    case WsIncoming::Kind::binary: {
      auto frame = decode_frame(std::move(in.bytes));
      if (frame) co_await link.table.on_frame(std::move(*frame));
      break;
    }
    case WsIncoming::Kind::closed:
      co_return outcome_of_close(in);
    case WsIncoming::Kind::ended:
      co_return ConnectionOutcome::failed(std::string(kBoxClosed));
    case WsIncoming::Kind::failed:
      // A send that made no progress closed the socket: the network is gone.
      co_return ws_stalled(*link.socket) ? ConnectionOutcome::failed(std::string(kNoAnswer))
                                         : ConnectionOutcome::failed(fmt::format("connection error: {}", in.error));
  }
  co_return std::nullopt;
}

// The change's other effects (commands stopped, the screen session ended) were applied by
// whoever made it; the connection tells the box and resets the streams it no longer allows.
Task<void> on_settings_changed(Link& link) {
  co_await send_status(link.zoza_tx, link.env, link.services);
  const auto ids = link.table.streams_to_stop(settings_snapshot(*link.services), link.services->clock.now_ms());
  co_await link.table.stop_streams(ids);
  link.table.publish_counts();
}

// The keep-alive: a ping, unless the box has been silent too long.
Task<std::optional<ConnectionOutcome>> on_tick(Link& link) {
  // Exactly the limit still counts as alive.
  if (SteadyClock::now() - arrival_of(link.last_arrival) > link.services->durations.silence_limit) {
    co_return ConnectionOutcome::failed(std::string(kNoAnswer));
  }
  co_await send_zoza_message(link.zoza_tx, ZozaMessage::ping());
  link.table.publish_counts();
  co_return std::nullopt;
}

Task<std::optional<ConnectionOutcome>> on_command(Link& link, ZozaCommand command) {
  if (command == ZozaCommand::unlink) {
    const std::string unlink = serialize_control(Control{control::Unlink{}});
    co_await send_zoza_message(link.zoza_tx, ZozaMessage::text(unlink));
  }
  if (command == ZozaCommand::stop || command == ZozaCommand::unlink) {
    co_await send_zoza_message(link.zoza_tx, ZozaMessage::close(kCloseNormal, kStoppedReason));
    co_return ConnectionOutcome::of(ConnectionOutcome::Kind::stopped);
  }
  co_return std::nullopt;
}

// Serving: one event of the inbox at a time, until one ends the connection.
Task<ConnectionOutcome> serve_link(Link& link) {
  for (;;) {
    auto next = co_await next_of(link.inbox);
    if (!next) co_return ConnectionOutcome::failed(std::string(kBoxClosed));
    LoopEvent& e = *next;
    std::optional<ConnectionOutcome> outcome;
    switch (e.kind) {
      case LoopEvent::Kind::message:
        outcome = co_await on_message(link, e.message);
        break;
      case LoopEvent::Kind::control:
        break;
      case LoopEvent::Kind::ended:
        link.table.on_ended(e.id);
        break;
      case LoopEvent::Kind::screen:
        co_await send_status(link.zoza_tx, link.env, link.services);
        break;
      case LoopEvent::Kind::settings:
        co_await on_settings_changed(link);
        break;
      case LoopEvent::Kind::tick:
        outcome = co_await on_tick(link);
        break;
      case LoopEvent::Kind::command:
        outcome = co_await on_command(link, e.command);
        break;
    }
    if (outcome) co_return std::move(*outcome);
  }
}

// Ending: the streams and the screen session go, the writer drains, the socket closes, and the
// activity lines are given their time to land.
Task<void> end_link(Link& link, const ConnectionOutcome& outcome) {
  link.table.clear();
  link.table.publish_counts();
  std::string dropped = "the connection to the box dropped";
  co_await end_session(link.env, link.services, std::move(dropped));
  // The writer drains what is queued (a close among it) and ends; later sends are dropped.
  link.zoza_tx.close();
  (void)co_await next_of(link.writer, deadline(link.services->durations.writer_drain));
  link.helpers.request_stop();
  link.inbox.close();
  ws_set_control_hook(*link.socket, nullptr);
  ws_abort(*link.socket);
  if (!link.box_name.empty()) {
    ActivityEvent disconnected = activity::Disconnected{disconnect_reason(outcome)};
    queue_activity(link.env.blocking, link.services->activity, link.activity_lines, std::move(disconnected));
  }
  co_await settle_activity(link.activity_lines, kActivitySettleLimit);
}

}  // namespace

bool valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if (!((c >= 0x20 && c != 0x7f) || c == '\t')) return false;
  }
  return true;
}

Task<ConnectionOutcome> run_connection(ZozaConfig config, std::shared_ptr<ZozaHost> services,
                                       WatchReceiver<ZozaCommand> command, ZozaEnv env) {
  auto target = parse_ws_target(config.endpoint);
  if (!target) co_return ConnectionOutcome::failed(fmt::format("bad endpoint: {}", target.error().full()));
  target->ca_file = config.box_ca_file;
  auto headers = presentation_headers(config);
  if (!headers) co_return ConnectionOutcome::failed("credential has invalid characters");

  StopSignal helpers;
  StopSignal connect_stop;
  Inbox inbox = Inbox::bounded(kInboxEvents);
  spawn(env.executor, forward_command(command, inbox, connect_stop, helpers), "zoza-command");
  auto connected =
      co_await connect_to_box(std::move(*target), std::move(*headers), env, connect_stop, services->durations.connect);
  if (auto* ended = std::get_if<ConnectionOutcome>(&connected)) {
    helpers.request_stop();
    co_return std::move(*ended);
  }

  Link link(config, std::move(services), env, std::get<std::shared_ptr<WsSocket>>(std::move(connected)), inbox, helpers);
  co_await start_link(link);
  ConnectionOutcome outcome = co_await serve_link(link);
  co_await end_link(link, outcome);
  co_return outcome;
}

}  // namespace marn
