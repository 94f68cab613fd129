#pragma once

// The records of zoza.json (pairing, settings, tiers, folders). Core/model, plain values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marn {

// The records of zoza.json, the one file that keeps the app's state between runs. They are plain
// values, copied freely, and travel unchanged in control messages and the UI. Header only: reading
// and writing the file is zoza_file_io.hpp.

// When commands and deletes in a folder need the person's approval.
enum class AskMode : std::uint8_t { every = 0, once = 1, never = 2 };

// "every", "once" or "never": the form wherever an ask mode leaves the core.
inline std::string_view ask_mode_text(AskMode mode);
// The mode a text names, or none for any other text (letter case counts).
inline std::optional<AskMode> parse_ask_mode(std::string_view text);

// Which of the four services are on.
struct Tiers {
  bool home_internet = false;
  bool browser = false;
  bool commands = false;
  bool screen = false;

  friend bool operator==(const Tiers&, const Tiers&) = default;
};

// A folder where commands and files may act.
struct AllowedFolder {
  std::string path;  // absolute canonical path
  AskMode ask = AskMode::once;
  std::vector<std::string> approved_programs;  // remembered under ask mode "once"
  bool deletes_approved = false;

  friend bool operator==(const AllowedFolder&, const AllowedFolder&) = default;
};

// The person's settings. A default-constructed value equals default_settings().
struct Settings {
  Tiers tiers{.home_internet = true};
  std::optional<std::uint64_t> paused_until;  // wall-clock ms; streams are refused before it
  std::vector<std::uint16_t> allowed_ports{80, 443, 8080, 8443};
  std::vector<AllowedFolder> folders;
  bool screen_ask = true;
  std::optional<std::uint32_t> screen_auto_hand_back_secs;  // none: never hand back by itself

  friend bool operator==(const Settings&, const Settings&) = default;
};

// The zoza to the person's box, present while the computer is linked.
struct Pairing {
  std::string device_id;
  std::string box_name;
  std::string endpoint;  // wss URL of the box's zoza endpoint
  std::string api_base;  // control plane the computer was linked through
  std::uint64_t paired_at_ms = 0;
  std::optional<std::string> device_name;

  friend bool operator==(const Pairing&, const Pairing&) = default;
};

// The whole of zoza.json.
struct ZozaFile {
  std::optional<Pairing> pairing;
  Settings settings;
  std::optional<std::string> control_plane;          // none: the built-in default
  std::optional<std::string> screen_grants_version;  // app version both permissions were last seen on

  friend bool operator==(const ZozaFile&, const ZozaFile&) = default;
};

// Home internet on, the other tiers off, ports 80, 443, 8080, 8443, no folders, the screen asks.
inline Settings default_settings() { return Settings{}; }

inline std::string_view ask_mode_text(AskMode mode) {
  switch (mode) {
    case AskMode::every: return "every";
    case AskMode::once: return "once";
    case AskMode::never: return "never";
  }
  return "once";
}

inline std::optional<AskMode> parse_ask_mode(std::string_view text) {
  if (text == "every") return AskMode::every;
  if (text == "once") return AskMode::once;
  if (text == "never") return AskMode::never;
  return std::nullopt;
}

}  // namespace marn
