#include "core/tunnel/message.hpp"

#include <cstring>

#include "core/tunnel/wire_copy.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace marn {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::initializer_list<int> list) {
  Bytes out;
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Runs the same checks over both buffer forms.
template <class Buffer>
Buffer make(const Bytes& b) {
  if constexpr (std::is_same_v<Buffer, ReceiveBuffer>) {
    ReceiveBuffer r;
    r.append(b);
    return r;
  } else {
    return b;
  }
}

Bytes contents(const ReceiveBuffer& r) { return Bytes(r.bytes().begin(), r.bytes().end()); }
Bytes contents(const Bytes& b) { return b; }

template <class Buffer>
class DecodeMessage : public ::testing::Test {};
using BufferKinds = ::testing::Types<ReceiveBuffer, Bytes>;
TYPED_TEST_SUITE(DecodeMessage, BufferKinds);

TYPED_TEST(DecodeMessage, WaitsForCompleteMessages) {
  struct Case {
    const char* name;
    Bytes in;
  };
  const Case cases[] = {
      {"empty", {}},
      {"three prefix bytes", bytes({0, 0, 0})},
      {"prefix without payload", bytes({0, 0, 0, 2})},
      {"payload one byte short", bytes({0, 0, 0, 2, 'a'})},
      {"the largest length, no payload yet", bytes({4, 0, 0, 0})},  // 67108864 is allowed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto buffer = make<TypeParam>(c.in);
    auto got = decode_message(buffer);
    ASSERT_TRUE(got.ok());
    EXPECT_FALSE(got->has_value());
    EXPECT_EQ(contents(buffer), c.in);
  }
}

TYPED_TEST(DecodeMessage, RefusesOversizeLengthAtOnceAndKeepsTheBuffer) {
  const Bytes in = bytes({4, 0, 0, 1});  // 67108865, with no payload present
  auto buffer = make<TypeParam>(in);
  for (int round = 0; round < 2; ++round) {
    auto got = decode_message(buffer);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text, "CDP message of 67108865 bytes is too large");
    EXPECT_EQ(contents(buffer), in);
  }
  auto largest = make<TypeParam>(bytes({0xff, 0xff, 0xff, 0xff, 1, 2}));
  auto got = decode_message(largest);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text, "CDP message of 4294967295 bytes is too large");
}

TYPED_TEST(DecodeMessage, TakesMessagesInOrderAndLeavesThePartialOne) {
  const Bytes in = bytes({0, 0, 0, 0,                       // an empty message
                          0, 0, 0, 3, 'a', 'b', 'c', 0, 0, 0, 1, 'z',
                          0, 0, 0, 4, 'h', 'a'});             // half a message
  auto buffer = make<TypeParam>(in);
  const Bytes want[] = {{}, text("abc"), text("z")};
  for (const Bytes& w : want) {
    auto got = decode_message(buffer);
    ASSERT_TRUE(got.ok());
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, w);
  }
  auto rest = decode_message(buffer);
  ASSERT_TRUE(rest.ok());
  EXPECT_FALSE(rest->has_value());
  EXPECT_EQ(contents(buffer), bytes({0, 0, 0, 4, 'h', 'a'}));
}

TEST(DecodeMessage, AcceptsTheLargestPayloadOnceAllOfItIsThere) {
  ReceiveBuffer buffer;
  buffer.append(bytes({4, 0, 0, 0}));
  Bytes chunk(1 << 20, 0x5a);
  for (int k = 0; k < 63; ++k) buffer.append(chunk);
  const Bytes last((1 << 20) - 1, 0x5a);  // one byte short of the whole payload
  buffer.append(last);
  auto waiting = decode_message(buffer);
  ASSERT_TRUE(waiting.ok());
  EXPECT_FALSE(waiting->has_value());
  buffer.append(bytes({0x5a, 9}));
  auto got = decode_message(buffer);
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->size(), kMaxMessageBytes);
  EXPECT_EQ(contents(buffer), bytes({9}));
}

TEST(ReceiveBuffer, KeepsStreamOrderAcrossChunksAndCompaction) {
  // Messages of growing sizes cut into chunks that never line up with them.
  Bytes stream;
  std::vector<Bytes> sent;
  for (int n = 0; n < 300; ++n) {
    Bytes payload(static_cast<std::size_t>(n * 7 % 97), static_cast<std::uint8_t>(n));
    encode_message_into(payload, stream);
    sent.push_back(std::move(payload));
  }
  ReceiveBuffer buffer;
  std::vector<Bytes> received;
  std::size_t at = 0;
  std::size_t chunk = 1;
  while (at < stream.size()) {
    const std::size_t n = std::min(chunk, stream.size() - at);
    buffer.append(std::span(stream).subspan(at, n));
    at += n;
    chunk = chunk * 3 % 251 + 1;
    while (true) {
      auto got = decode_message(buffer);
      ASSERT_TRUE(got.ok());
      if (!got->has_value()) break;
      received.push_back(std::move(**got));
    }
  }
  EXPECT_EQ(received, sent);
  EXPECT_TRUE(buffer.empty());
}

TEST(PeekMessage, ShowsTheFrontMessageInPlaceUntilItIsConsumed) {
  ReceiveBuffer buffer;
  buffer.append(bytes({0, 0, 0, 2, 'h', 'i', 0, 0, 0, 3, 'y'}));
  auto first = peek_message(buffer);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(Bytes((*first)->begin(), (*first)->end()), text("hi"));
  EXPECT_EQ(buffer.size(), 11u);  // peeking takes nothing
  buffer.consume((*first)->size() + 4);
  auto partial = peek_message(buffer);
  ASSERT_TRUE(partial.ok());
  EXPECT_FALSE(partial->has_value());
  // The next chunk compacts the storage: a new peek sees the moved bytes.
  buffer.append(bytes({'o', 'u'}));
  auto second = peek_message(buffer);
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(second->has_value());
  EXPECT_EQ(Bytes((*second)->begin(), (*second)->end()), text("you"));

  ReceiveBuffer too_large;
  too_large.append(bytes({4, 0, 0, 1}));
  auto refused = peek_message(too_large);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text, "CDP message of 67108865 bytes is too large");
}

TEST(EncodeMessage, WritesTheBigEndianLengthThenThePayload) {
  EXPECT_EQ(encode_message({}), bytes({0, 0, 0, 0}));
  EXPECT_EQ(encode_message(text("hello")), bytes({0, 0, 0, 5, 'h', 'e', 'l', 'l', 'o'}));
  Bytes big(0x010203, 1);
  Bytes encoded = encode_message(big);
  ASSERT_EQ(encoded.size(), big.size() + 4);
  EXPECT_EQ(Bytes(encoded.begin(), encoded.begin() + 4), bytes({0, 1, 2, 3}));
  Bytes appended = text("xy");
  encode_message_into(text("a"), appended);
  EXPECT_EQ(appended, bytes({'x', 'y', 0, 0, 0, 1, 'a'}));
}

// Large copies go piece by piece when the destination lies just past the source modulo 4096;
// the bytes must come out the same whichever way they went.
TEST(WireCopy, AppendsTheSameBytesAtEveryDistance) {
  const std::size_t distances[] = {0, 1, 21, 63, 64, 4095};
  const std::size_t sizes[] = {1, 2048, 2049, 32768 + 7};
  Bytes source(32768 + 7 + 2 * 4096);
  for (std::size_t k = 0; k < source.size(); ++k) source[k] = static_cast<std::uint8_t>(k * 131 + 7);
  for (std::size_t distance : distances) {
    for (std::size_t size : sizes) {
      SCOPED_TRACE(testing::Message() << "distance " << distance << ", size " << size);
      Bytes out = text("hdr");
      wire::reserve_more(out, size);
      const auto dst = reinterpret_cast<std::uintptr_t>(out.data() + out.size());
      std::size_t at = 0;
      while ((dst - reinterpret_cast<std::uintptr_t>(source.data() + at)) % 4096 != distance) ++at;
      const std::uint8_t* src = source.data() + at;
      wire::append_bytes(out, src, size);
      ASSERT_EQ(out.size(), 3 + size);
      EXPECT_EQ(std::memcmp(out.data() + 3, src, size), 0);
      EXPECT_EQ(Bytes(out.begin(), out.begin() + 3), text("hdr"));
    }
  }
}

}  // namespace
}  // namespace marn
