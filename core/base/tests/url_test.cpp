#include "core/base/url.hpp"

#include <gtest/gtest.h>

namespace marn {
namespace {

using Kind = UrlHost::Kind;

struct HostCase {
  const char* name;
  const char* url;
  Kind kind;
  std::uint32_t ipv4;  // for Kind::ipv4
  const char* text;    // the host as serialized
};

// The host's kind and value are what a guard decides on, so each notation must land on the
// address it names, not merely print the same.
const HostCase kHostCases[] = {
    {"dotted", "http://127.0.0.1/", Kind::ipv4, 0x7F000001, "127.0.0.1"},
    {"hex first part", "http://0x7f.1/", Kind::ipv4, 0x7F000001, "127.0.0.1"},
    {"octal first part", "http://0177.0.0.1/", Kind::ipv4, 0x7F000001, "127.0.0.1"},
    {"two parts", "http://127.1/", Kind::ipv4, 0x7F000001, "127.0.0.1"},
    {"one number", "http://2130706433/", Kind::ipv4, 0x7F000001, "127.0.0.1"},
    {"trailing dot", "http://10.0.0.1./", Kind::ipv4, 0x0A000001, "10.0.0.1"},
    {"percent-encoded", "http://%31%32%37.0.0.1/", Kind::ipv4, 0x7F000001, "127.0.0.1"},
    {"full-width digits", "http://\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97.0.0.1/", Kind::ipv4, 0x7F000001,
     "127.0.0.1"},
    {"domain lower-cased", "http://LocalHost/", Kind::domain, 0, "localhost"},
    {"unicode domain", "http://b\xc3\xbc" "cher.de/", Kind::domain, 0, "xn--bcher-kva.de"},
    {"ipv6 loopback", "http://[0:0::1]/", Kind::ipv6, 0, "[::1]"},
    {"ipv6 with ipv4 tail", "http://[::ffff:192.168.0.1]/", Kind::ipv6, 0, "[::ffff:c0a8:1]"},
    {"opaque host kept", "foo://Ex%41mple/", Kind::opaque, 0, "Ex%41mple"},
    {"file localhost is empty", "file://localhost/x", Kind::empty, 0, ""},
};

TEST(UrlParser, HostKinds) {
  for (const auto& c : kHostCases) {
    SCOPED_TRACE(c.name);
    auto url = parse_url(c.url);
    ASSERT_TRUE(url.ok()) << url.error().full();
    ASSERT_TRUE(url->host.has_value());
    EXPECT_EQ(url->host->kind, c.kind);
    EXPECT_EQ(url->host->serialize(), c.text);
    if (c.kind == Kind::ipv4) {
      EXPECT_EQ(url->host->ipv4, c.ipv4);
    }
  }
}

TEST(UrlParser, Ipv6Pieces) {
  auto url = parse_url("http://[2001:db8::ffff:1.2.3.4]/");
  ASSERT_TRUE(url.ok());
  const std::array<std::uint16_t, 8> want{0x2001, 0x0db8, 0, 0, 0, 0xffff, 0x0102, 0x0304};
  EXPECT_EQ(url->host->ipv6, want);
}

struct RefusedCase {
  const char* name;
  const char* url;
};

const RefusedCase kRefused[] = {
    {"no scheme", "example.com/x"},            // a relative reference needs a base
    {"empty special host", "http://?q"},       // http always has a host
    {"port too large", "http://h:65536/"},     // ports are 16-bit
    {"port not a number", "http://h:8o/"},     // letters in a port
    {"ipv4 part too large", "http://1.256.0.0/"},  // only the last part may pass 255
    {"too many ipv4 parts", "http://1.2.3.4.5/"},  // ends in a number, so it must be an address
    {"bad ipv6", "http://[1::2::3]/"},         // two compressions
    {"space in host", "http://a b/"},          // forbidden in a host
    {"encoded slash in host", "http://a%2fb/"}, // decodes to a forbidden character
    {"bad punycode", "http://xn--a.com/"},     // not valid punycode
    {"credentials without host", "http://u@/"},
};

TEST(UrlParser, Refusals) {
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.name);
    auto url = parse_url(c.url);
    EXPECT_FALSE(url.ok()) << url->href();
    if (!url.ok()) {
      EXPECT_FALSE(url.error().text.empty());
    }
  }
}

TEST(UrlParser, ResolvesAgainstBase) {
  auto base = parse_url("https://cp.example.com:8443/some/path/?q=1#f");
  ASSERT_TRUE(base.ok());
  auto url = parse_url("/api/zoza/pair", &*base);
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->href(), "https://cp.example.com:8443/api/zoza/pair");
}

TEST(UrlParser, InvalidUtf8BecomesReplacement) {
  // A stray byte must not vanish or merge with its neighbour; it is encoded as U+FFFD.
  auto url = parse_url("https://example.com/a\xff" "b");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->pathname(), "/a%EF%BF%BDb");
}

}  // namespace
}  // namespace marn
