#pragma once

// The control plane: which one is used, the HTTP client every request of the pairing API goes
// through, the records of that API, and how each answer is read. Nothing here keeps state
// between calls; a client lives as long as the flow that built it (one pairing attempt, or one
// unlink) and may be used from any thread.
//
// The HTTP calls here block (libcurl, at most the request limit each). Tasks use the awaitable
// forms of control_plane_task.hpp, which run them on the blocking pool so that no runtime thread
// waits on the network.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/durations.hpp"
#include "core/base/error.hpp"
#include "core/base/url.hpp"
#include "marn_version.hpp"

namespace marn {

// The built-in control plane. Messages that name "the control plane" by a fixed name use the
// host, whichever control plane is in use.
inline constexpr std::string_view kBuiltInControlPlane = "https://app.vantrel.com";
inline constexpr std::string_view kBuiltInControlPlaneHost = "app.vantrel.com";
inline constexpr std::string_view kControlPlaneUserAgent = "VantrelMarn/" MARN_VERSION;

// The base URL for pairing, updates and the zoza page: VANTREL_MARN_API (trimmed of white space
// and every trailing "/") when it is set, valid UTF-8 and not blank; else `stored` (zoza.json's
// "controlPlane") as stored; else the built-in base. Nothing is checked here.
std::string control_plane_base(const std::optional<std::string>& stored);

// The host of a control-plane URL for messages; the built-in host when the URL has none.
std::string control_plane_host(const Url& url);

// localhost (exactly), 127.x.x.x or ::1.
bool is_loopback_url(const Url& url);

// A box endpoint: wss, or ws on a loopback host.
Result<Url> check_box_endpoint(std::string_view text);

// "Couldn't reach Vantrel ({host}). ..." The transport's own error is deliberately dropped.
Error control_plane_unreachable(const Url& url);

// ---- HTTP ---------------------------------------------------------------------------------------

// One answer: its status and, when asked for, its whole body.
struct HttpAnswer {
  long status = 0;
  std::string body;
};

// A blocking HTTPS client: certificates and host names always checked, redirects never
// followed, only http and https, one time limit for each whole request. A plain value holding
// its settings; each request makes its own transfer, so one client may serve several threads.
class HttpClient {
 public:
  HttpClient(std::string user_agent, std::optional<std::string> ca_file, std::chrono::milliseconds post_limit)
      : user_agent_(std::move(user_agent)), ca_file_(std::move(ca_file)), post_limit_(post_limit) {}

  // POSTs `body` (none: an empty body) with `headers` ("name: value" each), within the client's
  // post limit. The answer's body is read only when `read_body`. Any failure to send or to
  // receive is an error.
  Result<HttpAnswer> post(const Url& url, const std::vector<std::string>& headers,
                          std::optional<std::string_view> body, bool read_body) const;
  // GETs `url` within `limit`, reading a body of at most `max_body` bytes ("the answer is too
  // large" beyond).
  Result<HttpAnswer> get(const Url& url, const std::vector<std::string>& headers,
                         std::chrono::milliseconds limit, std::size_t max_body) const;

 private:
  struct Limits {
    std::chrono::milliseconds time;
    bool read_body = false;
    std::size_t max_body = 0;
  };
  Result<HttpAnswer> perform(const Url& url, const std::vector<std::string>& headers,
                             std::optional<std::string_view> body, bool get, const Limits& limits) const;

  std::string user_agent_;
  std::optional<std::string> ca_file_;
  std::chrono::milliseconds post_limit_;
};

// The parsed base URL and the client of one flow.
struct ApiClient {
  Url base;
  HttpClient http;
};

// Checks the base ("bad URL {}", or "{}: {host} must be reached over https" unless it is https
// or http on a loopback host) and builds the client, trusting the certificate authority file
// `ca_file` in place of the system's when there is one (a test's own). Each POST keeps to
// `request_limit` (the core's HTTP request limit).
Result<ApiClient> api_client(std::string_view base, std::optional<std::string> ca_file = std::nullopt,
                             std::chrono::milliseconds request_limit = Durations{}.http_request);

// ---- the pairing API's records ----------------------------------------------------------------

struct PairRequest {
  std::string name;
  std::string os;
  std::string app_version;
};

struct ApiError {
  std::string code;
  std::string message;
};

struct PairStart {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::uint64_t interval = 0;    // seconds between polls
  std::uint64_t expires_in = 0;  // seconds the code stays valid
};

// Present only when all four keys came once each, as texts.
struct PollLinked {
  std::string credential;
  std::string device_id;
  std::string endpoint;
  std::string box_name;
};

struct PollBody {
  std::string status;
  std::optional<PollLinked> linked;
};

template <class T>
struct Envelope {
  std::optional<T> data;
  std::optional<ApiError> error;
};

// The request bodies: compact JSON, keys in their listed order.
std::string pair_request_json(const PairRequest& request);
std::string poll_request_json(std::string_view device_code);

// Strict readers of the answer bodies; the error says what didn't fit.
Result<Envelope<PairStart>> read_pair_start_envelope(std::string_view body);
Result<Envelope<PollBody>> read_poll_envelope(std::string_view body);

// ---- reading the answers ----------------------------------------------------------------------

// The answer of a poll once read.
struct PollOutcome {
  enum class Kind { pending, slow_down, linked, denied, expired };
  Kind kind = Kind::pending;
  PollLinked linked;  // kind linked
  Url endpoint;       // kind linked: the checked box endpoint
};

// "the code was declined on {host}" or "the code expired before it was approved".
Error poll_end_error(PollOutcome::Kind kind);

// `sent` is what the client's post gave; `base` names the control plane in messages.
Result<PairStart> read_pair_start_answer(const Url& base, const Result<HttpAnswer>& sent);
Result<PollOutcome> read_poll_answer(const Url& base, const Result<HttpAnswer>& sent);
Result<void> read_unlink_answer(const Url& base, const Result<HttpAnswer>& sent);

// "{host} answered 503 Service Unavailable"
Error answered_error(long status);
// "503 Service Unavailable": the status with its standard reason phrase.
std::string status_text(long status);

// ---- the calls (blocking) ----------------------------------------------------------------------

Result<PairStart> start_pairing_request(const ApiClient& client, const PairRequest& request);
Result<PollOutcome> poll_pairing_request(const ApiClient& client, std::string_view device_code);
Result<void> unlink_device_request(const ApiClient& client, std::string_view credential);

// The URL of a call: `path` (starting with "/") resolved against the base, so the base's own
// path, query and fragment are replaced.
Result<Url> api_url(const Url& base, std::string_view path);

}  // namespace marn
