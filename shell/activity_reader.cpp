#include "shell/activity_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/utf8.hpp"
#include "core/commands/process.hpp"

namespace marn {

namespace {

bool read_at(int fd, char* out, std::size_t len, off_t at) {
  while (len > 0) {
    const auto got = ::pread(fd, out, len, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    len -= static_cast<std::size_t>(got);
    at += got;
  }
  return true;
}

// The end of the file holding its last `n` lines: read backwards in blocks, so a long log costs
// no more than the lines asked for. Gives the same text as reading the whole file and keeping
// its tail.
bool read_tail(int fd, off_t size, std::uint64_t n, std::string& tail) {
  constexpr off_t kBlock = 64 * 1024;
  std::vector<std::string> blocks;  // from the end backwards
  off_t start = size;
  std::size_t cut = 0;  // bytes of the earliest block before the tail begins
  bool found = false;
  std::uint64_t seen = 0;
  while (start > 0 && !found) {
    const off_t take = std::min(kBlock, start);
    start -= take;
    std::string block(static_cast<std::size_t>(take), '\0');
    if (!read_at(fd, block.data(), block.size(), start)) return false;
    std::uint64_t breaks = 0;
    for (auto i = block.size(); i-- > 0;) {
      // A line feed as the file's last byte ends the last line; it starts no other.
      if (block[i] != '\n' || start + static_cast<off_t>(i) == size - 1) continue;
      if (++breaks + seen == n) {
        cut = i + 1;
        found = true;
        break;
      }
    }
    seen += breaks;
    blocks.push_back(std::move(block));
  }
  std::size_t total = 0;
  for (const auto& b : blocks) total += b.size();
  tail.reserve(total - cut);
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
    if (it == blocks.rbegin()) tail.append(*it, cut, std::string::npos);
    else tail.append(*it);
  }
  return true;
}

}  // namespace

nlohmann::json read_activity(const std::filesystem::path& log_path, std::uint64_t n) {
  auto out = nlohmann::json::array();
  if (n == 0) return out;
  UniqueFd fd(::open(log_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return out;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return out;
  std::string text;
  if (!read_tail(fd.get(), st.st_size, n, text)) return out;

  std::vector<std::string_view> lines;
  std::string_view rest(text);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    auto line = rest.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  const auto first = lines.size() > n ? lines.size() - n : 0;
  for (auto i = lines.size(); i-- > first;) {
    if (!utf8_valid(lines[i])) continue;
    auto entry = nlohmann::json::parse(lines[i], nullptr, /*allow_exceptions=*/false);
    if (entry.is_discarded() || !entry.is_object()) continue;
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace marn
