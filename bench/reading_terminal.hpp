#pragma once

// What the typing benches share: timing, and an xterm that reads one line into a file, so the
// text that arrived is checked by an independent client.

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/tests/xvfb_harness.hpp"

namespace marn::bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// `count` characters cycled from `pieces` (each piece UTF-8; a character is one code point).
inline std::string cycled_text(const std::vector<std::string>& pieces, std::size_t count) {
  std::string text;
  std::size_t chars = 0;
  for (std::size_t i = 0; chars < count; ++i) {
    const std::string& p = pieces[i % pieces.size()];
    for (std::size_t k = 0; k < p.size() && chars < count;) {
      auto b = static_cast<unsigned char>(p[k]);
      std::size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
      text += p.substr(k, len);
      k += len;
      ++chars;
    }
  }
  return text;
}

struct Terminal {
  std::string out;
  pid_t pid = -1;
};

// An xterm titled `title`, focused, whose shell waits in `read` for one line.
inline Terminal reading_terminal(testing::Xvfb& x, const std::string& title) {
  using testing::Xvfb;
  Terminal t;
  t.out = x.temp_dir() + "/" + title + ".txt";
  const std::string ready = t.out + ".ready";
  auto pid = x.spawn({"xterm", "-T", title, "-geometry", "100x20+10+10", "-e", "sh", "-c",
                      "touch '" + ready + "'; IFS= read -r line; printf '%s' \"$line\" > '" + t.out +
                          ".part' && mv '" + t.out + ".part' '" + t.out + "'"});
  if (pid.ok()) t.pid = *pid;
  auto id = x.run({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^" + title + "$"});
  Xvfb::wait_until([&] { return testing::read_file(ready).has_value(); });
  if (id.ok()) {
    auto window = *id;
    window.erase(window.find_last_not_of("\n") + 1);
    (void)x.run({"xdotool", "windowactivate", "--sync", window});
  }
  Xvfb::sleep_ms(200);
  return t;
}

// The line the terminal's `read` wrote, once it is there.
inline std::string received(const Terminal& t) {
  std::optional<std::string> line;
  testing::Xvfb::wait_until([&] { return (line = testing::read_file(t.out)).has_value(); },
                            std::chrono::seconds(20));
  return line.value_or("<nothing>");
}

}  // namespace marn::bench
