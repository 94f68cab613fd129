// Feeds arbitrary bytes to the URL parser, alone and against a base, and to the control plane's
// answer readers. Any crash, sanitizer report or broken invariant (trap) is a finding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/url.hpp"
#include "core/base/utf8.hpp"
#include "core/app/control_plane.hpp"

namespace {

using namespace marn;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// What the parser writes is itself a URL that parses back to the same text.
void check_round_trip(const Url& url) {
  const std::string href = url.href();
  check(utf8_valid(href));
  auto again = parse_url(href);
  check(again.ok());
  check(again->href() == href);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto url = parse_url(text);
  if (url) check_round_trip(*url);

  static const Url bases[] = {*parse_url("https://user:pw@example.com:8443/a/b?q#f"),
                              *parse_url("file:///C:/x/y"), *parse_url("foo://h/p"),
                              *parse_url("about:blank")};
  for (const Url& base : bases) {
    auto relative = parse_url(text, &base);
    if (relative) check_round_trip(*relative);
  }
  (void)parse_host(text, false);
  (void)parse_host(text, true);

  (void)check_box_endpoint(text);
  const Url& cp = bases[0];
  const Result<HttpAnswer> answer(HttpAnswer{200, std::string(text)});
  (void)read_pair_start_answer(cp, answer);
  (void)read_poll_answer(cp, answer);
  return 0;
}
