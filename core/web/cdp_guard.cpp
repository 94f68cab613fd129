#include "core/web/cdp_guard.hpp"

#include <array>
#include <cmath>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/url.hpp"
#include "core/base/utf8.hpp"
#include "core/tunnel/host_policy.hpp"

namespace marn {
namespace {

using Json = nlohmann::json;

// Chrome refuses JSON nested deeper than this itself; past it a message is no command.
constexpr std::size_t kMaxDepth = 300;
constexpr std::size_t kShortLimit = 300;

constexpr std::string_view kRefusedPrefix = "Refused by Vantrel Marn on the person's computer: ";
constexpr std::string_view kPrivateHost = "{} is on a private or local network, which Yeb's browser never opens";
constexpr std::string_view kNotWebPage = "{}: pages can't be opened in Yeb's browser (only web pages)";
constexpr std::string_view kNotGrantable = "the {} permission can't be granted to sites";

constexpr std::array<std::string_view, 45> kAllowedDomains = {
    "Accessibility", "Animation",  "Audits",         "Autofill",         "BackgroundService",
    "Browser",       "CSS",        "CacheStorage",   "Console",          "DOM",
    "DOMDebugger",   "DOMSnapshot", "DOMStorage",    "Debugger",         "DeviceOrientation",
    "Emulation",     "EventBreakpoints", "Fetch",    "FedCm",            "HeadlessExperimental",
    "HeapProfiler",  "IO",         "IndexedDB",      "Input",            "Inspector",
    "LayerTree",     "Log",        "Media",          "Memory",           "Network",
    "Overlay",       "Page",       "Performance",    "PerformanceTimeline", "Preload",
    "Profiler",      "Runtime",    "Schema",         "Security",         "ServiceWorker",
    "Storage",       "Target",     "Tracing",        "WebAudio",         "WebAuthn",
};

struct Blocked {
  std::string_view method;
  std::string_view reason;
};
constexpr Blocked kBlockedMethods[] = {
    {"DOM.setFileInputFiles", "uploading files from the computer isn't allowed"},
    {"DOM.getFileInfo", "file paths on the computer aren't shared"},
    {"Page.handleFileChooser", "uploading files from the computer isn't allowed"},
    {"Network.loadNetworkResource", "loading resources outside a page isn't allowed"},
    {"Target.exposeDevToolsProtocol", "pages can't be given control of the browser"},
    {"Target.setRemoteLocations", "the browser can't be pointed at other machines"},
    {"Browser.executeBrowserCommand", "not allowed"},
    {"Browser.getBrowserCommandLine", "not allowed"},
    {"Browser.crash", "not allowed"},
    {"Browser.crashGpuProcess", "not allowed"},
    // Its "message" carries a whole command that would never pass here.
    {"Target.sendMessageToTarget", "messages for another target must use its sessionId"},
    // A DevTools window's page reads any file of the person.
    {"Target.openDevTools", "devtools: pages can't be opened in Yeb's browser (only web pages)"},
    {"Target.getDevToolsTarget", "devtools: pages can't be opened in Yeb's browser (only web pages)"},
};

constexpr std::array<std::string_view, 4> kUrlMethods = {
    "Page.navigate", "Target.createTarget", "Fetch.continueRequest", "Network.continueInterceptedRequest"};

constexpr std::array<std::string_view, 11> kGrantablePermissions = {
    "notifications", "durableStorage",  "backgroundSync",        "backgroundFetch", "paymentHandler",
    "protectedMediaIdentifier", "storageAccess", "topLevelStorageAccess", "sensors", "midi",
    "wakeLockScreen"};

// Schemes of Chrome's own pages: a session on one of them reaches past the profile.
constexpr std::array<std::string_view, 4> kNonWebSchemes = {"devtools", "chrome", "chrome-untrusted",
                                                            "chrome-extension"};

// What a session on a refused page may still send, so an auto-attaching client can't leave the
// page paused or keep holding it.
constexpr std::array<std::string_view, 2> kAlwaysForSessions = {"Runtime.runIfWaitingForDebugger",
                                                                 "Target.detachFromTarget"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& table, std::string_view s) {
  for (std::string_view t : table) {
    if (t == s) return true;
  }
  return false;
}

// The DOM builder of the JSON library, refusing documents nested past kMaxDepth before it
// builds them. Invalid UTF-8 and lone surrogates fail the library's own parse.
class BoundedDom : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  explicit BoundedDom(Json& result) : json_sax_dom_parser<Json>(result, false) {}
  bool start_object(std::size_t n) { return ++depth_ <= kMaxDepth && json_sax_dom_parser<Json>::start_object(n); }
  bool start_array(std::size_t n) { return ++depth_ <= kMaxDepth && json_sax_dom_parser<Json>::start_array(n); }
  bool end_object() {
    --depth_;
    return json_sax_dom_parser<Json>::end_object();
  }
  bool end_array() {
    --depth_;
    return json_sax_dom_parser<Json>::end_array();
  }

 private:
  std::size_t depth_ = 0;
};

std::optional<Json> parse_bounded(std::string_view text) {
  Json result;
  BoundedDom dom(result);
  const bool ok = Json::sax_parse(text.begin(), text.end(), &dom, nlohmann::detail::input_format_t::json, true, false);
  if (!ok || dom.is_errored()) return std::nullopt;
  return result;
}

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* text_member(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  return v != nullptr && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

// A number with no decimal places: the closest whole number, halves to the even one.
std::string whole_number(const Json& v) {
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  const double rounded = std::nearbyint(v.get<double>()) + 0.0;  // + 0.0: no "-0"
  return fmt::format("{:.0f}", rounded);
}

std::string scheme_of(std::string_view url) {
  if (auto parsed = parse_url(url)) return parsed->scheme;
  std::string s(url.substr(0, url.find(':')));
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The refusal for a target at `url`, when it isn't a web page.
std::optional<std::string> non_web_target(std::string_view url) {
  const std::string scheme = scheme_of(url);
  if (!listed(kNonWebSchemes, scheme)) return std::nullopt;
  return fmt::format(fmt::runtime(kNotWebPage), scheme);
}

constexpr std::string_view kUnknownPage = "Yeb's browser can't tell which page this is";

std::optional<std::string> refusal_for_target(const CdpTargets& t, const std::string& target_id) {
  auto it = t.url_of_target.find(target_id);
  if (it != t.url_of_target.end()) return non_web_target(it->second);
  if (t.full) return std::string(kUnknownPage);
  return std::nullopt;
}

std::optional<std::string> refusal_for_session(const CdpTargets& t, const std::string& session_id) {
  auto it = t.target_of_session.find(session_id);
  if (it != t.target_of_session.end()) return refusal_for_target(t, it->second);
  if (t.full) return std::string(kUnknownPage);
  return std::nullopt;
}

// Keeps only targets at pages that aren't web pages: a target it doesn't know is a web page
// (until the notes are full), so forgetting a web page's target loses nothing.
void note_target(CdpTargets& t, const Json& info) {
  const std::string* id = text_member(info, "targetId");
  const std::string* url = text_member(info, "url");
  if (id == nullptr || url == nullptr) return;
  if (!non_web_target(*url)) {
    t.url_of_target.erase(*id);
    return;
  }
  if (t.url_of_target.size() >= kCdpTargetsLimit && !t.url_of_target.contains(*id)) {
    t.full = true;
    return;
  }
  t.url_of_target[*id] = *url;
}

void note_session(CdpTargets& t, const std::string& session_id, const std::string& target_id) {
  if (t.target_of_session.size() >= kCdpTargetsLimit && !t.target_of_session.contains(session_id)) {
    // Make room by forgetting a session of a web page; never one of a refused page.
    for (auto it = t.target_of_session.begin(); it != t.target_of_session.end(); ++it) {
      if (!t.url_of_target.contains(it->second)) {
        t.target_of_session.erase(it);
        break;
      }
    }
    if (t.target_of_session.size() >= kCdpTargetsLimit) {
      t.full = true;
      return;
    }
  }
  t.target_of_session[session_id] = target_id;
}

std::string shorten(std::string_view text) {
  if (utf8_count(text) <= kShortLimit) return std::string(text);
  std::string out(utf8_prefix(text, kShortLimit));
  out += "\u2026";
  return out;
}

struct Judging {
  const Json& message;
  const std::string& method;
  const Json& params;
  CdpGuard& guard;
  CdpDecision decision;

  CdpDecision refuse(std::string_view reason) {
    flush_typed(guard, decision.activity);
    std::optional<std::string> url;
    if (const std::string* u = text_member(params, "url")) url = activity_url(*u);
    push_activity(decision.activity, browser_activity("refused", std::move(url), fmt::format("{}: {}", method, reason)));
    Json reply = cdp_reply(message);
    reply["error"] = Json{{"code", -32000}, {"message", fmt::format("{}{}", kRefusedPrefix, reason)}};
    decision.kind = CdpDecision::Kind::answer;
    decision.text = reply.dump();
    return std::move(decision);
  }
};

std::optional<std::string> check_steps(const Json& message, const std::string& method, const Json& params,
                                       const CdpGuard& guard) {
  const std::size_t dot = method.find('.');
  if (dot == std::string::npos) return "not a CDP method";
  const std::string_view domain = std::string_view(method).substr(0, dot);
  if (!listed(kAllowedDomains, domain)) return fmt::format("the {} domain reaches past Yeb's browser profile", domain);
  for (const Blocked& b : kBlockedMethods) {
    if (b.method == method) return std::string(b.reason);
  }

  // Sessions and targets of pages that aren't web pages.
  if (const std::string* session = text_member(message, "sessionId"); session && !listed(kAlwaysForSessions, method)) {
    if (auto reason = refusal_for_session(guard.targets, *session)) return reason;
  }
  if (method == "Target.attachToTarget") {
    if (const std::string* target = text_member(params, "targetId")) {
      if (auto reason = refusal_for_target(guard.targets, *target)) return reason;
    }
  }

  if (listed(kUrlMethods, method)) {
    if (const std::string* url = text_member(params, "url")) {
      if (auto reason = check_browser_url(*url)) return reason;
    }
  }

  if (method == "Input.dispatchDragEvent") {
    const Json* data = member(params, "data");
    const Json* files = data != nullptr ? member(*data, "files") : nullptr;
    if (files != nullptr && files->is_array() && !files->empty()) return "dragging files from the computer isn't allowed";
  } else if (method == "Browser.grantPermissions") {
    const Json* list = member(params, "permissions");
    if (list != nullptr && list->is_array()) {
      for (const Json& p : *list) {
        if (p.is_string() && !listed(kGrantablePermissions, p.get_ref<const std::string&>())) {
          return fmt::format(fmt::runtime(kNotGrantable), p.get_ref<const std::string&>());
        }
      }
    }
  } else if (method == "Browser.setPermission") {
    const Json* permission = member(params, "permission");
    const std::string* name_ptr = permission != nullptr ? text_member(*permission, "name") : nullptr;
    const std::string name = name_ptr != nullptr ? *name_ptr : std::string();
    const std::string* setting = text_member(params, "setting");
    if (params.is_object() && setting != nullptr && *setting == "granted" && !listed(kGrantablePermissions, name)) {
      return fmt::format(fmt::runtime(kNotGrantable), name);
    }
  } else if (method == "Target.createBrowserContext") {
    // A context with a proxy of its own would route its pages around the browser's proxy.
    if (member(params, "proxyServer") != nullptr || member(params, "proxyBypassList") != nullptr) {
      return "a browser context can't have a proxy of its own";
    }
  }
  return std::nullopt;
}

void note_activity(const std::string& method, const Json& params, CdpGuard& guard, std::vector<activity::Browser>& out) {
  auto url_param = [&]() -> std::optional<std::string> {
    if (const std::string* u = text_member(params, "url")) return activity_url(*u);
    return std::nullopt;
  };
  if (method == "Page.navigate") {
    flush_typed(guard, out);
    push_activity(out, browser_activity("navigate", url_param()));
  } else if (method == "Target.createTarget") {
    flush_typed(guard, out);
    push_activity(out, browser_activity("open", url_param()));
  } else if (method == "Input.dispatchMouseEvent") {
    const std::string* type = text_member(params, "type");
    if (type == nullptr || *type != "mousePressed") return;
    flush_typed(guard, out);
    const Json* x = member(params, "x");
    const Json* y = member(params, "y");
    std::optional<std::string> detail;
    if (x != nullptr && y != nullptr && x->is_number() && y->is_number()) {
      detail = fmt::format("at {},{}", whole_number(*x), whole_number(*y));
    }
    push_activity(out, browser_activity("click", std::nullopt, std::move(detail)));
  } else if (method == "Input.insertText") {
    if (const std::string* text = text_member(params, "text")) guard.typed_chars += utf8_count(*text);
  } else if (method == "Input.dispatchKeyEvent") {
    const std::string* type = text_member(params, "type");
    const std::string* text = text_member(params, "text");
    if (type != nullptr && (*type == "char" || *type == "keyDown") && text != nullptr && !text->empty()) {
      guard.typed_chars += 1;
    }
  } else if (method == "Page.captureScreenshot") {
    flush_typed(guard, out);
    push_activity(out, browser_activity("screenshot"));
  }
}

CdpDecision judge(std::string_view bytes, CdpGuard& guard) {
  CdpDecision invalid;
  std::optional<Json> parsed = parse_bounded(bytes);
  if (!parsed || !parsed->is_object()) return invalid;
  Json& message = *parsed;

  const std::string* method_ptr = text_member(message, "method");
  const std::string method = method_ptr != nullptr ? *method_ptr : std::string();
  // Read where it stands: only the download methods change params, and only after every check.
  static const Json kNull;
  const Json* params_ptr = member(message, "params");
  const Json& params = params_ptr != nullptr ? *params_ptr : kNull;

  Judging judging{message, method, params, guard, {}};
  if (auto reason = check_steps(message, method, params, guard)) return judging.refuse(*reason);

  if (method == "Page.setDownloadBehavior" || method == "Browser.setDownloadBehavior") {
    if (params_ptr != nullptr && params_ptr->is_object()) {
      Json& p = message["params"];
      const std::string* behavior = text_member(p, "behavior");
      if (behavior != nullptr && (*behavior == "allow" || *behavior == "allowAndName")) {
        p["downloadPath"] = guard.downloads_dir;
      } else {
        remove_download_path(p);
      }
    }
  }

  CdpDecision& d = judging.decision;
  if (method == "Browser.close") {
    Json reply = cdp_reply(message);
    reply["result"] = Json::object();
    d.kind = CdpDecision::Kind::answer;
    d.text = reply.dump();
    return std::move(d);
  }

  note_activity(method, params, guard, d.activity);
  d.kind = CdpDecision::Kind::forward;
  d.text = message.dump();
  return std::move(d);
}

}  // namespace

CdpGuard new_cdp_guard(std::string downloads_dir) {
  CdpGuard guard;
  guard.downloads_dir = std::move(downloads_dir);
  return guard;
}

CdpDecision guard_cdp_command(std::string_view message, CdpGuard& guard) {
  try {
    return judge(message, guard);
  } catch (...) {
    // Nothing above should throw; if something does, the message is not forwarded.
    return CdpDecision{};
  }
}

void note_browser_message(std::string_view message, CdpGuard& guard) {
  if (message.find("Target.") == std::string_view::npos && message.find("targetInfo") == std::string_view::npos) {
    return;
  }
  try {
    std::optional<Json> parsed = parse_bounded(message);
    if (!parsed || !parsed->is_object()) return;
    const Json& m = *parsed;
    CdpTargets& t = guard.targets;
    static const Json kNull;
    const Json* params_ptr = member(m, "params");
    const Json& params = params_ptr != nullptr ? *params_ptr : kNull;
    const std::string* method = text_member(m, "method");
    if (method != nullptr) {
      if (*method == "Target.targetCreated" || *method == "Target.targetInfoChanged") {
        if (const Json* info = member(params, "targetInfo")) note_target(t, *info);
      } else if (*method == "Target.attachedToTarget") {
        const Json* info = member(params, "targetInfo");
        const std::string* session = text_member(params, "sessionId");
        const std::string* target = info != nullptr ? text_member(*info, "targetId") : nullptr;
        if (info != nullptr) note_target(t, *info);
        if (session != nullptr && target != nullptr) note_session(t, *session, *target);
      } else if (*method == "Target.targetDestroyed") {
        if (const std::string* target = text_member(params, "targetId")) {
          t.url_of_target.erase(*target);
          std::erase_if(t.target_of_session, [&](const auto& kv) { return kv.second == *target; });
        }
      } else if (*method == "Target.detachedFromTarget") {
        if (const std::string* session = text_member(params, "sessionId")) t.target_of_session.erase(*session);
      }
      return;
    }
    // Replies: Target.getTargetInfo and Target.getTargets.
    const Json* result = member(m, "result");
    if (result == nullptr) return;
    if (const Json* info = member(*result, "targetInfo")) note_target(t, *info);
    if (const Json* infos = member(*result, "targetInfos"); infos != nullptr && infos->is_array()) {
      for (const Json& info : *infos) note_target(t, info);
    }
  } catch (...) {
    // A message that can't be read teaches nothing.
  }
}

std::optional<std::string> check_browser_url(std::string_view url) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const std::size_t first = url.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return std::nullopt;
  const std::string_view t = url.substr(first, url.find_last_not_of(kSpace) - first + 1);
  auto parsed = parse_url(t);
  if (!parsed) return fmt::format("{} isn't a URL", shorten(t));
  const Url& u = *parsed;
  if (u.scheme == "http" || u.scheme == "https") {
    const std::string host = u.host ? u.host->serialize() : std::string();
    const std::string refusal = fmt::format(fmt::runtime(kPrivateHost), host);
    if (check_host(host)) return refusal;
    std::string_view bare = host;
    while (bare.starts_with('[')) bare.remove_prefix(1);
    while (bare.ends_with(']')) bare.remove_suffix(1);
    if (auto ip = parse_ip(bare); ip && !is_public_ip(*ip)) return refusal;
    return std::nullopt;
  }
  if (u.scheme == "data" || u.scheme == "blob") return std::nullopt;
  if (u.scheme == "about" && u.pathname() == "blank") return std::nullopt;
  return fmt::format(fmt::runtime(kNotWebPage), u.scheme);
}

std::string activity_url(std::string_view url) {
  if (auto parsed = parse_url(url)) {
    Url u = std::move(*parsed);
    if (u.scheme == "data") return "data:\u2026";
    // Web URLs lose what may be private; no URL is logged with its credentials.
    if (u.scheme == "http" || u.scheme == "https" || !u.username.empty() || !u.password.empty()) {
      u.username.clear();
      u.password.clear();
      u.query.reset();
      u.fragment.reset();
      return shorten(u.href());
    }
  }
  return shorten(url.substr(0, url.find_first_of("?#")));
}

std::string shorten_text(std::string_view text) { return shorten(text); }

void flush_typed(CdpGuard& guard, std::vector<activity::Browser>& list) {
  if (guard.typed_chars == 0) return;
  const std::uint64_t n = guard.typed_chars;
  push_activity(list, browser_activity("type", std::nullopt, fmt::format("{} character{}", n, n == 1 ? "" : "s")));
  guard.typed_chars = 0;
}

activity::Browser browser_activity(std::string action, std::optional<std::string> url,
                                   std::optional<std::string> detail) {
  return activity::Browser{std::move(action), std::move(url), std::move(detail)};
}

void push_activity(std::vector<activity::Browser>& list, activity::Browser event) { list.push_back(std::move(event)); }

Json cdp_reply(const Json& command) {
  Json reply = Json::object();
  const Json* id = member(command, "id");
  reply["id"] = id != nullptr ? *id : Json(nullptr);
  if (const Json* session = member(command, "sessionId")) reply["sessionId"] = *session;
  return reply;
}

void remove_download_path(Json& params) {
  if (params.is_object()) params.erase("downloadPath");
}

}  // namespace marn
