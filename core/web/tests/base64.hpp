#pragma once

// Test support: base64 as the devbox's API carries bytes.

#include <string>
#include <string_view>

#include <boost/beast/core/detail/base64.hpp>

namespace marn::testing {

inline std::string b64(std::string_view bytes) {
  std::string out(boost::beast::detail::base64::encoded_size(bytes.size()), '\0');
  out.resize(boost::beast::detail::base64::encode(out.data(), bytes.data(), bytes.size()));
  return out;
}

inline std::string unb64(const std::string& text) {
  std::string out(boost::beast::detail::base64::decoded_size(text.size()), '\0');
  auto [written, read] = boost::beast::detail::base64::decode(out.data(), text.data(), text.size());
  (void)read;
  out.resize(written);
  return out;
}

}  // namespace marn::testing
