#include "platform/linux/autostart.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/base/durable_file.hpp"

namespace marn {

Result<std::filesystem::path> autostart_dir() {
  // A relative XDG_CONFIG_HOME is invalid and ignored, as the base-directory rules say.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/') {
    return std::filesystem::path(config) / "autostart";
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return Error("can't find the autostart folder: HOME isn't set");
  return std::filesystem::path(home) / ".config" / "autostart";
}

std::string autostart_entry(std::string_view program) {
  // First the Exec quoting rule, then the string escapes of a desktop entry's value.
  std::string quoted = "\"";
  for (char ch : program) {
    if (ch == '"' || ch == '`' || ch == '$' || ch == '\\') quoted += '\\';
    if (ch == '%') quoted += '%';
    quoted += ch;
  }
  quoted += '"';
  std::string value;
  for (char ch : quoted) {
    switch (ch) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      default: value += ch;
    }
  }
  return "[Desktop Entry]\nType=Application\nName=Vantrel Marn\nExec=" + value + "\n";
}

Result<void> enable_autostart_entry(std::string_view identifier, std::string_view program) {
  auto dir = autostart_dir();
  if (!dir) return std::move(dir).error();
  const std::string name = std::string(identifier) + ".desktop";
  auto written = replace_file_durably(*dir, name, "." + name + ".tmp", autostart_entry(program), 0644);
  if (!written) return Error("enabling start at login", std::move(written).error());
  return Ok{};
}

Result<std::string> running_program_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error("reading /proc/self/exe", code_error(ec));
  return path.string();
}

}  // namespace marn
