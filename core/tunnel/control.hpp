#pragma once

// The zoza's JSON control messages (hello, status, welcome, unlink) and their codec. Core/tunnel.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/error.hpp"
#include "core/model/views.hpp"
#include "core/model/zoza_file.hpp"

namespace marn {

// The JSON control messages of the zoza: each text message holds one object tagged by "t".
// Written compactly with keys in the declared orders below; read strictly (types, integer ranges,
// required keys, no key twice), with unknown keys ignored at every level.

namespace control {

constexpr std::uint32_t kProtocol = 1;

// Computer to box, first on every connection.
struct Hello {
  std::uint32_t protocol = kProtocol;
  std::string device_id;
  std::string name;
  std::string os;
  std::string app_version;
  Tiers tiers;
  std::optional<std::uint64_t> paused_until;  // always written, as a number or null
  std::optional<std::vector<FolderView>> folders;
  std::optional<std::string> shell;
  std::optional<ScreenView> screen;

  bool operator==(const Hello&) const = default;
};

// Computer to box, after every change of the settings or the screen state.
struct Status {
  Tiers tiers;
  std::optional<std::uint64_t> paused_until;
  std::optional<std::vector<FolderView>> folders;
  std::optional<ScreenView> screen;

  bool operator==(const Status&) const = default;
};

// Box to computer, the answer to hello. Only the box name is used.
struct Welcome {
  std::uint32_t protocol = 0;
  std::string box_name;
  std::uint32_t window = 0;

  bool operator==(const Welcome&) const = default;
};

// Computer to box, when the person unlinks, before the zoza closes.
struct Unlink {
  bool operator==(const Unlink&) const = default;
};

}  // namespace control

using Control = std::variant<control::Hello, control::Status, control::Welcome, control::Unlink>;

// Compact JSON, "t" first. Cannot fail.
std::string serialize_control(const Control& message);
// One text message read as a Control, or the reason it can't be.
Result<Control> deserialize_control(std::string_view text);

// The allowed folders as the box sees them, in the same order.
std::vector<FolderView> folder_views(const std::vector<AllowedFolder>& folders);

// The pause end while the pause lasts (now is before it), else none: a pause that has run out is
// sent as null.
std::optional<std::uint64_t> pause_in_effect(std::optional<std::uint64_t> paused_until, std::uint64_t now_ms);

// The hello and status this computer sends, filled from the live settings and the screen view.
control::Hello hello_message(std::string device_id, std::string name, std::string os, std::string app_version,
                             const Settings& settings, ScreenView screen, std::uint64_t now_ms);
control::Status status_message(const Settings& settings, ScreenView screen, std::uint64_t now_ms);

// The close frame of a close message from the box.
struct CloseFrame {
  std::uint16_t code = 0;
  std::string reason;
};

// What follows "the box closed the connection": nothing without a close frame, else
// " (reason)", so an empty reason gives " ()". The code is not shown.
std::string close_reason_suffix(const std::optional<CloseFrame>& close);

}  // namespace marn
