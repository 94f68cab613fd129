#include "shell/context/assets.hpp"

#include <memory>

#include <brotli/decode.h>

namespace marn {

std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stored) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::vector<std::uint8_t> out(stored.size() == 0 ? 1 : stored.size());
  const std::uint8_t* in = stored.data();
  std::size_t in_left = stored.size();
  std::size_t written = 0;
  for (;;) {
    std::uint8_t* next_out = out.data() + written;
    std::size_t out_left = out.size() - written;
    const BrotliDecoderResult r =
        BrotliDecoderDecompressStream(state.get(), &in_left, &in, &out_left, &next_out, nullptr);
    written = out.size() - out_left;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      out.resize(out.size() * 2);
      continue;
    }
    // A stream cut short asks for more input; bytes after its end are not part of the file.
    if (r != BROTLI_DECODER_RESULT_SUCCESS || in_left != 0) return std::nullopt;
    out.resize(written);
    return out;
  }
}

std::optional<std::vector<std::uint8_t>> EmbeddedAssets::get(std::string_view key) const {
  const int at = find_indexed(table_.entry_lookup, key, [&](std::size_t i) { return table_.entries[i].key; });
  if (at < 0) return std::nullopt;
  return brotli_decode(table_.entries[static_cast<std::size_t>(at)].bytes);
}

std::vector<std::string_view> EmbeddedAssets::script_hashes(std::string_view page) const {
  std::vector<std::string_view> hashes(table_.global_hashes.begin(), table_.global_hashes.end());
  const int at = find_indexed(table_.page_lookup, page, [&](std::size_t i) { return table_.pages[i].page; });
  if (at >= 0) {
    const auto own = table_.pages[static_cast<std::size_t>(at)].hashes;
    hashes.insert(hashes.end(), own.begin(), own.end());
  }
  return hashes;
}

std::string page_policy(std::string_view configured, const AssetSource& assets, std::string_view page) {
  std::string policy(configured);
  policy += "; script-src 'self'";
  for (const std::string_view hash : assets.script_hashes(page)) {
    policy += ' ';
    policy += hash;
  }
  return policy;
}

}  // namespace marn
