// Feeds a stream into a receive buffer in chunks of sizes the input chooses, and checks that the
// messages taken from it, and the error if any, are the same as those cut from the whole stream
// at once.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "core/tunnel/message.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Outcome {
  std::vector<Bytes> messages;
  std::optional<std::string> error;
  Bytes rest;
};

// Takes messages until the buffer has none complete or gives an error; an error must repeat and
// leave the buffer as it was.
template <class Buffer, class Contents>
bool drain(Buffer& buffer, Outcome& out, Contents contents) {
  while (true) {
    const Bytes before = contents(buffer);
    // A peek shows what the decode then takes, or its error, and changes nothing.
    std::optional<Bytes> peeked;
    std::optional<std::string> peek_error;
    if constexpr (std::is_same_v<Buffer, marn::ReceiveBuffer>) {
      auto peek = marn::peek_message(buffer);
      if (contents(buffer) != before) std::abort();
      if (!peek.ok()) {
        peek_error = peek.error().text;
      } else if (peek->has_value()) {
        peeked = Bytes((*peek)->begin(), (*peek)->end());
      }
    }
    auto got = marn::decode_message(buffer);
    if constexpr (std::is_same_v<Buffer, marn::ReceiveBuffer>) {
      const bool same = got.ok() ? !peek_error && got->has_value() == peeked.has_value() && (!peeked || **got == *peeked)
                                 : peek_error == got.error().text;
      if (!same) std::abort();
    }
    if (!got.ok()) {
      if (contents(buffer) != before) std::abort();
      auto repeat = marn::decode_message(buffer);
      if (repeat.ok() || repeat.error().text != got.error().text) std::abort();
      out.error = got.error().text;
      return false;
    }
    if (!got->has_value()) {
      if (contents(buffer) != before) std::abort();
      return true;
    }
    out.messages.push_back(std::move(**got));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte seeds the chunk sizes; the rest is the stream.
  unsigned seed = data[0];
  const std::span<const std::uint8_t> stream(data + 1, size - 1);

  auto whole_contents = [](const Bytes& b) { return b; };
  Bytes whole(stream.begin(), stream.end());
  Outcome at_once;
  drain(whole, at_once, whole_contents);
  at_once.rest = whole;

  auto chunked_contents = [](const marn::ReceiveBuffer& b) { return Bytes(b.bytes().begin(), b.bytes().end()); };
  marn::ReceiveBuffer buffer;
  Outcome chunked;
  std::size_t at = 0;
  bool going = true;
  while (going && at < stream.size()) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t n = std::min<std::size_t>(1 + (seed >> 16) % 64, stream.size() - at);
    buffer.append(stream.subspan(at, n));
    at += n;
    going = drain(buffer, chunked, chunked_contents);
  }
  chunked.rest = chunked_contents(buffer);
  // A chunked reader stops at the first error; the rest of the stream was never appended.
  if (chunked.messages != at_once.messages || chunked.error != at_once.error) std::abort();
  if (!chunked.error && chunked.rest != at_once.rest) std::abort();

  // Re-encoding what was read gives back the stream up to the unread rest.
  Bytes again;
  for (const Bytes& m : at_once.messages) marn::encode_message_into(m, again);
  if (!std::equal(again.begin(), again.end(), stream.begin())) std::abort();
  return 0;
}
