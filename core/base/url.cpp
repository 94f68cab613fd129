#include "core/base/url.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "core/base/utf8.hpp"

namespace marn {
namespace {

constexpr char32_t kEof = static_cast<char32_t>(-1);

// ---- code points ------------------------------------------------------------------------------

// Invalid UTF-8 becomes U+FFFD, as a browser does when text reaches it, so no byte is dropped
// silently and a broken sequence can never merge into a neighbouring character.
std::u32string decode_utf8(std::string_view in) {
  std::u32string out;
  out.reserve(in.size());
  for (std::size_t pos = 0; pos < in.size();) {
    Utf8Step step = utf8_step(in, pos);
    out.push_back(step.ch);
    pos += step.len;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) { utf8_append(out, cp); }

std::string encode_utf8(std::u32string_view in) {
  std::string out;
  out.reserve(in.size());
  for (char32_t cp : in) append_utf8(out, cp);
  return out;
}

bool is_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_hex(char32_t c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char32_t c) {
  if (is_digit(c)) return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  return static_cast<int>(c - 'A' + 10);
}
char32_t lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

// ---- percent-encoding ---------------------------------------------------------------------------

enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

bool in_set(char32_t c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  if (set == EncodeSet::c0_control) return false;
  if (set == EncodeSet::fragment) return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
  bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
  if (set == EncodeSet::query) return query;
  if (set == EncodeSet::special_query) return query || c == '\'';
  bool path = query || c == '?' || c == '`' || c == '{' || c == '}';
  if (set == EncodeSet::path) return path;
  return path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
         c == '|';
}

void percent_encode(std::string& out, char32_t c, EncodeSet set) {
  if (!in_set(c, set)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  std::string bytes;
  append_utf8(bytes, c);
  for (unsigned char b : bytes) out += fmt::format("%{:02X}", b);
}

std::string percent_encode(std::u32string_view in, EncodeSet set) {
  std::string out;
  for (char32_t c : in) percent_encode(out, c, set);
  return out;
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_hex(static_cast<unsigned char>(in[i + 1])) &&
        is_hex(static_cast<unsigned char>(in[i + 2]))) {
      out.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(in[i + 1])) * 16 +
                                      hex_value(static_cast<unsigned char>(in[i + 2]))));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

// ---- hosts --------------------------------------------------------------------------------------

bool forbidden_host_cp(char32_t c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool forbidden_domain_cp(char32_t c) {
  return forbidden_host_cp(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

Result<std::array<std::uint16_t, 8>> parse_ipv6(std::u32string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) { return i < in.size() ? in[i] : kEof; };
  const Error bad("bad IPv6 address");

  if (at(p) == ':') {
    if (at(p + 1) != ':') return bad;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return bad;
    if (at(p) == ':') {
      if (compress != -1) return bad;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return bad;
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return bad;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        int v4 = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return bad;
          }
        }
        if (!is_digit(at(p))) return bad;
        while (is_digit(at(p))) {
          int n = static_cast<int>(at(p) - '0');
          if (v4 == -1) {
            v4 = n;
          } else if (v4 == 0) {
            return bad;
          } else {
            v4 = v4 * 10 + n;
          }
          if (v4 > 255) return bad;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return bad;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == kEof) return bad;
    } else if (at(p) != kEof) {
      return bad;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return bad;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is written as "::".
  int best = -1;
  int best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", a[i]);
    if (i != 7) out += ':';
  }
  return out;
}

// An IPv4 number: decimal, "0x" hex or "0" octal. Values past 2^32 are capped there, which is
// enough to refuse them.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  unsigned radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  if (in.empty()) return 0;
  std::uint64_t value = 0;
  for (char ch : in) {
    auto c = static_cast<unsigned char>(ch);
    unsigned digit = 0;
    if (radix == 16 && is_hex(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else if (radix == 10 && is_digit(c)) {
      digit = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 33);
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view in) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = in.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(in.substr(start));
      return parts;
    }
    parts.push_back(in.substr(start, dot - start));
    start = dot + 1;
  }
}

bool ends_in_number(std::string_view in) {
  auto parts = split_dots(in);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); })) {
    return true;
  }
  return parse_ipv4_number(last).has_value();
}

Result<std::uint32_t> parse_ipv4(std::string_view in) {
  auto parts = split_dots(in);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  const Error bad("bad IPv4 address");
  if (parts.size() > 4) return bad;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return bad;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return bad;
  }
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return bad;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

// Domain to ASCII with UTS 46 processing: non-transitional, bidi and joiner checks on, hyphen and
// DNS-length checks off, as browsers do.
Result<std::string> domain_to_ascii(const std::u32string& domain) {
  bool ascii = std::all_of(domain.begin(), domain.end(), [](char32_t c) { return c < 0x80; });
  std::string result = encode_utf8(domain);
  // Plain ASCII without punycode labels needs only lower-casing; ICU sees the rest.
  bool fast = ascii;
  for (auto label : split_dots(result)) {
    if (label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' && label[2] == '-' &&
        label[3] == '-') {
      fast = false;
    }
  }
  if (fast) {
    for (char& c : result) c = static_cast<char>(lower(static_cast<unsigned char>(c)));
  }
  if (!fast) {
    UErrorCode status = U_ZERO_ERROR;
    constexpr std::uint32_t options = UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                      UIDNA_NONTRANSITIONAL_TO_ASCII |
                                      UIDNA_NONTRANSITIONAL_TO_UNICODE;
    // One processor for the whole process: ICU allows concurrent use of a UIDNA.
    static UIDNA* const idna = uidna_openUTS46(options, &status);
    if (idna == nullptr) return Error("the host's Unicode can't be processed");
    const std::string in = result;
    std::string out(in.size() * 4 + 64, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    status = U_ZERO_ERROR;
    int32_t len = uidna_nameToASCII_UTF8(idna, in.data(), static_cast<int32_t>(in.size()), out.data(),
                                         static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(len), '\0');
      status = U_ZERO_ERROR;
      info = UIDNA_INFO_INITIALIZER;
      len = uidna_nameToASCII_UTF8(idna, in.data(), static_cast<int32_t>(in.size()), out.data(),
                                   static_cast<int32_t>(out.size()), &info, &status);
    }
    if (U_FAILURE(status)) return Error("the host's Unicode can't be processed");
    constexpr std::uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                      UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                      UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if ((info.errors & ~ignored) != 0) return Error("the host isn't a valid domain name");
    out.resize(static_cast<std::size_t>(len));
    result = std::move(out);
  }
  if (result.empty()) return Error("the host is empty");
  for (char c : result) {
    if (forbidden_domain_cp(static_cast<unsigned char>(c))) {
      return Error(fmt::format("the host holds a character that hosts can't hold"));
    }
  }
  return result;
}

Result<UrlHost> parse_host_cps(const std::u32string& in, bool opaque) {
  UrlHost host;
  if (!in.empty() && in.front() == '[') {
    if (in.back() != ']' || in.size() < 2) return Error("bad IPv6 address");
    auto v6 = parse_ipv6(std::u32string_view(in).substr(1, in.size() - 2));
    if (!v6) return std::move(v6).error();
    host.kind = UrlHost::Kind::ipv6;
    host.ipv6 = *v6;
    return host;
  }
  if (opaque) {
    for (char32_t c : in) {
      if (forbidden_host_cp(c)) return Error("the host holds a character that hosts can't hold");
    }
    host.kind = in.empty() ? UrlHost::Kind::empty : UrlHost::Kind::opaque;
    host.text = percent_encode(in, EncodeSet::c0_control);
    return host;
  }
  if (in.empty()) return Error("the host is empty");
  auto ascii = domain_to_ascii(decode_utf8(percent_decode(encode_utf8(in))));
  if (!ascii) return std::move(ascii).error();
  if (ends_in_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::move(v4).error();
    host.kind = UrlHost::Kind::ipv4;
    host.ipv4 = *v4;
    return host;
  }
  host.kind = UrlHost::Kind::domain;
  host.text = std::move(*ascii);
  return host;
}

// ---- the parser ---------------------------------------------------------------------------------

bool special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

bool is_windows_drive_letter(std::u32string_view s, bool normalized) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized && s[1] == '|'));
}
bool is_windows_drive_letter(std::string_view s, bool normalized) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) &&
         (s[1] == ':' || (!normalized && s[1] == '|'));
}

bool starts_with_windows_drive_letter(std::u32string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2), false)) return false;
  if (s.size() == 2) return true;
  char32_t c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool ieq(std::u32string_view s, std::string_view ascii) {
  if (s.size() != ascii.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (lower(s[i]) != static_cast<unsigned char>(ascii[i])) return false;
  }
  return true;
}
bool single_dot(std::u32string_view s) { return s == U"." || ieq(s, "%2e"); }
bool double_dot(std::u32string_view s) {
  return s == U".." || ieq(s, ".%2e") || ieq(s, "%2e.") || ieq(s, "%2e%2e");
}

void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 && is_windows_drive_letter(url.path[0], true)) return;
  if (!url.path.empty()) url.path.pop_back();
}

enum class State {
  scheme_start, scheme, no_scheme, special_relative_or_authority, path_or_authority, relative,
  relative_slash, special_authority_slashes, special_authority_ignore_slashes, authority, host, port,
  file, file_slash, file_host, path_start, path, opaque_path, query, fragment
};

bool c0_or_space(char32_t c) { return c <= 0x20; }

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::string UrlHost::serialize() const {
  switch (kind) {
    case Kind::ipv4:
      return fmt::format("{}.{}.{}.{}", ipv4 >> 24, (ipv4 >> 16) & 0xFF, (ipv4 >> 8) & 0xFF, ipv4 & 0xFF);
    case Kind::ipv6:
      return "[" + serialize_ipv6(ipv6) + "]";
    case Kind::domain:
    case Kind::opaque:
      return text;
    case Kind::empty:
      break;
  }
  return "";
}

bool Url::special() const { return special_scheme(scheme); }

std::string Url::protocol() const { return scheme + ":"; }

std::string Url::hostname() const { return host ? host->serialize() : ""; }

std::string Url::port_text() const { return port ? std::to_string(*port) : ""; }

std::string Url::host_text() const {
  if (!host) return "";
  return port ? host->serialize() + ":" + std::to_string(*port) : host->serialize();
}

std::string Url::pathname() const {
  if (has_opaque_path) return opaque_path;
  std::string out;
  for (const auto& segment : path) out += "/" + segment;
  return out;
}

std::string Url::search() const { return query && !query->empty() ? "?" + *query : ""; }

std::string Url::hash() const { return fragment && !fragment->empty() ? "#" + *fragment : ""; }

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host_text();
  } else if (!has_opaque_path && path.size() > 1 && path[0].empty()) {
    // Without this a path starting "//" would read back as a host.
    out += "/.";
  }
  out += pathname();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

Result<UrlHost> parse_host(std::string_view input, bool opaque) {
  return parse_host_cps(decode_utf8(input), opaque);
}

namespace {

// The basic URL parser over one cleaned input: one member per state of the URL Standard's state
// machine, each reading the code point at `p_` and moving on as that state says (`--p_` reads
// it again in the next state). Lives for one parse.
class UrlParser {
 public:
  UrlParser(std::u32string input, const Url* base)
      : in_(std::move(input)), base_(base), size_(static_cast<std::ptrdiff_t>(in_.size())) {}

  Result<Url> run() {
    for (p_ = 0;; ++p_) {
      if (auto failed = step(at(p_))) return std::move(*failed);
      // A state that stepped back reads the end again in its successor.
      if (p_ >= size_) break;
    }
    return std::move(url_);
  }

 private:
  // What a state gives: none to go on, or the failure that ends the parse.
  using Step = std::optional<Error>;

  Step step(char32_t c) {
    switch (state_) {
    case State::scheme_start:
      return scheme_start_state(c);
    case State::scheme:
      return scheme_state(c);
    case State::no_scheme:
      return no_scheme_state(c);
    case State::special_relative_or_authority:
      return special_relative_or_authority_state(c);
    case State::path_or_authority:
      return path_or_authority_state(c);
    case State::relative:
      return relative_state(c);
    case State::relative_slash:
      return relative_slash_state(c);
    case State::special_authority_slashes:
      return special_authority_slashes_state(c);
    case State::special_authority_ignore_slashes:
      return special_authority_ignore_slashes_state(c);
    case State::authority:
      return authority_state(c);
    case State::host:
      return host_state(c);
    case State::port:
      return port_state(c);
    case State::file:
      return file_state(c);
    case State::file_slash:
      return file_slash_state(c);
    case State::file_host:
      return file_host_state(c);
    case State::path_start:
      return path_start_state(c);
    case State::path:
      return path_state(c);
    case State::opaque_path:
      return opaque_path_state(c);
    case State::query:
      return query_state(c);
    case State::fragment:
      return fragment_state(c);
    }
    return std::nullopt;
  }

  Step scheme_start_state(char32_t c);
  Step scheme_state(char32_t c);
  Step no_scheme_state(char32_t c);
  Step special_relative_or_authority_state(char32_t c);
  Step path_or_authority_state(char32_t c);
  Step relative_state(char32_t c);
  Step relative_slash_state(char32_t c);
  Step special_authority_slashes_state(char32_t c);
  Step special_authority_ignore_slashes_state(char32_t c);
  Step authority_state(char32_t c);
  Step host_state(char32_t c);
  Step port_state(char32_t c);
  Step file_state(char32_t c);
  Step file_slash_state(char32_t c);
  Step file_host_state(char32_t c);
  Step path_start_state(char32_t c);
  Step path_state(char32_t c);
  Step opaque_path_state(char32_t c);
  Step query_state(char32_t c);
  Step fragment_state(char32_t c);

  char32_t at(std::ptrdiff_t i) const { return i >= 0 && i < size_ ? in_[static_cast<std::size_t>(i)] : kEof; }
  std::u32string_view rest(std::ptrdiff_t i) const {
    return i < size_ ? std::u32string_view(in_).substr(static_cast<std::size_t>(i)) : std::u32string_view();
  }
  Result<UrlHost> host_of(const std::u32string& text) const { return parse_host_cps(text, !url_.special()); }
  // "?" starts the query and "#" the fragment, alike in several states; true when `c` was one.
  bool to_query_or_fragment(char32_t c) {
    if (c == '?') {
      url_.query = "";
      state_ = State::query;
      return true;
    }
    if (c == '#') {
      url_.fragment = "";
      state_ = State::fragment;
      return true;
    }
    return false;
  }

  const std::u32string in_;
  const Url* const base_;
  const std::ptrdiff_t size_;
  Url url_;
  State state_ = State::scheme_start;
  std::u32string buffer_;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
  std::ptrdiff_t p_ = 0;  // the position read
};

UrlParser::Step UrlParser::scheme_start_state(char32_t c) {
  if (is_alpha(c)) {
    buffer_.push_back(lower(c));
    state_ = State::scheme;
  } else {
    state_ = State::no_scheme;
    --p_;
  }
  return std::nullopt;
}

UrlParser::Step UrlParser::scheme_state(char32_t c) {
  if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
    buffer_.push_back(lower(c));
  } else if (c == ':') {
    url_.scheme = encode_utf8(buffer_);
    buffer_.clear();
    if (url_.scheme == "file") {
      state_ = State::file;
    } else if (url_.special() && base_ != nullptr && base_->scheme == url_.scheme) {
      state_ = State::special_relative_or_authority;
    } else if (url_.special()) {
      state_ = State::special_authority_slashes;
    } else if (at(p_ + 1) == '/') {
      state_ = State::path_or_authority;
      ++p_;
    } else {
      url_.has_opaque_path = true;
      state_ = State::opaque_path;
    }
  } else {
    buffer_.clear();
    state_ = State::no_scheme;
    p_ = -1;
  }
  return std::nullopt;
}

UrlParser::Step UrlParser::no_scheme_state(char32_t c) {
  if (base_ == nullptr || (base_->has_opaque_path && c != '#')) {
    return Error("the URL has no scheme");
  }
  if (base_->has_opaque_path && c == '#') {
    url_.scheme = base_->scheme;
    url_.has_opaque_path = true;
    url_.opaque_path = base_->opaque_path;
    url_.query = base_->query;
    url_.fragment = "";
    state_ = State::fragment;
  } else if (base_->scheme != "file") {
    state_ = State::relative;
    --p_;
  } else {
    state_ = State::file;
    --p_;
  }
  return std::nullopt;
}

UrlParser::Step UrlParser::special_relative_or_authority_state(char32_t c) {
  if (c == '/' && at(p_ + 1) == '/') {
    state_ = State::special_authority_ignore_slashes;
    ++p_;
  } else {
    state_ = State::relative;
    --p_;
  }
  return std::nullopt;
}

UrlParser::Step UrlParser::path_or_authority_state(char32_t c) {
  if (c == '/') {
    state_ = State::authority;
  } else {
    state_ = State::path;
    --p_;
  }
  return std::nullopt;
}

UrlParser::Step UrlParser::relative_state(char32_t c) {
  url_.scheme = base_->scheme;
  if (c == '/' || (url_.special() && c == '\\')) {
    state_ = State::relative_slash;
  } else {
    url_.username = base_->username;
    url_.password = base_->password;
    url_.host = base_->host;
    url_.port = base_->port;
    url_.path = base_->path;
    url_.query = base_->query;
    if (!to_query_or_fragment(c) && c != kEof) {
      url_.query.reset();
      shorten_path(url_);
      state_ = State::path;
      --p_;
    }
  }
  return std::nullopt;
}

UrlParser::Step UrlParser::relative_slash_state(char32_t c) {
  if (url_.special() && (c == '/' || c == '\\')) {
    state_ = State::special_authority_ignore_slashes;
  } else if (c == '/') {
    state_ = State::authority;
  } else {
    url_.username = base_->username;
    url_.password = base_->password;
    url_.host = base_->host;
    url_.port = base_->port;
    state_ = State::path;
    --p_;
  }
  return std::nullopt;
}

UrlParser::Step UrlParser::special_authority_slashes_state(char32_t c) {
  state_ = State::special_authority_ignore_slashes;
  if (c == '/' && at(p_ + 1) == '/') {
    ++p_;
  } else {
    --p_;
  }
  return std::nullopt;
}

UrlParser::Step UrlParser::special_authority_ignore_slashes_state(char32_t c) {
  if (c != '/' && c != '\\') {
    state_ = State::authority;
    --p_;
  }
  return std::nullopt;
}

UrlParser::Step UrlParser::authority_state(char32_t c) {
  if (c == '@') {
    if (at_sign_seen_) buffer_.insert(0, U"%40");
    at_sign_seen_ = true;
    for (char32_t cp : buffer_) {
      if (cp == ':' && !password_token_seen_) {
        password_token_seen_ = true;
        continue;
      }
      percent_encode(password_token_seen_ ? url_.password : url_.username, cp, EncodeSet::userinfo);
    }
    buffer_.clear();
  } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url_.special() && c == '\\')) {
    if (at_sign_seen_ && buffer_.empty()) return Error("the URL has credentials but no host");
    p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
    buffer_.clear();
    state_ = State::host;
  } else {
    buffer_.push_back(c);
  }
  return std::nullopt;
}

UrlParser::Step UrlParser::host_state(char32_t c) {
  if (c == ':' && !inside_brackets_) {
    if (buffer_.empty()) return Error("the URL has no host");
    auto host = host_of(buffer_);
    if (!host) return std::move(host).error();
    url_.host = std::move(*host);
    buffer_.clear();
    state_ = State::port;
  } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url_.special() && c == '\\')) {
    --p_;
    if (url_.special() && buffer_.empty()) return Error("the URL has no host");
    auto host = host_of(buffer_);
    if (!host) return std::move(host).error();
    url_.host = std::move(*host);
    buffer_.clear();
    state_ = State::path_start;
  } else {
    if (c == '[') inside_brackets_ = true;
    if (c == ']') inside_brackets_ = false;
    buffer_.push_back(c);
  }
  return std::nullopt;
}

UrlParser::Step UrlParser::port_state(char32_t c) {
  if (is_digit(c)) {
    buffer_.push_back(c);
  } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url_.special() && c == '\\')) {
    if (!buffer_.empty()) {
      std::uint32_t port = 0;
      for (char32_t d : buffer_) {
        port = port * 10 + (d - '0');
        if (port > 65535) return Error("the port is out of range");
      }
      if (default_port(url_.scheme) == port) {
        url_.port.reset();
      } else {
        url_.port = static_cast<std::uint16_t>(port);
      }
      buffer_.clear();
    }
    state_ = State::path_start;
    --p_;
  } else {
    return Error("the port isn't a number");
  }
  return std::nullopt;
}

UrlParser::Step UrlParser::file_state(char32_t c) {
  url_.scheme = "file";
  url_.host = UrlHost{};
  if (c == '/' || c == '\\') {
    state_ = State::file_slash;
  } else if (base_ != nullptr && base_->scheme == "file") {
    url_.host = base_->host;
    url_.path = base_->path;
    url_.query = base_->query;
    if (!to_query_or_fragment(c) && c != kEof) {
      url_.query.reset();
      if (!starts_with_windows_drive_letter(rest(p_))) {
        shorten_path(url_);
      } else {
        url_.path.clear();
      }
      state_ = State::path;
      --p_;
    }
  } else {
    state_ = State::path;
    --p_;
  }
  return std::nullopt;
}

UrlParser::Step UrlParser::file_slash_state(char32_t c) {
  if (c == '/' || c == '\\') {
    state_ = State::file_host;
  } else {
    if (base_ != nullptr && base_->scheme == "file") {
      url_.host = base_->host;
      if (!starts_with_windows_drive_letter(rest(p_)) && !base_->path.empty() &&
          is_windows_drive_letter(base_->path[0], true)) {
        url_.path.push_back(base_->path[0]);
      }
    }
    state_ = State::path;
    --p_;
  }
  return std::nullopt;
}

UrlParser::Step UrlParser::file_host_state(char32_t c) {
  if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
    --p_;
    if (is_windows_drive_letter(buffer_, false)) {
      // "file://C:/x": the drive letter stays in the buffer and becomes the first segment.
      state_ = State::path;
    } else if (buffer_.empty()) {
      url_.host = UrlHost{};
      state_ = State::path_start;
    } else {
      auto host = host_of(buffer_);
      if (!host) return std::move(host).error();
      if (host->kind == UrlHost::Kind::domain && host->text == "localhost") *host = UrlHost{};
      url_.host = std::move(*host);
      buffer_.clear();
      state_ = State::path_start;
    }
  } else {
    buffer_.push_back(c);
  }
  return std::nullopt;
}

UrlParser::Step UrlParser::path_start_state(char32_t c) {
  if (url_.special()) {
    state_ = State::path;
    if (c != '/' && c != '\\') --p_;
  } else if (!to_query_or_fragment(c) && c != kEof) {
    state_ = State::path;
    if (c != '/') --p_;
  }
  return std::nullopt;
}

UrlParser::Step UrlParser::path_state(char32_t c) {
  if (c == kEof || c == '/' || (url_.special() && c == '\\') || c == '?' || c == '#') {
    const bool slash = c == '/' || (url_.special() && c == '\\');
    if (double_dot(buffer_)) {
      shorten_path(url_);
      if (!slash) url_.path.emplace_back();
    } else if (single_dot(buffer_) && !slash) {
      url_.path.emplace_back();
    } else if (!single_dot(buffer_)) {
      if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(buffer_, false)) {
        buffer_[1] = ':';
      }
      url_.path.push_back(encode_utf8(buffer_));
    }
    buffer_.clear();
    (void)to_query_or_fragment(c);
  } else {
    std::string encoded;
    percent_encode(encoded, c, EncodeSet::path);
    buffer_.append(encoded.begin(), encoded.end());
  }
  return std::nullopt;
}

UrlParser::Step UrlParser::opaque_path_state(char32_t c) {
  if (!to_query_or_fragment(c) && c != kEof) {
    percent_encode(url_.opaque_path, c, EncodeSet::c0_control);
  }
  return std::nullopt;
}

UrlParser::Step UrlParser::query_state(char32_t c) {
  if (c == '#' || c == kEof) {
    *url_.query += percent_encode(buffer_, url_.special() ? EncodeSet::special_query : EncodeSet::query);
    buffer_.clear();
    if (c == '#') {
      url_.fragment = "";
      state_ = State::fragment;
    }
  } else {
    buffer_.push_back(c);
  }
  return std::nullopt;
}

UrlParser::Step UrlParser::fragment_state(char32_t c) {
  if (c != kEof) percent_encode(*url_.fragment, c, EncodeSet::fragment);
  return std::nullopt;
}

}  // namespace

Result<Url> parse_url(std::string_view raw, const Url* base) {
  // Leading and trailing C0 controls and spaces go, and tabs and newlines anywhere.
  std::u32string all = decode_utf8(raw);
  std::size_t first = 0;
  std::size_t last = all.size();
  while (first < last && c0_or_space(all[first])) ++first;
  while (last > first && c0_or_space(all[last - 1])) --last;
  std::u32string in;
  in.reserve(last - first);
  for (std::size_t i = first; i < last; ++i) {
    if (all[i] != 0x09 && all[i] != 0x0A && all[i] != 0x0D) in.push_back(all[i]);
  }
  return UrlParser(std::move(in), base).run();
}

}  // namespace marn
