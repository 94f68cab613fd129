#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace marn {

// A minisign Ed25519 public key.
struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// Decodes the base64 text of a whole minisign public key file: a comment line, then a line whose
// base64 decodes to "Ed", the 8-byte key id and the 32-byte key.
Result<MinisignPublicKey> decode_minisign_public_key(std::string_view file_base64);

// Checks a minisign signature file over the data: the key id, the signature ("Ed" over the data,
// or "ED" over its BLAKE2b-512 hash) and the global signature over the trusted comment. Gives the
// trusted comment's text (after "trusted comment: ").
Result<std::string> verify_minisign(const MinisignPublicKey& key, std::span<const std::uint8_t> data,
                                    std::string_view signature_file);

}  // namespace marn
