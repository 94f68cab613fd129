#pragma once

// Start at login through an XDG autostart entry: {XDG_CONFIG_HOME or ~/.config}/autostart/
// {identifier}.desktop, which the desktop session runs when the person logs in.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace marn {

// The folder the session reads autostart entries from: $XDG_CONFIG_HOME/autostart when that is
// an absolute path, else $HOME/.config/autostart.
Result<std::filesystem::path> autostart_dir();

// The entry's text for `program` (an absolute path): Type=Application, Name=Vantrel Marn, and
// Exec with the path as one quoted argument (" ` $ \ escaped, % doubled, and the value escaped
// as a desktop entry's string).
std::string autostart_entry(std::string_view program);

// Writes the entry for `program` as {identifier}.desktop, atomically, replacing an older one.
Result<void> enable_autostart_entry(std::string_view identifier, std::string_view program);

// The running program's absolute path, as the kernel knows it.
Result<std::string> running_program_path();

}  // namespace marn
