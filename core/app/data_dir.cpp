#include "core/app/data_dir.hpp"

#include <cstdlib>
#include <string>

namespace marn {

Result<std::filesystem::path> resolve_app_data_dir(std::string_view identifier) {
  // A relative XDG_DATA_HOME is invalid and ignored, as the base-directory rules say.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg) / std::string(identifier);
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return std::filesystem::path(home) / ".local" / "share" / std::string(identifier);
  }
  return Error("can't find the app data folder: neither XDG_DATA_HOME nor HOME names an absolute folder");
}

}  // namespace marn
