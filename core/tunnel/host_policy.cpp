#include "core/tunnel/host_policy.hpp"

#include <fmt/format.h>

namespace marn {
namespace {

std::optional<Ipv4Bytes> parse_ipv4(std::string_view s) {
  Ipv4Bytes out{};
  std::size_t part = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    unsigned value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 4) {
      value = value * 10 + static_cast<unsigned>(s[i] - '0');
      ++i;
    }
    std::size_t digits = i - start;
    // An octet with a leading zero would read as octal to some resolvers; it is no address here.
    if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && s[start] == '0')) return std::nullopt;
    out[part++] = static_cast<std::uint8_t>(value);
    if (part == 4) break;
    if (i >= s.size() || s[i] != '.') return std::nullopt;
    ++i;
  }
  if (i != s.size()) return std::nullopt;
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Ipv6Bytes> parse_ipv6(std::string_view s) {
  std::array<std::uint16_t, 8> groups{};
  int count = 0;
  int gap = -1;  // index in `groups` where "::" stands
  std::size_t i = 0;
  if (s.starts_with("::")) {
    gap = 0;
    i = 2;
  } else if (s.starts_with(":")) {
    return std::nullopt;
  }
  while (i < s.size()) {
    std::size_t colon = s.find(':', i);
    std::string_view token = s.substr(i, colon == std::string_view::npos ? std::string_view::npos : colon - i);
    if (token.find('.') != std::string_view::npos) {
      // A dotted IPv4 part stands only at the end, in the place of the last two groups.
      if (colon != std::string_view::npos || count > 6) return std::nullopt;
      auto v4 = parse_ipv4(token);
      if (!v4) return std::nullopt;
      groups[count++] = static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]);
      groups[count++] = static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]);
      i = s.size();
      break;
    }
    if (token.empty() || token.size() > 4 || count == 8) return std::nullopt;
    unsigned value = 0;
    for (char c : token) {
      int h = hex_value(c);
      if (h < 0) return std::nullopt;
      value = value * 16 + static_cast<unsigned>(h);
    }
    groups[count++] = static_cast<std::uint16_t>(value);
    if (colon == std::string_view::npos) break;
    if (colon + 1 < s.size() && s[colon + 1] == ':') {
      if (gap >= 0) return std::nullopt;
      gap = count;
      i = colon + 2;
    } else {
      i = colon + 1;
      if (i == s.size()) return std::nullopt;  // a lone ':' at the end
    }
  }
  // "::" stands for at least one group of zeros.
  if (gap < 0 ? count != 8 : count > 7) return std::nullopt;
  std::array<std::uint16_t, 8> full{};
  if (gap < 0) {
    full = groups;
  } else {
    int tail = count - gap;
    for (int k = 0; k < gap; ++k) full[k] = groups[k];
    for (int k = 0; k < tail; ++k) full[8 - tail + k] = groups[gap + k];
  }
  Ipv6Bytes out{};
  for (int k = 0; k < 8; ++k) {
    out[2 * k] = static_cast<std::uint8_t>(full[k] >> 8);
    out[2 * k + 1] = static_cast<std::uint8_t>(full[k] & 0xff);
  }
  return out;
}

bool is_v4_mapped(const Ipv6Bytes& b) {
  for (int k = 0; k < 10; ++k) {
    if (b[k] != 0) return false;
  }
  return b[10] == 0xff && b[11] == 0xff;
}

std::string v4_text(const std::uint8_t* b) { return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]); }

std::string v6_text(const Ipv6Bytes& b) {
  if (is_v4_mapped(b)) return "::ffff:" + v4_text(b.data() + 12);
  std::array<unsigned, 8> g{};
  for (int k = 0; k < 8; ++k) g[k] = static_cast<unsigned>(b[2 * k] << 8 | b[2 * k + 1]);
  // The longest run of two or more zero groups becomes "::"; the first one on a tie.
  int best = -1;
  int best_len = 1;
  for (int k = 0; k < 8;) {
    if (g[k] != 0) {
      ++k;
      continue;
    }
    int start = k;
    while (k < 8 && g[k] == 0) ++k;
    if (k - start > best_len) {
      best = start;
      best_len = k - start;
    }
  }
  std::string out;
  for (int k = 0; k < 8; ++k) {
    if (k == best) {
      out += "::";
      k += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[k]);
  }
  return out;
}

constexpr std::string_view kLocalNameRefusal = "local network names are not reachable through Marn";

}  // namespace

IpAddress IpAddress::from_v4(const Ipv4Bytes& b) {
  IpAddress ip;
  for (int k = 0; k < 4; ++k) ip.bytes[k] = b[k];
  return ip;
}

IpAddress IpAddress::from_v6(const Ipv6Bytes& b) {
  IpAddress ip;
  ip.v6 = true;
  ip.bytes = b;
  return ip;
}

Ipv4Bytes IpAddress::v4_bytes() const { return {bytes[0], bytes[1], bytes[2], bytes[3]}; }

std::optional<IpAddress> parse_ip(std::string_view text) {
  if (text.find(':') != std::string_view::npos) {
    if (auto b = parse_ipv6(text)) return IpAddress::from_v6(*b);
    return std::nullopt;
  }
  if (auto b = parse_ipv4(text)) return IpAddress::from_v4(*b);
  return std::nullopt;
}

std::string ip_text(const IpAddress& ip) { return ip.v6 ? v6_text(ip.bytes) : v4_text(ip.bytes.data()); }

bool is_public_ipv4(const Ipv4Bytes& ip) {
  const std::uint32_t a = static_cast<std::uint32_t>(ip[0]) << 24 | static_cast<std::uint32_t>(ip[1]) << 16 |
                          static_cast<std::uint32_t>(ip[2]) << 8 | ip[3];
  struct Range {
    std::uint32_t base;
    int prefix;
  };
  static constexpr Range kDenied[] = {
      {0x00000000, 8},   // this network
      {0x0a000000, 8},   // private
      {0x64400000, 10},  // shared address space
      {0x7f000000, 8},   // loopback
      {0xa9fe0000, 16},  // link-local
      {0xac100000, 12},  // private
      {0xc0000000, 24},  // protocol assignments
      {0xc0000200, 24},  // documentation
      {0xc0a80000, 16},  // private
      {0xc6120000, 15},  // benchmarking
      {0xc6336400, 24},  // documentation
      {0xcb007100, 24},  // documentation
      {0xe0000000, 4},   // multicast
      {0xf0000000, 4},   // reserved and broadcast
  };
  for (const Range& r : kDenied) {
    const std::uint32_t mask = ~std::uint32_t{0} << (32 - r.prefix);
    if ((a & mask) == r.base) return false;
  }
  return true;
}

namespace {

// The IPv4 address an IPv6 address carries, for the forms that hand it to an IPv4 network on
// the way: mapped and IPv4-compatible (::/96), SIIT (::ffff:0:0:0/96), 6to4 (2002::/16) and
// Teredo's client (2001::/32, stored inverted). NAT64's prefixes are refused whole below.
std::optional<Ipv4Bytes> embedded_v4(const Ipv6Bytes& b) {
  auto zero = [&](int from, int to) {
    for (int k = from; k < to; ++k) {
      if (b[k] != 0) return false;
    }
    return true;
  };
  const Ipv4Bytes tail{b[12], b[13], b[14], b[15]};
  if (is_v4_mapped(b)) return tail;
  if (zero(0, 12)) return tail;
  if (zero(0, 8) && b[8] == 0xff && b[9] == 0xff && b[10] == 0 && b[11] == 0) return tail;
  if (b[0] == 0x20 && b[1] == 0x02) return Ipv4Bytes{b[2], b[3], b[4], b[5]};
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0 && b[3] == 0) {
    return Ipv4Bytes{static_cast<std::uint8_t>(~b[12]), static_cast<std::uint8_t>(~b[13]),
                     static_cast<std::uint8_t>(~b[14]), static_cast<std::uint8_t>(~b[15])};
  }
  return std::nullopt;
}

}  // namespace

bool is_public_ip(const IpAddress& ip) {
  if (!ip.v6) return is_public_ipv4(ip.v4_bytes());
  const Ipv6Bytes& b = ip.bytes;
  if (is_v4_mapped(b)) return is_public_ipv4({b[12], b[13], b[14], b[15]});
  if (auto v4 = embedded_v4(b); v4 && !is_public_ipv4(*v4)) return false;
  auto zero = [&](int from, int to) {
    for (int k = from; k < to; ++k) {
      if (b[k] != 0) return false;
    }
    return true;
  };
  if (zero(0, 15) && (b[15] == 0 || b[15] == 1)) return false;  // unspecified, loopback
  if (b[0] == 0xff) return false;                                 // multicast
  if ((b[0] & 0xfe) == 0xfc) return false;                        // unique local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;        // link-local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return false;        // site-local
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b) return false;  // NAT64
  if (b[0] == 0x01 && b[1] == 0x00 && zero(2, 8)) return false;                    // discard-only
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;  // documentation
  if (b[0] == 0x3f && b[1] == 0xff && (b[2] & 0xf0) == 0) return false;            // documentation (3fff::/20)
  return true;
}

std::optional<OpenRefusal> check_ip_literal(const IpAddress& ip) {
  if (is_public_ip(ip)) return std::nullopt;
  return open_fail(OpenFailReason::not_allowed,
                   fmt::format("{} is on a private or local network, which Marn never reaches", ip_text(ip)));
}

std::optional<OpenRefusal> check_host(std::string_view host) {
  std::string name(host);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  while (!name.empty() && name.back() == '.') name.pop_back();

  std::string_view n = name;
  const bool local_name = n.empty() || n == "localhost" || n.ends_with(".localhost") || n.ends_with(".local") ||
                          n.ends_with(".internal") || n.ends_with(".lan") || n.ends_with(".home.arpa") ||
                          n.find_first_of(".:") == std::string_view::npos;
  if (local_name) return open_fail(OpenFailReason::not_allowed, kLocalNameRefusal);

  while (n.starts_with('[')) n.remove_prefix(1);
  while (n.ends_with(']')) n.remove_suffix(1);
  auto ip = parse_ip(n);
  if (!ip) return std::nullopt;
  return check_ip_literal(*ip);
}

}  // namespace marn
