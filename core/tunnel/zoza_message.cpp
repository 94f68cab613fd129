#include "core/tunnel/zoza_message.hpp"

namespace marn {

ZozaMessage ZozaMessage::binary(std::vector<std::uint8_t> bytes) {
  ZozaMessage m;
  m.kind = Kind::binary;
  m.bytes = std::move(bytes);
  return m;
}

ZozaMessage ZozaMessage::text(std::string_view text) {
  ZozaMessage m;
  m.kind = Kind::text;
  m.bytes.assign(text.begin(), text.end());
  return m;
}

ZozaMessage ZozaMessage::ping(std::vector<std::uint8_t> payload) {
  ZozaMessage m;
  m.kind = Kind::ping;
  m.bytes = std::move(payload);
  return m;
}

ZozaMessage ZozaMessage::close(std::uint16_t code, std::string_view reason) {
  ZozaMessage m;
  m.kind = Kind::close;
  m.close_code = code;
  m.bytes.assign(reason.begin(), reason.end());
  return m;
}

Task<void> send_zoza_frame(const ZozaTx& zoza_tx, Frame frame) {
  ZozaMessage message = ZozaMessage::binary(encode_frame(frame));
  co_await send_zoza_message(zoza_tx, std::move(message));
}

Task<void> send_zoza_message(const ZozaTx& zoza_tx, ZozaMessage message) {
  // A closed queue means the connection is gone; what it would have carried no longer matters.
  auto sent = co_await zoza_tx.send(std::move(message));
  (void)sent;
}

}  // namespace marn
