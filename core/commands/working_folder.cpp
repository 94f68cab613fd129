#include "core/commands/working_folder.hpp"

#include <sys/stat.h>

namespace marn {

Result<LocatedPath> resolve_working_folder(const std::optional<std::string>& cwd, const Settings& settings) {
  const std::string base = settings.folders.empty() ? std::string() : settings.folders.front().path;
  if (cwd && !cwd->empty()) return check_cwd(resolve_path(*cwd, base), settings.folders);
  return check_cwd(canonical_path(base), settings.folders);
}

Result<LocatedPath> check_cwd(Result<std::string> resolved, const std::vector<AllowedFolder>& folders) {
  if (!resolved) return std::move(resolved).error();
  std::string path = std::move(resolved).value();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Error(display_path(path) + " isn't a folder");
  auto folder = containing_folder(path, folders);
  if (!folder) return Error("commands only run inside the folders you allowed in Vantrel Marn");
  return LocatedPath{std::move(path), folder};
}

}  // namespace marn
