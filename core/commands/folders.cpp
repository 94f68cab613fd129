#include "core/commands/folders.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/base/utf8.hpp"
#include "core/model/settings_store.hpp"

namespace marn {

namespace {

std::string join_components(const std::vector<PathComponent>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    const auto& c = parts[i];
    if (c.kind == PathComponent::Kind::root) {
      out = "/";
      continue;
    }
    if (!out.empty() && out.back() != '/') out += '/';
    out += c.text;
  }
  return out;
}

std::string join_path(std::string_view base, std::string_view name) {
  std::string out(base);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace

std::vector<PathComponent> path_components(std::string_view path) {
  std::vector<PathComponent> out;
  std::size_t at = 0;
  if (!path.empty() && path.front() == '/') {
    out.push_back({PathComponent::Kind::root, path.substr(0, 1)});
    at = 1;
  }
  bool first = out.empty();
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(at, end - at);
    if (!part.empty()) {
      if (part == ".") {
        if (first) out.push_back({PathComponent::Kind::current, part});
      } else if (part == "..") {
        out.push_back({PathComponent::Kind::parent, part});
      } else {
        out.push_back({PathComponent::Kind::name, part});
      }
      first = false;
    }
    at = end + 1;
  }
  return out;
}

std::optional<std::string_view> path_file_name(std::string_view path) {
  auto parts = path_components(path);
  if (parts.empty() || parts.back().kind != PathComponent::Kind::name) return std::nullopt;
  return parts.back().text;
}

std::optional<std::string> path_parent(std::string_view path) {
  auto parts = path_components(path);
  if (parts.empty()) return std::nullopt;
  if (parts.size() == 1 && parts[0].kind == PathComponent::Kind::root) return std::nullopt;
  return join_components(parts, parts.size() - 1);
}

Result<std::string> canonical_path(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> got(::realpath(path.c_str(), nullptr), &std::free);
  if (!got) return errno_error(errno);
  return std::string(got.get());
}

Result<std::string> resolve_path(std::string_view request, std::string_view base) {
  if (request.empty() || request.find('\0') != std::string_view::npos) return Error("empty path");
  const auto no_such_place = [&] { return Error(std::string(request) + ": no such place"); };

  std::string work = request.front() == '/' ? std::string(request) : join_path(base, request);
  std::vector<std::string> tail;  // missing names, the deepest first
  for (;;) {
    auto canonical = canonical_path(work);
    if (canonical) {
      std::string out = std::move(canonical).value();
      for (auto it = tail.rbegin(); it != tail.rend(); ++it) {
        auto parts = path_components(*it);
        if (parts.size() != 1 || parts[0].kind != PathComponent::Kind::name) {
          return Error(std::string(request) + ": can't resolve");
        }
        out = join_path(out, *it);
      }
      return out;
    }
    // Any failure counts as missing: walk up one level and keep the name.
    auto name = path_file_name(work);
    if (!name) return no_such_place();
    tail.emplace_back(*name);
    auto parent = path_parent(work);
    if (!parent) return no_such_place();
    work = std::move(*parent);
  }
}

bool path_within(std::string_view path, std::string_view folder) {
  const auto inner = path_components(path);
  const auto outer = path_components(folder);
  if (outer.size() > inner.size()) return false;
  for (std::size_t i = 0; i < outer.size(); ++i) {
    if (inner[i].kind != outer[i].kind || inner[i].text != outer[i].text) return false;
  }
  return true;
}

std::optional<std::size_t> containing_folder(std::string_view resolved, const std::vector<AllowedFolder>& folders) {
  std::optional<std::size_t> best;
  std::size_t best_depth = 0;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    auto canonical = canonical_path(folders[i].path);
    if (!canonical) continue;  // moved, deleted or unreadable: it holds nothing now
    if (!path_within(resolved, *canonical)) continue;
    const std::size_t depth = path_components(*canonical).size();
    if (!best || depth >= best_depth) {
      best = i;
      best_depth = depth;
    }
  }
  return best;
}

Result<LocatedPath> locate_in_folders(std::string_view request, const std::vector<AllowedFolder>& folders) {
  const std::string_view base = folders.empty() ? std::string_view() : std::string_view(folders.front().path);
  auto resolved = resolve_path(request, base);
  if (!resolved) return std::move(resolved).error();
  auto folder = containing_folder(*resolved, folders);
  return LocatedPath{std::move(resolved).value(), folder};
}

std::string display_path(std::string_view path) {
  std::string text = utf8_lossy(path);
  constexpr std::string_view kUnc = "\\\\?\\UNC\\";
  constexpr std::string_view kVerbatim = "\\\\?\\";
  if (text.size() > 7 && text.starts_with(kUnc)) return "\\\\" + text.substr(kUnc.size());
  if (text.size() > 3 && text.starts_with(kVerbatim)) return text.substr(kVerbatim.size());
  return text;
}

std::string folder_name(std::string_view folder_path) {
  auto name = path_file_name(folder_path);
  return utf8_lossy(name ? *name : folder_path);
}

std::optional<std::string> delete_note(bool once, std::string_view folder_path) {
  if (!once) return std::nullopt;
  return "If you allow it, Yeb won't ask again before deleting in " + folder_name(folder_path) + ".";
}

bool delete_needs_question(const AllowedFolder& folder) {
  switch (folder.ask) {
    case AskMode::every: return true;
    case AskMode::once: return !folder.deletes_approved;
    case AskMode::never: return false;
  }
  return true;
}

bool delete_needs_question(const AllowedFolder& holder, std::string_view target,
                           const std::vector<AllowedFolder>& folders) {
  if (delete_needs_question(holder)) return true;
  return std::any_of(folders.begin(), folders.end(), [&](const AllowedFolder& inner) {
    auto canonical = canonical_path(inner.path);
    return canonical && path_within(*canonical, target) && delete_needs_question(inner);
  });
}

Result<void> remember_delete_approval(SettingsStore& settings, std::string_view folder_path) {
  bool remembered = false;
  const auto apply = [&](Settings& s) {
    for (auto& f : s.folders) {
      if (f.path == folder_path) {
        remembered = !f.deletes_approved;
        f.deletes_approved = true;
        break;
      }
    }
  };
  const auto undo = [&](Settings& s) {
    if (!remembered) return false;
    for (auto& f : s.folders) {
      if (f.path == folder_path) {
        f.deletes_approved = false;
        break;
      }
    }
    return true;
  };
  auto outcome = settings.change_settings(SettingsEdit(apply, undo, false));
  return std::move(outcome.saved);
}

void report_unsaved_approval(const Result<void>& saved) {
  if (saved) return;
  std::fprintf(stderr, "vantrel-marn: couldn't save a remembered approval: %s\n", saved.error().full().c_str());
}

}  // namespace marn
