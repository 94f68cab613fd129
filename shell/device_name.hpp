#pragma once

// The name this computer gives itself when it is linked, found once at start-up.

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace marn {

inline constexpr std::string_view kMachineInfoPath = "/etc/machine-info";

// The first source that gives a name, trimmed of white space: the pretty host name the person
// set (PRETTY_HOSTNAME of `machine_info`), the kernel's host name, COMPUTERNAME, HOSTNAME, and
// "My computer" when none does. Reads a file and the environment; never fails.
std::string find_device_name(const std::filesystem::path& machine_info = kMachineInfoPath);

// PRETTY_HOSTNAME of a machine-info file (lines of KEY=VALUE, values possibly quoted as in a
// shell); none when the file can't be read or has no such line.
std::optional<std::string> pretty_host_name(const std::filesystem::path& machine_info);

// The first candidate that isn't empty once trimmed, trimmed; "My computer" when none is.
std::string first_device_name(std::initializer_list<std::optional<std::string>> candidates);

}  // namespace marn
