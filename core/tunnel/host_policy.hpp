#pragma once

// The host policy: which destinations the box may reach through this computer. Core/tunnel, pure code.

#include <array>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/open_fail.hpp"

namespace marn {

// The policy that keeps the box off this computer's own network: no loopback, no private or
// local addresses, no local network names. Plain functions without state, safe on any thread.

using Ipv4Bytes = std::array<std::uint8_t, 4>;
using Ipv6Bytes = std::array<std::uint8_t, 16>;

// One IPv4 or IPv6 address, in network byte order. An IPv4 address uses the first 4 bytes.
struct IpAddress {
  bool v6 = false;
  Ipv6Bytes bytes{};

  static IpAddress from_v4(const Ipv4Bytes& b);
  static IpAddress from_v6(const Ipv6Bytes& b);
  Ipv4Bytes v4_bytes() const;

  bool operator==(const IpAddress&) const = default;
};

// A resolved socket address: an IP address and a port.
struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;

  bool operator==(const SocketAddress&) const = default;
};

// Reads the whole text as an address: IPv4 as four decimal numbers 0 to 255 without leading
// zeros, or IPv6 in the standard forms ("::" and a trailing dotted IPv4 part included).
std::optional<IpAddress> parse_ip(std::string_view text);

// The canonical text: dotted decimal for IPv4; the compressed lower-case form for IPv6, with an
// IPv4-mapped address written "::ffff:a.b.c.d". Written here rather than by inet_ntop, whose
// output differs between platforms.
std::string ip_text(const IpAddress& ip);

bool is_public_ipv4(const Ipv4Bytes& ip);
bool is_public_ip(const IpAddress& ip);

// Nothing when the address is public, else a refusal naming it.
std::optional<OpenRefusal> check_ip_literal(const IpAddress& ip);

// Judges a host name or address text before anything is resolved: nothing when it may be
// reached (a name passes and is judged again by its resolved addresses), else a refusal.
std::optional<OpenRefusal> check_host(std::string_view host);

// Gives the next element whose address `is_public_ip` accepts and moves `it` past it, or
// nothing when the answer runs out. `ip_of` projects an element to its `IpAddress`.
template <class It, class Sentinel, class IpOf = decltype(&SocketAddress::ip)>
std::optional<std::iter_value_t<It>> first_public_addr(It& it, Sentinel end,
                                                       IpOf ip_of = &SocketAddress::ip) {
  while (it != end) {
    std::iter_value_t<It> candidate = *it;
    ++it;
    if (is_public_ip(std::invoke(ip_of, candidate))) return candidate;
  }
  return std::nullopt;
}

}  // namespace marn
