#include "core/web/presence_pill.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/async/first_of.hpp"
#include "core/base/async/sleep.hpp"
#include "core/base/durations.hpp"
#include "core/web/devtools_socket.hpp"
#include "core/web/devtools_url.hpp"

namespace marn {

namespace {

using nlohmann::json;

std::string js_string(std::string_view text) { return json(text).dump(); }

// Handles one message of the browser; false when a send failed and the task must end.
Task<bool> handle_message(DevToolsSocket& socket, std::uint64_t& next_id, std::vector<std::string>& sessions,
                          const std::vector<std::uint8_t>& bytes) {
  const auto message = json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (!message.is_object()) co_return true;
  const auto method = message.find("method");
  if (method == message.end() || !method->is_string()) co_return true;
  const json params = message.value("params", json::object());
  const std::string& name = method->get_ref<const std::string&>();

  if (name == "Target.targetCreated") {
    const json info = params.is_object() ? params.value("targetInfo", json::object()) : json::object();
    const bool page = info.is_object() && info.value("type", json()) == json("page");
    if (!page) co_return true;
    const json id = info.value("targetId", json());
    json attach = json::object();
    attach["targetId"] = id.is_string() ? id : json("");
    attach["flatten"] = true;
    const std::string text = cdp_request(next_id, "Target.attachToTarget", attach.dump());
    const auto sent = co_await socket.send_text(text);
    co_return sent.ok();
  }
  if (name == "Target.attachedToTarget") {
    const json session = params.is_object() ? params.value("sessionId", json()) : json();
    if (!session.is_string()) co_return true;
    const std::string id = session.get<std::string>();
    json install = json::object();
    install["source"] = pill_script();
    install["runImmediately"] = true;
    json evaluate = json::object();
    evaluate["expression"] = pill_script();
    const std::string commands[] = {
        cdp_request(next_id, "Page.enable", "{}", id),
        cdp_request(next_id, "Page.addScriptToEvaluateOnNewDocument", install.dump(), id),
        cdp_request(next_id, "Runtime.evaluate", evaluate.dump(), id),
    };
    for (const auto& command : commands) {
      const auto sent = co_await socket.send_text(command);
      if (!sent) co_return false;
    }
    sessions.push_back(id);
    co_return true;
  }
  if (name == "Target.detachedFromTarget") {
    if (params.is_object()) {
      const json session = params.value("sessionId", json());
      if (session.is_string()) forget_session(sessions, session.get<std::string>());
    }
  }
  co_return true;
}

}  // namespace

const std::string& pill_script() {
  static const std::string script = fmt::format(
      "(() => {{"
      "if (window.top !== window) return;"
      "const add = () => {{"
      "const root = document.documentElement;"
      "if (!root || document.getElementById({id})) return;"
      "const host = document.createElement('div');"
      "host.id = {id};"
      "host.setAttribute('style', {host_style});"
      "const shadow = host.attachShadow({{mode: 'closed'}});"
      "const pill = document.createElement('div');"
      "pill.textContent = {text};"
      "pill.setAttribute('style', {pill_style});"
      "shadow.appendChild(pill);"
      "root.appendChild(host);"
      "}};"
      "if (document.documentElement) add();"
      "document.addEventListener('DOMContentLoaded', add);"
      "}})()",
      fmt::arg("id", js_string(kPillElementId)),
      fmt::arg("host_style",
               js_string("all:initial;position:fixed;right:12px;bottom:12px;z-index:2147483647;pointer-events:none")),
      fmt::arg("text", js_string("\u25CF Yeb is using this browser")),
      fmt::arg("pill_style", js_string("font:600 12px/1.2 -apple-system,system-ui,sans-serif;color:#fff;"
                                       "background:#6d28d9;padding:6px 10px;border-radius:999px;"
                                       "box-shadow:0 2px 8px rgba(0,0,0,.3)")));
  return script;
}

const std::string& pill_removal_script() {
  static const std::string script =
      fmt::format("document.getElementById({}) && document.getElementById({}).remove()", js_string(kPillElementId),
                  js_string(kPillElementId));
  return script;
}

std::string cdp_request(std::uint64_t& next_id, std::string_view method, std::string_view params_json,
                        std::optional<std::string_view> session_id) {
  ++next_id;
  std::string out = fmt::format(R"({{"id":{},"method":{},"params":{})", next_id, js_string(method), params_json);
  if (session_id) out += fmt::format(R"(,"sessionId":{})", js_string(*session_id));
  out += "}";
  return out;
}

void forget_session(std::vector<std::string>& sessions, std::string_view session_id) {
  std::erase_if(sessions, [&](const std::string& s) { return s == session_id; });
}

Task<void> presence_pill_task(const std::filesystem::path& profile_dir, BlockingPool& blocking, const StopSignal& stop,
                              const Durations& limits) {
  const Executor ex = co_await boost::asio::this_coro::executor;
  auto url = co_await devtools_url(blocking, profile_dir, limits.devtools_request);
  if (!url || stop.stopped()) co_return;
  // The connect ends on the stop too; a stop before anything was labelled has nothing to remove.
  const Deadline connect_until = deadline(limits.browser_connect);
  auto connected = co_await DevToolsSocket::connect(ex, *url, stop, connect_until);
  if (!connected) co_return;
  DevToolsSocket socket = std::move(*connected);
  std::uint64_t next_id = 1;
  std::vector<std::string> sessions;
  const std::string discover = cdp_request(next_id, "Target.setDiscoverTargets", R"({"discover":true})");
  const auto sent = co_await socket.send_text(discover);
  if (!sent) co_return;

  const Queue<WsIncoming> incoming = socket.incoming();
  const Flag stop_flag = stop.flag();
  const WaitLimits no_limits;
  for (;;) {
    auto got = co_await first_of(no_limits, incoming, stop_flag);
    if (got.index() == 1) break;  // the stop: remove the labels
    if (got.closed()) co_return;  // the browser went: nothing left to remove
    WsIncoming& in = got.value<0>();
    if (in.kind == WsIncoming::Kind::closed || in.kind == WsIncoming::Kind::ended ||
        in.kind == WsIncoming::Kind::failed) {
      co_return;
    }
    if (in.kind != WsIncoming::Kind::text) continue;
    const bool going = co_await handle_message(socket, next_id, sessions, in.bytes);
    if (!going) co_return;
  }

  json removal = json::object();
  removal["expression"] = pill_removal_script();
  const std::string params = removal.dump();
  for (const auto& session : sessions) {
    const std::string command = cdp_request(next_id, "Runtime.evaluate", params, session);
    (void)co_await socket.send_text(command);
  }
  (void)co_await sleep_for(limits.pill_removal);
  co_await socket.close(limits.browser_close_answer);
}

}  // namespace marn
