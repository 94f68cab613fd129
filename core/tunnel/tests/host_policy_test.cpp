#include "core/tunnel/host_policy.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace marn {
namespace {

constexpr const char* kLocalName = "local network names are not reachable through Marn";

std::string private_text(const char* address) {
  return std::string(address) + " is on a private or local network, which Marn never reaches";
}

IpAddress ip(const char* text) {
  auto parsed = parse_ip(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(IpAddress{});
}

struct HostCase {
  const char* name;
  const char* host;
  const char* refusal;  // null: the host passes
};

TEST(CheckHost, JudgesNamesAndLiterals) {
  const std::string loop = private_text("127.0.0.1");
  const std::string loop6 = private_text("::1");
  const std::string ten = private_text("10.1.2.3");
  const std::string mapped = private_text("::ffff:192.168.1.1");
  const std::string link = private_text("fe80::1");
  const HostCase cases[] = {
      {"localhost upper case", "LOCALHOST", kLocalName},
      {"localhost with a final dot", "localhost.", kLocalName},
      {"localhost with three final dots", "localhost...", kLocalName},
      {"empty host", "", kLocalName},
      {"only dots", "...", kLocalName},
      {".local suffix", "printer.local", kLocalName},
      {".lan suffix", "nas.lan", kLocalName},
      {".home.arpa suffix", "router.home.arpa", kLocalName},
      {".internal suffix", "db.corp.internal", kLocalName},
      {".localhost suffix", "app.localhost", kLocalName},
      {"suffix in upper case with a final dot", "Printer.LOCAL.", kLocalName},
      {"local as a first label", "local.example.com", nullptr},  // only the end of the name counts
      {"single label local", "local", kLocalName},
      {"single label name", "intranet", kLocalName},
      {"integer form of 127.0.0.1", "2130706433", kLocalName},  // single label: no dot, no colon
      {"ordinary name", "example.com", nullptr},
      {"name in upper case", "EXAMPLE.COM.", nullptr},
      {"loopback literal", "127.0.0.1", loop.c_str()},
      {"bracketed IPv6 loopback", "[::1]", loop6.c_str()},
      {"private literal with final dot", "10.1.2.3.", ten.c_str()},
      {"bracketed mapped private", "[::ffff:192.168.1.1]", mapped.c_str()},
      {"mapped public", "::ffff:1.2.3.4", nullptr},
      {"leading-zero octet is a name", "0127.0.0.1", nullptr},  // judged later by its resolved addresses
      {"public literal", "8.8.8.8", nullptr},
      {"public IPv6 literal", "[2001:db9::1]", nullptr},
      {"upper-case IPv6 literal", "[FE80::1]", link.c_str()},
  };
  for (const HostCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = check_host(c.host);
    if (c.refusal == nullptr) {
      EXPECT_FALSE(got.has_value()) << got->message;
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->message, c.refusal);
      EXPECT_EQ(got->reason, OpenFailReason::not_allowed);
    }
  }
}

struct PublicCase {
  const char* address;
  bool is_public;
};

TEST(IsPublicIp, FollowsTheDenyLists) {
  const PublicCase cases[] = {
      {"0.0.0.0", false},         {"0.255.255.255", false},   {"1.0.0.0", true},
      {"10.0.0.1", false},        {"11.0.0.0", true},         {"100.63.255.255", true},
      {"100.64.0.0", false},      {"100.127.255.255", false}, {"100.128.0.0", true},
      {"127.0.0.1", false},       {"127.255.255.255", false}, {"169.254.1.1", false},
      {"169.255.0.0", true},      {"172.15.255.255", true},   {"172.16.0.0", false},
      {"172.31.255.255", false},  {"172.32.0.0", true},       {"192.0.0.9", false},
      {"192.0.0.255", false},     {"192.0.1.1", true},        {"192.0.2.1", false},
      {"192.88.99.1", true},      {"192.168.0.1", false},     {"192.169.0.0", true},
      {"198.17.255.255", true},   {"198.18.0.0", false},      {"198.19.255.255", false},
      {"198.20.0.0", true},       {"198.51.100.7", false},    {"203.0.113.7", false},
      {"203.0.114.0", true},      {"223.255.255.255", true},  {"224.0.0.1", false},
      {"239.255.255.255", false}, {"240.0.0.1", false},       {"255.255.255.255", false},
      {"::", false},              {"::1", false},
      {"fe80::1", false},         {"febf::1", false},         {"fec0::1", false},
      {"feff::1", false},         {"fe7f::1", true},          {"fd12::1", false},
      {"fc00::1", false},         {"fbff::1", true},          {"ff02::1", false},
      {"64:ff9b::c0a8:101", false}, {"64:ff9c::1", true},     {"100::1", false},
      {"100::ffff:ffff:ffff:ffff", false}, {"100:0:0:1::1", true}, {"2001:db8::1", false},
      {"2001:db9::1", true},      {"::ffff:127.0.0.1", false}, {"::ffff:1.2.3.4", true},
      {"2606:4700::1111", true},
      // Forms that carry an IPv4 address are judged by it as well.
      {"::127.0.0.1", false},     {"::10.1.2.3", false},      {"::2", false},  // IPv4-compatible
      {"::1.2.3.4", true},        {"::ffff:0:7f00:1", false}, {"::ffff:0:c0a8:101", false},  // SIIT
      {"::ffff:0:102:304", true}, {"2002:7f00:1::1", false},  {"2002:c0a8:101::", false},  // 6to4
      {"2002:a00:1:ffff::1", false}, {"2002:102:304::1", true},
      // Teredo: the client's address is the last 32 bits inverted (80ff:fffe is 127.0.0.1).
      {"2001:0:4136:e378:8000:63bf:80ff:fffe", false}, {"2001:0:4136:e378:8000:63bf:f5ff:fffe", false},
      {"2001:0:4136:e378:8000:63bf:fefd:fcfb", true},
      {"64:ff9b::808:808", false}, {"64:ff9b:1::1", false},  // NAT64 prefixes refused whole
      {"3fff::1", false},         {"3fff:fff::1", false},     {"3ffe:ffff::1", true},
      {"3fff:1000::1", true},
  };
  for (const PublicCase& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(is_public_ip(ip(c.address)), c.is_public);
  }
}

TEST(ParseIp, AcceptsOnlyWholeStandardForms) {
  const char* rejected[] = {
      "",  "1.2.3",  "1.2.3.4.5", "256.1.1.1", "01.2.3.4",  // a leading zero is no decimal octet
      "1.2.3.4 ", " 1.2.3.4", "1..2.3", "1.2.3.", "+1.2.3.4", "0x7f.0.0.1",
      ":", ":::", "1:::2", "1::2::3", ":1::2", "1::2:", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7",
      "1:2:3:4:5:6:7:8::",  // "::" must stand for at least one group
      "12345::1", "g::1", "::1.2.3", "::1.2.3.4:5", "1:2:3:4:5:6:7:1.2.3.4", "fe80::1%eth0", "[::1]",
  };
  for (const char* text : rejected) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_ip(text).has_value());
  }
  const char* accepted[] = {"0.0.0.0", "255.255.255.255", "::", "1::", "::1", "1:2:3:4:5:6:7:8", "1::8",
                            "1:2:3:4:5:6::8", "1:2:3:4:5:6:1.2.3.4", "::ffff:10.0.0.1", "ABCD::EF"};
  for (const char* text : accepted) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(parse_ip(text).has_value());
  }
}

TEST(IpText, WritesTheCanonicalForm) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"10.0.0.255", "10.0.0.255"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longest run is compressed
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // on a tie, the first
      {"1:0:0:0:0:0:0:0", "1::"},
      {"::ffff:192.168.1.1", "::ffff:192.168.1.1"},
      {"0:0:0:0:0:ffff:c0a8:101", "::ffff:192.168.1.1"},
      {"::127.0.0.1", "::7f00:1"},  // only the mapped form is written with a dotted part
      {"fe80:0:0:0:0:0:0:abcd", "fe80::abcd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ip_text(ip(c.in)), c.out);
  }
}

TEST(FirstPublicAddr, YieldsPublicAddressesInAnswerOrder) {
  const std::vector<SocketAddress> answer = {
      {ip("10.0.0.1"), 443}, {ip("1.2.3.4"), 443}, {ip("127.0.0.1"), 443}, {ip("5.6.7.8"), 443}};
  auto it = answer.begin();
  auto first = first_public_addr(it, answer.end());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(ip_text(first->ip), "1.2.3.4");
  auto second = first_public_addr(it, answer.end());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(ip_text(second->ip), "5.6.7.8");
  EXPECT_FALSE(first_public_addr(it, answer.end()).has_value());

  const std::vector<SocketAddress> private_only = {{ip("192.168.1.1"), 80}, {ip("::1"), 80}};
  auto p = private_only.begin();
  EXPECT_FALSE(first_public_addr(p, private_only.end()).has_value());
  EXPECT_EQ(p, private_only.end());
}

TEST(OpenFail, MapsUnknownReasonBytesToOther) {
  const std::pair<int, OpenFailReason> cases[] = {
      {0, OpenFailReason::other},         {1, OpenFailReason::other},       {3, OpenFailReason::reserved},
      {6, OpenFailReason::timed_out},     {7, OpenFailReason::other},       {9, OpenFailReason::other},
      {15, OpenFailReason::other},        {16, OpenFailReason::switched_off}, {18, OpenFailReason::unavailable},
      {19, OpenFailReason::other},        {255, OpenFailReason::other},
  };
  for (auto [byte, reason] : cases) {
    SCOPED_TRACE(byte);
    EXPECT_EQ(open_fail_reason_from_byte(static_cast<std::uint8_t>(byte)), reason);
  }
}

}  // namespace
}  // namespace marn
