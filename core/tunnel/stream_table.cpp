#include "core/tunnel/stream_table.hpp"

#include <algorithm>
#include <array>
#include <exception>

#include <fmt/format.h>

#include "core/base/async/spawn.hpp"
#include "core/base/clock.hpp"
#include "core/tunnel/host_policy.hpp"
#include "core/model/activity_task.hpp"

namespace marn {

namespace {

constexpr std::string_view kPausedText = "Marn is paused on the computer";

bool tier_on(const Tiers& tiers, StreamKind kind) {
  switch (kind) {
    case StreamKind::proxy: return tiers.home_internet;
    case StreamKind::browser: return tiers.browser;
    case StreamKind::exec:
    case StreamKind::files: return tiers.commands;
    case StreamKind::screen: return tiers.screen;
  }
  return false;
}

// Sends the stream's id on the ended channel when it goes out of scope.
struct EndReport {
  Queue<std::uint32_t> ended;
  std::uint32_t id;
  ~EndReport() {
    std::uint32_t sent = id;
    (void)ended.try_send(std::move(sent));
  }
};

}  // namespace

Task<void> serve_guarded(ServeStream serve, StreamTask task, Queue<std::uint32_t> ended) {
  // A guard rather than a last statement: it reports the end whether the service returns,
  // throws, or is destroyed suspended (its runtime stopped).
  EndReport report{std::move(ended), task.stream_id};
  co_await serve(std::move(task));
}

bool is_paused(const Settings& settings, std::uint64_t now_ms) {
  return settings.paused_until && *settings.paused_until > now_ms;
}

std::optional<OpenRefusal> check_web_open(const Settings& settings, std::string_view host, std::uint16_t port,
                                          std::uint64_t now_ms) {
  if (is_paused(settings, now_ms)) return open_fail(OpenFailReason::paused, kPausedText);
  if (!settings.tiers.home_internet) {
    return open_fail(OpenFailReason::switched_off, "Home internet is switched off on the computer");
  }
  // Mail relay stays closed even when the list names it: sending mail from the person's address
  // is the classic abuse of a borrowed connection.
  const auto& ports = settings.allowed_ports;
  if (port == 25 || std::find(ports.begin(), ports.end(), port) == ports.end()) {
    return open_fail(OpenFailReason::not_allowed, fmt::format("port {} is not allowed (web ports only)", port));
  }
  return check_host(host);
}

std::optional<OpenRefusal> check_browser_open(const Settings& settings, std::uint64_t now_ms) {
  if (is_paused(settings, now_ms)) return open_fail(OpenFailReason::paused, kPausedText);
  if (!settings.tiers.browser) {
    return open_fail(OpenFailReason::switched_off, "Yeb's browser is switched off on the computer");
  }
  return std::nullopt;
}

std::optional<OpenRefusal> check_commands_open(const Settings& settings, std::uint64_t now_ms) {
  if (is_paused(settings, now_ms)) return open_fail(OpenFailReason::paused, kPausedText);
  if (!settings.tiers.commands) {
    return open_fail(OpenFailReason::switched_off, "Commands and files is switched off on the computer");
  }
  if (settings.folders.empty()) {
    return open_fail(OpenFailReason::unavailable, "no folders are allowed for commands and files on the computer");
  }
  return std::nullopt;
}

std::optional<OpenRefusal> check_open(StreamKind kind, const OpenTarget& target, const Settings& settings,
                                      std::uint64_t now_ms, const ZozaHost& host) {
  switch (kind) {
    case StreamKind::proxy: return check_web_open(settings, target.host, target.port, now_ms);
    case StreamKind::browser: return check_browser_open(settings, now_ms);
    case StreamKind::exec:
    case StreamKind::files: return check_commands_open(settings, now_ms);
    case StreamKind::screen: return host.check_screen_open(settings, now_ms);
  }
  return std::nullopt;
}

StreamTable::StreamTable(Context context) : context_(std::move(context)) {}

StreamTable::~StreamTable() { clear(); }

Task<void> StreamTable::on_frame(Frame frame) {
  switch (frame_type(frame)) {
    case frame::Type::open:
      co_await on_open(std::move(std::get<frame::Open>(frame)));
      break;
    case frame::Type::data:
      co_await on_data(std::move(std::get<frame::Data>(frame)));
      break;
    case frame::Type::window: {
      const auto& w = std::get<frame::Window>(frame);
      auto it = entries_.find(w.stream_id);
      if (it == entries_.end()) break;
      if (it->second.window.add(w.credit) > kMaxSendCredit) co_await reset(w.stream_id, "flow control violated");
      break;
    }
    case frame::Type::end: {
      auto it = entries_.find(frame_stream_id(frame));
      if (it != entries_.end()) (void)it->second.incoming.try_send(StreamInput::end());
      break;
    }
    case frame::Type::reset:
      if (remove(frame_stream_id(frame))) publish_counts();
      break;
    case frame::Type::open_ok:
    case frame::Type::open_fail: {
      // These travel only towards the box; the stream of that id, if any, goes on.
      Frame answer = frame::Reset{frame_stream_id(frame), "unexpected frame"};
      co_await send_zoza_frame(context_.zoza_tx, std::move(answer));
      break;
    }
  }
}

Task<void> StreamTable::on_open(frame::Open open) {
  const std::uint32_t id = open.stream_id;
  if (entries_.contains(id)) {
    // Both ends must agree the id is gone: the stream already open is torn down too.
    if (remove(id)) publish_counts();
    Frame answer = frame::Reset{id, "duplicate stream id"};
    co_await send_zoza_frame(context_.zoza_tx, std::move(answer));
    co_return;
  }
  const auto kind = stream_kind_of(open.target);
  if (!kind) {
    Frame answer = frame::OpenFail{id, OpenFailReason::not_allowed,
                                   fmt::format("this computer doesn't offer {}", *open.target.service)};
    co_await send_zoza_frame(context_.zoza_tx, std::move(answer));
    co_return;
  }

  const Settings settings = settings_snapshot(*context_.services);
  if (auto refusal = check_open(*kind, open.target, settings, context_.services->clock.now_ms(), *context_.services)) {
    activity::Refused refused{open.target.service ? *open.target.service : open.target.host, open.target.port,
                              refusal->message};
    co_await record_activity_on(context_.blocking, context_.services->activity, std::move(refused));
    Frame answer = frame::OpenFail{id, refusal->reason, refusal->message};
    co_await send_zoza_frame(context_.zoza_tx, std::move(answer));
    co_return;
  }

  // Both counters of the stream in one allocation.
  auto counters = std::make_shared<std::array<std::atomic<std::uint64_t>, 2>>();
  InFlight in_flight(counters, &(*counters)[0]);
  InFlight owed(counters, &(*counters)[1]);
  StreamEntry entry{Queue<StreamInput>::unbounded(), Credit(kStreamWindow), in_flight, StopSignal{}, *kind};
  StreamTask task{std::move(open.target), context_.services, context_.zoza_tx, entry.window, entry.in_flight,
                  entry.stop, id, entry.incoming, *kind, std::move(owed)};
  entries_.emplace(id, std::move(entry));
  publish_counts();
  spawn(context_.executor, serve_guarded(context_.serve_stream, std::move(task), context_.ended_tx), "stream");
}

Task<void> StreamTable::on_data(frame::Data data) {
  auto it = entries_.find(data.stream_id);
  if (it == entries_.end()) co_return;
  const std::uint64_t size = data.bytes.size();
  const std::uint64_t in_flight = it->second.in_flight->fetch_add(size) + size;
  if (in_flight > kStreamWindow) {
    co_await reset(data.stream_id, "flow control violated");
    co_return;
  }
  (void)it->second.incoming.try_send(StreamInput::data(std::move(data.bytes)));
}

Task<void> StreamTable::reset(std::uint32_t id, std::string_view reason) {
  // The counts follow when the stream's task reports its end.
  remove(id);
  Frame answer = frame::Reset{id, std::string(reason)};
  co_await send_zoza_frame(context_.zoza_tx, std::move(answer));
}

void StreamTable::on_ended(std::uint32_t id) {
  // The box may reuse an id as soon as the stream was reset; the late end of the old stream's
  // task must leave the new one alone.
  if (auto it = ending_.find(id); it != ending_.end()) {
    if (--it->second == 0) ending_.erase(it);
  } else {
    take_out(id);
  }
  publish_counts();
}

std::vector<std::uint32_t> StreamTable::streams_to_stop(const Settings& settings, std::uint64_t now_ms) const {
  const bool paused = is_paused(settings, now_ms);
  std::vector<std::uint32_t> ids;
  for (const auto& [id, entry] : entries_) {
    if (paused || !tier_on(settings.tiers, entry.kind)) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

Task<void> StreamTable::stop_streams(const std::vector<std::uint32_t>& ids) {
  for (std::uint32_t id : ids) {
    if (!remove(id)) continue;
    Frame answer = frame::Reset{id, "stopped on the computer"};
    co_await send_zoza_frame(context_.zoza_tx, std::move(answer));
  }
}

bool StreamTable::remove(std::uint32_t id) {
  if (!take_out(id)) return false;
  ++ending_[id];
  return true;
}

bool StreamTable::take_out(std::uint32_t id) {
  auto node = entries_.extract(id);
  if (node.empty()) return false;
  StreamEntry& entry = node.mapped();
  entry.stop.request_stop();
  entry.window.close();
  entry.incoming.close();
  return true;
}

void StreamTable::clear() {
  std::vector<std::uint32_t> ids;
  ids.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) ids.push_back(id);
  for (std::uint32_t id : ids) remove(id);
  ending_.clear();
}

StreamTable::Counts StreamTable::counts() const {
  Counts c;
  for (const auto& [id, entry] : entries_) {
    ++c.active;
    if (entry.kind == StreamKind::browser) ++c.browser;
    if (entry.kind == StreamKind::exec || entry.kind == StreamKind::files) ++c.commands;
  }
  return c;
}

void StreamTable::publish_counts() const { publish_stream_counts(*context_.services, *this); }

void publish_stream_counts(const ZozaHost& services, const StreamTable& table) {
  const auto c = table.counts();
  const std::uint64_t up = services.bytes_up.load();
  const std::uint64_t down = services.bytes_down.load();
  services.status.modify([&](ZozaStatus& s) {
    if (s.active_streams == c.active && s.browser_streams == c.browser && s.command_streams == c.commands &&
        s.bytes_up == up && s.bytes_down == down) {
      return false;
    }
    s.active_streams = c.active;
    s.browser_streams = c.browser;
    s.command_streams = c.commands;
    s.bytes_up = up;
    s.bytes_down = down;
    return true;
  });
}

}  // namespace marn
