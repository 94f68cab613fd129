#include "core/web/browser_stream.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/async/first_of.hpp"
#include "core/base/async/notify.hpp"
#include "core/base/async/spawn.hpp"
#include "core/base/durations.hpp"
#include "core/base/utf8.hpp"
#include "core/model/activity_task.hpp"
#include "core/web/web_host.hpp"
#include "core/tunnel/message.hpp"
#include "core/web/browser_profile.hpp"
#include "core/web/cdp_guard.hpp"
#include "core/web/devtools_socket.hpp"
#include "core/web/relay_queue.hpp"

namespace marn {

namespace {

constexpr char kBrowserClosed[] = "the browser closed";
constexpr char kStoppedHere[] = "stopped on the computer";
constexpr char kBadMessage[] = "bad message from the box";
// After a RESET the relay is stopped; this only bounds waiting for it to notice.
constexpr auto kRelayWindDown = std::chrono::seconds(5);

std::vector<std::uint8_t> framed(std::string_view text) {
  return encode_message(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// A top-level navigation to a new place: its activity lines, else none.
std::optional<std::vector<activity::Browser>> page_lines(std::string_view text, CdpGuard& guard) {
  if (text.find("\"Page.frameNavigated\"") == std::string_view::npos) return std::nullopt;
  const auto message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object()) return std::nullopt;
  const auto method = message.find("method");
  if (method == message.end() || *method != "Page.frameNavigated") return std::nullopt;
  const auto params = message.find("params");
  if (params == message.end() || !params->is_object()) return std::nullopt;
  const auto frame = params->find("frame");
  if (frame == params->end() || !frame->is_object() || frame->contains("parentId")) return std::nullopt;
  const auto url = frame->find("url");
  if (url == frame->end() || !url->is_string()) return std::nullopt;
  std::string shown = activity_url(url->get_ref<const std::string&>());
  if (guard.last_page == shown) return std::nullopt;
  guard.last_page = shown;
  std::vector<activity::Browser> lines;
  flush_typed(guard, lines);
  push_activity(lines, browser_activity("page", std::move(shown)));
  return lines;
}

// `lines` is borrowed until it returns: await at once.
Task<void> record_lines(BlockingPool& blocking, const ActivityLog& log, std::vector<activity::Browser>& lines) {
  for (auto& line : lines) {
    ActivityEvent event = std::move(line);
    co_await record_activity_on(blocking, log, std::move(event));
  }
}

std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

Task<void> serve_browser(StreamTask task, BlockingPool& blocking) {
  const auto start = SteadyClock::now();
  const Executor ex = co_await boost::asio::this_coro::executor;
  ZozaHost& services = *task.services;
  const std::shared_ptr<BrowserManager> browser = web_host(task).browser;

  Result<std::string> url = Error("Yeb's browser isn't available on this computer");
  if (browser) {
    auto started = co_await browser->ensure_running(task.stop);
    if (!started) co_return;  // stopped before the browser was ready: no frame, no activity
    url = std::move(*started);
  }
  if (!url) {
    const std::string text = url.error().full();
    ActivityEvent refused = browser_activity("refused", std::nullopt, text);
    co_await record_activity_on(blocking, services.activity, std::move(refused));
    Frame fail = frame::OpenFail{task.stream_id, OpenFailReason::unavailable, text};
    co_await send_zoza_frame(task.zoza_tx, std::move(fail));
    co_return;
  }

  const Deadline connect_until = deadline(services.durations.browser_connect);
  auto connected = co_await DevToolsSocket::connect(ex, *url, task.stop, connect_until);
  if (task.stop.stopped()) co_return;
  if (!connected) {
    Frame fail = frame::OpenFail{task.stream_id, OpenFailReason::unavailable,
                                 fmt::format("couldn't connect to Yeb's browser: {}", connected.error().text)};
    co_await send_zoza_frame(task.zoza_tx, std::move(fail));
    co_return;
  }
  DevToolsSocket chrome = std::move(*connected);

  Frame ok = frame::OpenOk{task.stream_id};
  co_await send_zoza_frame(task.zoza_tx, std::move(ok));
  ActivityEvent opened = browser_activity("connected");
  co_await record_activity_on(blocking, services.activity, std::move(opened));
  browser->start_presence_pill();

  RelayQueue relay;
  StreamTask relay_task = task;
  relay_task.stop = task.stop.child();
  relay_task.incoming = Queue<StreamInput>::unbounded();
  const StopSignal relay_stop = relay_task.stop;
  const Flag relay_done = spawn(ex, cdp_relay_task(relay, std::move(relay_task)), "cdp-relay");

  CdpGuard guard = new_cdp_guard(utf8_lossy(yeb_downloads_dir(browser->profile_dir()).string()));
  ReceiveBuffer buffer;
  std::uint64_t messages = 0;
  std::uint64_t owed = 0;
  std::string reason = "done";
  bool normal_end = false;

  const Queue<WsIncoming> from_chrome = chrome.incoming();
  const WaitLimits until_stop = make_limits(task.stop);
  bool box_first = false;
  bool leave = false;
  while (!leave) {
    // Each source in turn goes first, so a busy one can't starve the other.
    box_first = !box_first;
    std::optional<Next<StreamInput>> from_box;
    std::optional<Next<WsIncoming>> from_browser;
    if (box_first) {
      auto got = co_await first_of(until_stop, task.incoming, from_chrome);
      if (got.stopped()) {
        reason = kStoppedHere;
        break;
      }
      if (got.index() == 0) {
        from_box = got.closed() ? Next<StreamInput>::make(NextKind::closed) : Next<StreamInput>::with(std::move(got.value<0>()));
      } else {
        from_browser = got.closed() ? Next<WsIncoming>::make(NextKind::closed) : Next<WsIncoming>::with(std::move(got.value<1>()));
      }
    } else {
      auto got = co_await first_of(until_stop, from_chrome, task.incoming);
      if (got.stopped()) {
        reason = kStoppedHere;
        break;
      }
      if (got.index() == 1) {
        from_box = got.closed() ? Next<StreamInput>::make(NextKind::closed) : Next<StreamInput>::with(std::move(got.value<1>()));
      } else {
        from_browser = got.closed() ? Next<WsIncoming>::make(NextKind::closed) : Next<WsIncoming>::with(std::move(got.value<0>()));
      }
    }

    if (from_box) {
      if (!*from_box || (*from_box)->kind == StreamInput::Kind::end) {
        normal_end = true;
        break;
      }
      const std::vector<std::uint8_t>& chunk = (*from_box)->bytes;
      buffer.append(chunk);
      for (;;) {
        auto cut = decode_message(buffer);
        if (!cut) {
          reason = kBadMessage;
          leave = true;
          break;
        }
        if (!*cut) break;
        ++messages;
        CdpDecision decision = guard_cdp_command(text_of(**cut), guard);
        co_await record_lines(blocking, services.activity, decision.activity);
        if (decision.kind == CdpDecision::Kind::invalid) {
          reason = kBadMessage;
          leave = true;
          break;
        }
        if (decision.kind == CdpDecision::Kind::forward) {
          const auto sent = co_await chrome.send_text(decision.text);
          if (!sent) {
            reason = kBrowserClosed;
            leave = true;
            break;
          }
        } else {
          auto answer = framed(decision.text);
          const bool queued = co_await relay.send(std::move(answer), task.stop);
          if (!queued) {
            reason = kStoppedHere;
            leave = true;
            break;
          }
        }
      }
      if (leave) break;
      // The chunk's messages are handled: its bytes are consumed, and credit goes back in
      // batches, so the box always keeps three quarters of its window.
      owed += chunk.size();
      if (owed >= kBrowserCreditBatch) {
        co_await return_credit(task, static_cast<std::uint32_t>(owed));
        owed = 0;
      }
      continue;
    }

    if (!*from_browser) {
      normal_end = true;
      reason = kBrowserClosed;
      break;
    }
    WsIncoming& in = **from_browser;
    if (in.kind == WsIncoming::Kind::text) {
      const std::string_view text(reinterpret_cast<const char*>(in.bytes.data()), in.bytes.size());
      if (auto lines = page_lines(text, guard)) co_await record_lines(blocking, services.activity, *lines);
      // The guard learns of every target and session before the box can name it.
      if (text.find("Target.") != std::string_view::npos || text.find("targetInfo") != std::string_view::npos) {
        note_browser_message(text, guard);
      }
      auto message = encode_message(in.bytes);
      const bool queued = co_await relay.send(std::move(message), task.stop);
      if (!queued) {
        reason = kStoppedHere;
        break;
      }
    } else if (in.kind == WsIncoming::Kind::binary) {
      auto message = encode_message(in.bytes);
      const bool queued = co_await relay.send(std::move(message), task.stop);
      if (!queued) {
        reason = kStoppedHere;
        break;
      }
    } else {
      normal_end = true;
      reason = kBrowserClosed;
      break;
    }
  }

  std::vector<activity::Browser> typed;
  flush_typed(guard, typed);
  co_await record_lines(blocking, services.activity, typed);
  browser->end_browser_stream();
  co_await chrome.close(services.durations.browser_close_answer);
  relay.items.close();
  bool drained = false;
  if (normal_end) {
    auto waited = co_await next_of(relay_done, task.stop);
    drained = waited.has_value();
  }
  if (drained) {
    Frame end = frame::End{task.stream_id};
    co_await send_zoza_frame(task.zoza_tx, std::move(end));
  } else {
    if (normal_end) reason = kStoppedHere;  // stopped while the relay drained
    relay_stop.request_stop();
    // A stream whose stop is set has left the table, which already reset it: nothing may follow.
    if (!task.stop.stopped()) {
      Frame reset = frame::Reset{task.stream_id, reason};
      co_await send_zoza_frame(task.zoza_tx, std::move(reset));
    }
    const Deadline wind_down = deadline(kRelayWindDown);
    (void)co_await next_of(relay_done, wind_down);
  }

  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::now() - start).count();
  ActivityEvent ended = browser_activity(
      "disconnected", std::nullopt,
      fmt::format("{} message{} in {}s ({})", messages, messages == 1 ? "" : "s", secs, reason));
  co_await record_activity_on(blocking, services.activity, std::move(ended));
}

}  // namespace marn
