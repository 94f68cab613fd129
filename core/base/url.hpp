#pragma once

// The URL parser (WHATWG URL Standard) and its parsed record. Core/base, pure functions.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace marn {

// The host of a parsed URL. Domains are already lower-cased and in their ASCII (punycode) form,
// so two hosts that a browser treats as the same compare equal here.
struct UrlHost {
  enum class Kind { domain, ipv4, ipv6, opaque, empty };
  Kind kind = Kind::empty;
  std::string text;                    // domain or opaque host; empty otherwise
  std::uint32_t ipv4 = 0;              // kind ipv4, host byte order
  std::array<std::uint16_t, 8> ipv6{}; // kind ipv6, pieces in order

  // "example.com", "127.0.0.1", "[::1]", or "" for the empty host.
  std::string serialize() const;
};

// A URL as the web's URL parser leaves it: parsed once, then read field by field. A plain value;
// safe to copy and to read from any thread.
struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  std::optional<UrlHost> host;
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  bool has_opaque_path = false;
  std::string opaque_path;  // when has_opaque_path ("text/plain,hi" of a data: URL)
  std::vector<std::string> path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool special() const;
  std::string href() const;
  std::string protocol() const;     // "https:"
  std::string host_text() const;    // "example.com:8443", "" without a host
  std::string hostname() const;     // "example.com", "[::1]"
  std::string port_text() const;    // "8443" or ""
  std::string pathname() const;     // "/a/b"
  std::string search() const;       // "?q" or ""
  std::string hash() const;         // "#f" or ""
};

// Parses `input` by the web's URL rules, relative to `base` when one is given. The error says
// briefly why the text is not a URL.
Result<Url> parse_url(std::string_view input, const Url* base = nullptr);

// The web's host parser on its own: `opaque` for hosts of schemes that aren't special.
Result<UrlHost> parse_host(std::string_view input, bool opaque = false);

// The scheme's default port (80 for http and ws, 443 for https and wss, 21 for ftp).
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace marn
