#include "core/tunnel/frame.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace marn {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A frame header of type `type` and stream id 0x01020304, then `payload`.
Bytes wire(int type, std::string_view payload = {}) {
  Bytes out = {static_cast<std::uint8_t>(type), 1, 2, 3, 4};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes raw(std::initializer_list<int> list) {
  Bytes out;
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

constexpr std::uint32_t kId = 0x01020304;

TEST(DecodeFrame, RefusesMalformedMessages) {
  struct Case {
    const char* name;
    Bytes in;
    const char* error;
  };
  const std::string host255(255, 'h');
  const std::string host256(256, 'h');
  const std::string service65(65, 's');
  const Case cases[] = {
      {"empty message", {}, "frame too short (0 bytes)"},
      {"four bytes", raw({4, 0, 0, 0}), "frame too short (4 bytes)"},
      {"type 0", wire(0), "unknown frame type 0x00"},
      {"type 8", wire(8), "unknown frame type 0x08"},
      {"type 10", wire(10), "unknown frame type 0x0a"},
      {"type 255", wire(255, "x"), "unknown frame type 0xff"},
      {"window of 0 bytes", wire(5), "WINDOW payload must be 4 bytes"},
      {"window of 3 bytes", wire(5, std::string("\0\0\1", 3)), "WINDOW payload must be 4 bytes"},
      {"window of 5 bytes", wire(5, std::string("\0\0\0\1\0", 5)), "WINDOW payload must be 4 bytes"},
      {"open fail without reason", wire(3), "OPEN_FAIL without a reason"},
      {"open of {}", wire(1, "{}"), "bad OPEN host"},  // no service, and no host to reach
      {"open with empty host", wire(1, R"({"host":"","port":80})"), "bad OPEN host"},
      {"open with 256-byte host", wire(1, R"({"host":")" + host256 + R"("})"), "bad OPEN host"},
      {"open with null service and no host", wire(1, R"({"service":null})"), "bad OPEN host"},
      {"open with empty service", wire(1, R"({"service":""})"), "bad OPEN service"},
      {"open with 65-byte service", wire(1, R"({"service":")" + service65 + R"("})"), "bad OPEN service"},
      // The host is checked by its bytes after unescaping: 254 letters and one escaped two-byte
      // character make 256 bytes.
      {"open with escaped host over 255 bytes", wire(1, R"({"host":")" + std::string(254, 'h') + R"(\u00e9"})"),
       "bad OPEN host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode_frame(c.in);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text, c.error);
  }
}

TEST(DecodeFrame, RefusesOpenPayloadsThatAreNotTargets) {
  const char* payloads[] = {
      R"({"host":"a.com","port":65536})",   // above u16
      R"({"host":"a.com","port":-1})",      // negative
      R"({"host":"a.com","port":80.5})",    // a fraction is no port
      R"({"host":"a.com","port":"80"})",    // a string is no port
      R"({"host":null,"port":80})",         // host may be absent, never null
      R"({"host":"a.com","port":80,"host":"b.com"})",  // a key given twice
      R"({"service":5})",                   // a service is a string
      R"({"host":"a.com"} x)",              // text after the object
      R"({"host":"a.com"}{})",              // a second value
      R"(["host"])",                        // not an object
      "",                                   // not JSON
      R"({"host":"a.com")",                 // cut short
  };
  for (const char* p : payloads) {
    SCOPED_TRACE(p);
    EXPECT_FALSE(decode_frame(wire(1, p)).ok());
  }
}

TEST(DecodeFrame, ReadsOpenTargets) {
  struct Case {
    const char* name;
    std::string payload;
    OpenTarget want;
  };
  const std::string host255(255, 'h');
  const std::string service64(64, 's');
  const Case cases[] = {
      {"home internet", R"({"host":"example.com","port":443})", {"example.com", 443, std::nullopt}},
      {"null service is home internet", R"({"host":"a.com","port":80,"service":null})", {"a.com", 80, std::nullopt}},
      {"service without host", R"({"service":"exec"})", {"", 0, "exec"}},
      {"service with host", R"({"service":"files","host":"x","port":1})", {"x", 1, "files"}},
      {"keys in any order", R"({"port":8080,"host":"a.b"})", {"a.b", 8080, std::nullopt}},
      {"missing port", R"({"host":"a.b"})", {"a.b", 0, std::nullopt}},
      {"port 0 and 65535", R"({"host":"a.b","port":65535})", {"a.b", 65535, std::nullopt}},
      {"unknown key beside valid ones", R"({"host":"a.b","port":80,"extra":{"x":[1]}})", {"a.b", 80, std::nullopt}},
      {"whitespace after the object", "{\"host\":\"a.b\"} \t\r\n", {"a.b", 0, std::nullopt}},
      {"255-byte host", R"({"host":")" + host255 + R"("})", {host255, 0, std::nullopt}},
      {"64-byte service", R"({"service":")" + service64 + R"("})", {"", 0, service64}},
      {"escaped host", R"({"host":"\u0061.com"})", {"a.com", 0, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode_frame(wire(1, c.payload));
    ASSERT_TRUE(got.ok()) << got.error().full();
    EXPECT_EQ(*got, Frame(frame::Open{kId, c.want}));
  }
}

TEST(DecodeFrame, ReadsEveryOtherType) {
  struct Case {
    const char* name;
    Bytes in;
    Frame want;
  };
  const Case cases[] = {
      {"open ok", wire(2), frame::OpenOk{kId}},
      {"open ok with stray bytes", wire(2, "junk"), frame::OpenOk{kId}},
      {"end", wire(6), frame::End{kId}},
      {"end with stray bytes", wire(6, "x"), frame::End{kId}},
      {"open fail reason only", wire(3, "\x02"), frame::OpenFail{kId, OpenFailReason::not_allowed, ""}},
      {"open fail with text", wire(3, "\x04no route"), frame::OpenFail{kId, OpenFailReason::unreachable, "no route"}},
      {"open fail unknown reason 9", wire(3, "\x09x"), frame::OpenFail{kId, OpenFailReason::other, "x"}},
      {"open fail reason 0", wire(3, std::string("\0", 1)), frame::OpenFail{kId, OpenFailReason::other, ""}},
      {"open fail reason 3 kept", wire(3, "\x03"), frame::OpenFail{kId, OpenFailReason::reserved, ""}},
      {"open fail reason 18 kept", wire(3, "\x12"), frame::OpenFail{kId, OpenFailReason::unavailable, ""}},
      {"open fail invalid text", wire(3, "\x05\xff!"), frame::OpenFail{kId, OpenFailReason::refused, "\xEF\xBF\xBD!"}},
      {"data empty", wire(4), frame::Data{kId, {}}},
      {"data bytes", wire(4, std::string("\0\xff\x01", 3)), frame::Data{kId, raw({0, 0xff, 1})}},
      {"window credit 0", wire(5, std::string("\0\0\0\0", 4)), frame::Window{kId, 0}},
      {"window big-endian", wire(5, std::string("\x00\x04\x00\x01", 4)), frame::Window{kId, 262145}},
      {"window largest", wire(5, "\xff\xff\xff\xff"), frame::Window{kId, 0xffffffffu}},
      {"reset empty", wire(7), frame::Reset{kId, ""}},
      {"reset text", wire(7, "flow control violated"), frame::Reset{kId, "flow control violated"}},
      {"reset invalid byte", wire(7, "a\x80z"), frame::Reset{kId, "a\xEF\xBF\xBDz"}},
      {"reset cut sequence", wire(7, "\xE2\x82"), frame::Reset{kId, "\xEF\xBF\xBD"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode_frame(c.in);
    ASSERT_TRUE(got.ok()) << got.error().full();
    EXPECT_EQ(*got, c.want);
    Bytes owned = c.in;  // the form that takes the message's storage reads the same
    auto moved = decode_frame(std::move(owned));
    ASSERT_TRUE(moved.ok()) << moved.error().full();
    EXPECT_EQ(*moved, c.want);
  }
  auto big_id = decode_frame(raw({6, 0xff, 0xfe, 0xfd, 0xfc}));
  ASSERT_TRUE(big_id.ok());
  EXPECT_EQ(frame_stream_id(*big_id), 0xfffefdfcu);
}

TEST(DecodeFrame, KeepsALargePayloadInItsMessageAndCopiesASmallOne) {
  Bytes large = wire(4, std::string(32768, 'x'));
  const std::uint8_t* storage = large.data();
  auto got = decode_frame(std::move(large));
  ASSERT_TRUE(got.ok());
  const auto& data = std::get<frame::Data>(*got);
  EXPECT_EQ(data.bytes, Bytes(32768, 'x'));
  EXPECT_EQ(data.bytes.data(), storage);

  // Queued small payloads must not each hold a whole read buffer.
  Bytes small = wire(4, "abc");
  small.reserve(32768 + 64);
  auto few = decode_frame(std::move(small));
  ASSERT_TRUE(few.ok());
  const auto& tiny = std::get<frame::Data>(*few);
  EXPECT_EQ(tiny.bytes, raw({'a', 'b', 'c'}));
  EXPECT_LT(tiny.bytes.capacity(), 1024u);

  auto short_one = decode_frame(raw({4, 0, 0}));
  EXPECT_FALSE(short_one.ok());
}

TEST(EncodeFrame, WritesTheWireLayout) {
  struct Case {
    const char* name;
    Frame in;
    Bytes want;
  };
  const Case cases[] = {
      {"open host and port", frame::Open{kId, {"a.com", 443, std::nullopt}}, wire(1, R"({"host":"a.com","port":443})")},
      {"open service only", frame::Open{kId, {"", 0, "exec"}}, wire(1, R"({"service":"exec"})")},
      {"open nothing set", frame::Open{kId, {}}, wire(1, "{}")},
      {"open all set", frame::Open{kId, {"h", 1, "screen"}}, wire(1, R"({"host":"h","port":1,"service":"screen"})")},
      {"open escapes text", frame::Open{kId, {"a\"b\n", 0, std::nullopt}}, wire(1, R"({"host":"a\"b\n"})")},
      {"open ok", frame::OpenOk{kId}, wire(2)},
      {"open fail", frame::OpenFail{kId, OpenFailReason::paused, "paused"}, wire(3, "\x11paused")},
      {"open fail empty text", frame::OpenFail{kId, OpenFailReason::switched_off, ""}, wire(3, "\x10")},
      {"data", frame::Data{kId, raw({9, 8})}, wire(4, "\x09\x08")},
      {"data empty", frame::Data{kId, {}}, wire(4)},
      {"window 262144", frame::Window{kId, 262144}, wire(5, std::string("\x00\x04\x00\x00", 4))},
      {"end", frame::End{kId}, wire(6)},
      {"reset", frame::Reset{kId, "unexpected frame"}, wire(7, "unexpected frame")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_frame(c.in), c.want);
    EXPECT_EQ(frame_type(c.in), static_cast<frame::Type>(c.want[0]));
  }
}

TEST(EncodeFrame, AppendsToTheCallersBuffer) {
  Bytes out = raw({0xaa});
  encode_data_frame_into(7, raw({1, 2, 3}), out);
  encode_frame_into(frame::End{7}, out);
  EXPECT_EQ(out, raw({0xaa, 4, 0, 0, 0, 7, 1, 2, 3, 6, 0, 0, 0, 7}));
}

}  // namespace
}  // namespace marn
