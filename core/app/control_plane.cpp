#include "core/app/control_plane.hpp"

#include <curl/curl.h>
#include <unicode/uchar.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/durations.hpp"
#include "core/base/json.hpp"
#include "core/base/json_reader.hpp"
#include "core/base/json_write.hpp"
#include "core/base/utf8.hpp"

namespace marn {
namespace {

// A control plane answers with a small JSON envelope; anything far larger is not one, and
// reading it whole would only spend memory.
constexpr std::size_t kMaxAnswerBytes = 4 * 1024 * 1024;

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

// `text` without Unicode white space at either end (the text is valid UTF-8).
std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last character that isn't white space
  bool seen = false;
  for (std::size_t pos = 0; pos < text.size();) {
    Utf8Step step = utf8_step(text, pos);
    if (!is_white_space(step.ch)) {
      if (!seen) begin = pos;
      seen = true;
      end = pos + step.len;
    }
    pos += step.len;
  }
  return seen ? text.substr(begin, end - begin) : std::string_view();
}

std::string_view strip_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

const char* reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

Error didnt_answer(const Url& base, long status) {
  return Error(fmt::format(
      "Couldn't reach Vantrel: {} didn't answer like Vantrel does (HTTP {}).                      "
      "Try again in a minute; if it keeps happening, this computer may be                      "
      "pointed at the wrong address.",
      control_plane_host(base), status));
}

bool success_status(long status) { return status >= 200 && status <= 299; }

// ---- record readers ----

ApiError read_api_error(ObjectReader& r) {
  ApiError e;
  e.code = r.required<std::string>("code");
  e.message = r.required<std::string>("message");
  return e;
}

PairStart read_pair_start(ObjectReader& r) {
  PairStart s;
  s.device_code = r.required<std::string>("deviceCode");
  s.user_code = r.required<std::string>("userCode");
  s.verification_uri = r.required<std::string>("verificationUri");
  s.interval = r.required<std::uint64_t>("interval");
  s.expires_in = r.required<std::uint64_t>("expiresIn");
  return s;
}

PollBody read_poll_body(ObjectReader& r) {
  PollBody b;
  b.status = r.required<std::string>("status");
  // These four never make the answer unreadable: any of them missing, repeated or not a text
  // only means there is no linked record.
  auto credential = r.lenient<std::string>("credential");
  auto device_id = r.lenient<std::string>("deviceId");
  auto endpoint = r.lenient<std::string>("endpoint");
  auto box_name = r.lenient<std::string>("boxName");
  if (credential && device_id && endpoint && box_name) {
    b.linked = PollLinked{std::move(*credential), std::move(*device_id), std::move(*endpoint),
                          std::move(*box_name)};
  }
  return b;
}

template <class T, class F>
Result<Envelope<T>> read_envelope(std::string_view body, F read_payload) {
  return read_json_object(body, [&](ObjectReader& r) {
    Envelope<T> e;
    e.data = r.nullable("data", record_reader(read_payload));
    e.error = r.nullable("error", record_reader(read_api_error));
    return e;
  });
}

// Steps 4 and 5 of reading an answer: the payload when there is one and the status is a
// success, else the API's error or the status.
template <class T>
Result<T> settle(Envelope<T>&& envelope, long status) {
  if (!envelope.data || !success_status(status)) {
    if (envelope.error) return Error(fmt::format("{} ({})", envelope.error->message, envelope.error->code));
    return answered_error(status);
  }
  return std::move(*envelope.data);
}

// ---- libcurl ----

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  std::string body;
  bool keep = false;
  std::size_t max_bytes = kMaxAnswerBytes;
  bool too_large = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  if (!sink->keep) return n;
  if (sink->body.size() + n > sink->max_bytes) {
    sink->too_large = true;
    return 0;  // ends the transfer
  }
  sink->body.append(data, n);
  return n;
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::string control_plane_base(const std::optional<std::string>& stored) {
  if (const char* env = std::getenv("VANTREL_MARN_API"); env != nullptr && utf8_valid(env)) {
    std::string_view trimmed = trim_unicode(env);
    if (!trimmed.empty()) return std::string(strip_trailing_slashes(trimmed));
  }
  if (stored) return *stored;
  return std::string(kBuiltInControlPlane);
}

std::string control_plane_host(const Url& url) {
  if (!url.host || url.host->kind == UrlHost::Kind::empty) return std::string(kBuiltInControlPlaneHost);
  return url.host->serialize();
}

bool is_loopback_url(const Url& url) {
  if (!url.host) return false;
  switch (url.host->kind) {
    case UrlHost::Kind::domain:
      return url.host->text == "localhost";
    case UrlHost::Kind::ipv4:
      return (url.host->ipv4 >> 24) == 127;
    case UrlHost::Kind::ipv6:
      return url.host->ipv6 == std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1};
    default:
      return false;
  }
}

Result<Url> check_box_endpoint(std::string_view text) {
  auto url = parse_url(text);
  if (!url) return Error(fmt::format("bad URL {}", text), std::move(url).error());
  if (url->scheme == "wss" || (url->scheme == "ws" && is_loopback_url(*url))) return url;
  return Error(fmt::format("{}: the box must be reached over wss", text));
}

Error control_plane_unreachable(const Url& url) {
  return Error(fmt::format(
      "Couldn't reach Vantrel ({}). Check this computer's internet connection and try again.",
      control_plane_host(url)));
}

Error answered_error(long status) {
  return Error(fmt::format("{} answered {} {}", kBuiltInControlPlaneHost, status, reason_phrase(status)));
}

Result<ApiClient> api_client(std::string_view base, std::optional<std::string> ca_file,
                             std::chrono::milliseconds request_limit) {
  auto url = parse_url(base);
  if (!url) return Error(fmt::format("bad URL {}", base), std::move(url).error());
  if (url->scheme != "https" && !(url->scheme == "http" && is_loopback_url(*url))) {
    return Error(fmt::format("{}: {} must be reached over https", base, kBuiltInControlPlaneHost));
  }
  init_curl_once();
  return ApiClient{std::move(*url), HttpClient(std::string(kControlPlaneUserAgent), std::move(ca_file), request_limit)};
}

Result<Url> api_url(const Url& base, std::string_view path) {
  auto url = parse_url(path, &base);
  if (!url) return Error(fmt::format("bad URL {}", path), std::move(url).error());
  return url;
}

namespace {

// The URL for messages: a URL's username and password never reach a text.
std::string href_for_messages(const Url& url) {
  Url shown = url;
  shown.username.clear();
  shown.password.clear();
  return shown.href();
}

}  // namespace

// One request: GET when `body` is none and `get`, else POST with the body.
Result<HttpAnswer> HttpClient::perform(const Url& url, const std::vector<std::string>& headers,
                                       std::optional<std::string_view> body, bool get, const Limits& limits) const {
  init_curl_once();
  std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
  if (!h) return Error("the HTTP client can't be made");
  const std::string href = url.href();
  std::unique_ptr<curl_slist, SlistDeleter> list;
  for (const auto& header : headers) {
    curl_slist* next = curl_slist_append(list.get(), header.c_str());
    if (next == nullptr) return Error("the HTTP client can't be made");
    list.release();
    list.reset(next);
  }
  // curl would otherwise wait for a "100 Continue" before a larger body; and without a body it
  // would still name a form as the content type.
  for (const char* drop : {"Expect:", body || get ? nullptr : "Content-Type:"}) {
    if (drop == nullptr) continue;
    if (curl_slist* next = curl_slist_append(list.get(), drop); next != nullptr) {
      list.release();
      list.reset(next);
    }
  }
  Sink sink;
  sink.keep = limits.read_body;
  sink.max_bytes = limits.max_body;
  char detail[CURL_ERROR_SIZE] = {};
  const std::string_view payload = body.value_or(std::string_view());

  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, href.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (ca_file_) curl_easy_setopt(c, CURLOPT_CAINFO, ca_file_->c_str());
  curl_easy_setopt(c, CURLOPT_USERAGENT, user_agent_.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.time.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (get) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // Never a null pointer: curl would then read the body from standard input.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.empty() ? "" : payload.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);

  const CURLcode rc = curl_easy_perform(c);
  if (sink.too_large) return Error("the answer is too large");
  if (rc != CURLE_OK) {
    std::string text = detail[0] != '\0' ? detail : curl_easy_strerror(rc);
    // curl's own text may quote the URL it was given.
    if (const std::string shown = href_for_messages(url); shown != href) {
      for (std::size_t at = text.find(href); at != std::string::npos; at = text.find(href, at)) text.replace(at, href.size(), shown);
    }
    return Error(fmt::format("requesting {}", href_for_messages(url)), Error(std::move(text)));
  }
  HttpAnswer answer;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.body = std::move(sink.body);
  return answer;
}

Result<HttpAnswer> HttpClient::post(const Url& url, const std::vector<std::string>& headers,
                                    std::optional<std::string_view> body, bool read_body) const {
  return perform(url, headers, body, false, Limits{post_limit_, read_body, kMaxAnswerBytes});
}

Result<HttpAnswer> HttpClient::get(const Url& url, const std::vector<std::string>& headers,
                                   std::chrono::milliseconds limit, std::size_t max_body) const {
  return perform(url, headers, std::nullopt, true, Limits{limit, true, max_body});
}

std::string status_text(long status) { return fmt::format("{} {}", status, reason_phrase(status)); }

// ---- records ----

std::string pair_request_json(const PairRequest& request) {
  nlohmann::ordered_json j;
  j["name"] = request.name;
  j["os"] = request.os;
  j["appVersion"] = request.app_version;
  return write_declared(j);
}

std::string poll_request_json(std::string_view device_code) {
  nlohmann::ordered_json j;
  j["deviceCode"] = std::string(device_code);
  return write_declared(j);
}

Result<Envelope<PairStart>> read_pair_start_envelope(std::string_view body) {
  return read_envelope<PairStart>(body, read_pair_start);
}

Result<Envelope<PollBody>> read_poll_envelope(std::string_view body) {
  return read_envelope<PollBody>(body, read_poll_body);
}

// ---- answers ----

Error poll_end_error(PollOutcome::Kind kind) {
  if (kind == PollOutcome::Kind::denied) {
    return Error(fmt::format("the code was declined on {}", kBuiltInControlPlaneHost));
  }
  return Error("the code expired before it was approved");
}

Result<PairStart> read_pair_start_answer(const Url& base, const Result<HttpAnswer>& sent) {
  if (!sent) return control_plane_unreachable(base);
  auto envelope = read_pair_start_envelope(sent->body);
  if (!envelope) return didnt_answer(base, sent->status);
  return settle(std::move(*envelope), sent->status);
}

Result<PollOutcome> read_poll_answer(const Url& base, const Result<HttpAnswer>& sent) {
  if (!sent) return control_plane_unreachable(base);
  PollOutcome outcome;
  if (sent->status == 429) {
    outcome.kind = PollOutcome::Kind::slow_down;
    return outcome;
  }
  auto envelope = read_poll_envelope(sent->body);
  if (!envelope) return didnt_answer(base, sent->status);
  auto body = settle(std::move(*envelope), sent->status);
  if (!body) return std::move(body).error();
  const std::string& status = body->status;
  if (status == "pending") {
    outcome.kind = PollOutcome::Kind::pending;
  } else if (status == "denied") {
    outcome.kind = PollOutcome::Kind::denied;
  } else if (status == "expired") {
    outcome.kind = PollOutcome::Kind::expired;
  } else if (status == "linked") {
    if (!body->linked) return Error("linked without a credential");
    auto endpoint = check_box_endpoint(body->linked->endpoint);
    if (!endpoint) return std::move(endpoint).error();
    outcome.kind = PollOutcome::Kind::linked;
    outcome.linked = std::move(*body->linked);
    outcome.endpoint = std::move(*endpoint);
  } else {
    return Error(fmt::format("unknown pairing status {}", status));
  }
  return outcome;
}

Result<void> read_unlink_answer(const Url& base, const Result<HttpAnswer>& sent) {
  if (!sent) return control_plane_unreachable(base);
  if (success_status(sent->status) || sent->status == 401) return Ok{};
  return answered_error(sent->status);
}

// ---- calls ----

Result<PairStart> start_pairing_request(const ApiClient& client, const PairRequest& request) {
  auto url = api_url(client.base, "/api/zoza/pair");
  if (!url) return std::move(url).error();
  const std::string body = pair_request_json(request);
  return read_pair_start_answer(client.base,
                                client.http.post(*url, {"content-type: application/json"}, body, true));
}

Result<PollOutcome> poll_pairing_request(const ApiClient& client, std::string_view device_code) {
  auto url = api_url(client.base, "/api/zoza/pair/poll");
  if (!url) return std::move(url).error();
  const std::string body = poll_request_json(device_code);
  return read_poll_answer(client.base, client.http.post(*url, {"content-type: application/json"}, body, true));
}

Result<void> unlink_device_request(const ApiClient& client, std::string_view credential) {
  // A line break would end the header early and let the rest pose as headers of its own.
  for (char ch : credential) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b == 0x7F) return Error("the zoza credential holds a character a header can't carry");
  }
  auto url = api_url(client.base, "/api/zoza/device/unlink");
  if (!url) return std::move(url).error();
  const std::string authorization = fmt::format("authorization: Bearer {}", credential);
  return read_unlink_answer(client.base, client.http.post(*url, {authorization}, std::nullopt, false));
}

}  // namespace marn
