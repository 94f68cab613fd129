#include "core/web/devtools_url.hpp"

#include <curl/curl.h>

#include <charconv>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/async/blocking.hpp"
#include "core/base/utf8.hpp"
#include "core/web/browser_profile.hpp"

namespace marn {

namespace {

constexpr std::string_view kBrowserPathPrefix = "/devtools/browser/";
// The version answer is a few hundred bytes; anything far larger is not Chrome's.
constexpr std::size_t kMaxAnswerBytes = 1 << 20;

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  const auto end = s.find_last_not_of(kSpace);
  return s.substr(begin, end - begin + 1);
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const std::size_t n = size * count;
  if (body->size() + n > kMaxAnswerBytes) return 0;  // ends the transfer with an error
  body->append(data, n);
  return n;
}

std::optional<std::string> get_version(std::uint16_t port, std::chrono::milliseconds limit) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return std::nullopt;
  CURL* c = handle.get();
  const std::string url = fmt::format("http://127.0.0.1:{}/json/version", port);
  std::string body;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // The browser is on this computer: http_proxy or all_proxy must not carry the request away.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  if (curl_easy_perform(c) != CURLE_OK) return std::nullopt;
  return body;
}

}  // namespace

std::optional<DevToolsPort> parse_devtools_port(std::string_view text) {
  const auto newline = text.find('\n');
  if (newline == std::string_view::npos) return std::nullopt;
  std::string_view port_text = trim(text.substr(0, newline));
  std::string_view rest = text.substr(newline + 1);
  const std::string_view path = trim(rest.substr(0, rest.find('\n')));
  if (!port_text.empty() && port_text.front() == '+') port_text.remove_prefix(1);
  if (port_text.empty() || port_text.front() == '+' || port_text.front() == '-') return std::nullopt;
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size()) return std::nullopt;
  if (!path.starts_with(kBrowserPathPrefix)) return std::nullopt;
  return DevToolsPort{port, std::string(path)};
}

std::optional<std::string> devtools_url_blocking(const std::filesystem::path& profile_dir,
                                                  std::chrono::milliseconds request_limit) {
  std::string text;
  {
    std::ifstream in(devtools_port_file(profile_dir), std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream read;
    read << in.rdbuf();
    if (in.bad()) return std::nullopt;
    text = read.str();
  }
  if (!utf8_valid(text)) return std::nullopt;
  auto named = parse_devtools_port(text);
  if (!named) return std::nullopt;
  auto body = get_version(named->port, request_limit);
  if (!body) return std::nullopt;
  const auto answer = nlohmann::json::parse(*body, nullptr, false);
  if (!answer.is_object()) return std::nullopt;
  const auto found = answer.find("webSocketDebuggerUrl");
  if (found == answer.end() || !found->is_string()) return std::nullopt;
  if (!found->get_ref<const std::string&>().ends_with(named->path)) return std::nullopt;
  return fmt::format("ws://127.0.0.1:{}{}", named->port, named->path);
}

Task<std::optional<std::string>> devtools_url(BlockingPool& blocking, const std::filesystem::path& profile_dir,
                                              std::chrono::milliseconds request_limit) {
  auto ask = [dir = profile_dir, request_limit] { return devtools_url_blocking(dir, request_limit); };
  // The request has its own limit; the margin covers reading the file and a busy pool.
  const auto limit = request_limit * 2;
  auto got = co_await run_blocking_for(blocking, limit, std::move(ask));
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

}  // namespace marn
