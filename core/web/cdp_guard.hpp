#pragma once

// The DevTools command guard: every message the box sends on a browser stream passes
// `guard_cdp_command` before anything reaches Chrome. What stays inside Yeb's browser profile
// goes on (rewritten by the guard, so Chrome runs exactly what was judged); what would reach
// past it (other domains, file access, the browser process, pages on private networks, DevTools
// windows, permissions outside a fixed list) is answered with a DevTools error in Chrome's
// place. Downloads are pointed at the profile's own folder. The guard also says what to write
// to the activity log.
//
// Pure code: no I/O, no tasks, no exceptions out of it. One guard per stream, used by one task
// at a time.
//
//   CdpGuard guard = new_cdp_guard(downloads_dir);
//   note_browser_message(text_from_chrome, guard);   // each message Chrome sends
//   CdpDecision d = guard_cdp_command(bytes_from_box, guard);

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/model/activity_log.hpp"

namespace marn {

// What the guard knows of Chrome's targets, learnt from Chrome's own messages: which targets sit
// at pages that aren't web pages (a DevTools window, chrome: pages), and which sessions belong to
// which target. Bounded: at the limit it forgets web targets first and never a page it refuses;
// when only such pages fill it, targets and sessions it doesn't know are refused.
struct CdpTargets {
  std::map<std::string, std::string> url_of_target;      // targetId -> url
  std::map<std::string, std::string> target_of_session;  // sessionId -> targetId
  bool full = false;  // something could not be kept: what isn't known is refused
};

// The most targets and sessions a guard keeps (each).
inline constexpr std::size_t kCdpTargetsLimit = 1024;

struct CdpGuard {
  std::string downloads_dir;
  std::optional<std::string> last_page;
  std::uint64_t typed_chars = 0;
  CdpTargets targets;
};

struct CdpDecision {
  enum class Kind { forward, answer, invalid };
  Kind kind = Kind::invalid;
  // Forward: the message for Chrome, written by the guard. Answer: the reply for the box.
  std::string text;
  // The activity to write, in order (all of kind browser).
  std::vector<activity::Browser> activity;
};

CdpGuard new_cdp_guard(std::string downloads_dir);

// Judges one message from the box. Never throws.
CdpDecision guard_cdp_command(std::string_view message, CdpGuard& guard);

// Learns targets and sessions from one message Chrome sent (an event or a reply); other
// messages are passed over cheaply. Never throws.
void note_browser_message(std::string_view message, CdpGuard& guard);

// None when a page may be opened at `url`, else the reason it may not.
std::optional<std::string> check_browser_url(std::string_view url);

// The text to log for a URL: web URLs without query, fragment or credentials, "data:…" for
// data URLs, else the text before its first "?" or "#"; at most 300 characters and "…".
std::string activity_url(std::string_view url);

// At most 300 characters (Unicode scalar values), then "…".
std::string shorten_text(std::string_view text);

// Appends "type" {detail "{n} character(s)"} when characters were typed, and counts from 0.
void flush_typed(CdpGuard& guard, std::vector<activity::Browser>& list);

activity::Browser browser_activity(std::string action, std::optional<std::string> url = std::nullopt,
                                   std::optional<std::string> detail = std::nullopt);

void push_activity(std::vector<activity::Browser>& list, activity::Browser event);

// The start of a reply to `command`: {"id": its id or null, "sessionId": its own, when it has one}.
nlohmann::json cdp_reply(const nlohmann::json& command);

// Drops a "downloadPath" member from a params object.
void remove_download_path(nlohmann::json& params);

}  // namespace marn
