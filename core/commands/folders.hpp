#pragma once

// The allowed folders as the exec and file services see them: how a path the box names becomes
// a path on this computer, which allowed folder (if any) holds it, and how paths and folders are
// shown. Every call resolves afresh against the folder list the caller hands in (a settings
// copy taken when the request was read); nothing is cached. The resolving calls touch the file
// system, so they run where blocking is allowed.
//
// Paths are byte strings and are compared byte for byte: on Linux /w/Docs and /w/DOCS are two
// folders, and treating one as inside the other would let a request out of its folder.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/model/settings_store.hpp"
#include "core/model/zoza_file.hpp"

namespace marn {



// A request path resolved, and the index (in the folder list it was matched against) of the
// allowed folder that holds it; none when it is outside every allowed folder.
struct LocatedPath {
  std::string path;
  std::optional<std::size_t> folder;

  friend bool operator==(const LocatedPath&, const LocatedPath&) = default;
};

// The canonical form of `path` (absolute, every link, "." and ".." resolved), or the system's
// error. A relative path is taken against the process's working folder.
Result<std::string> canonical_path(const std::string& path);

// The request as an absolute path: `request` itself when it begins with "/", else `base` joined
// with it (no "~" or variable expansion). The deepest part that exists is made canonical and
// the missing names after it are kept as written, so links and ".." are resolved only where the
// path exists, and a ".." after a missing folder fails instead of climbing out.
// Errors: "empty path" (empty, or holding a NUL byte); "{request}: no such place";
// "{request}: can't resolve".
Result<std::string> resolve_path(std::string_view request, std::string_view base);

// Whether `path` is `folder` itself or lies below it, comparing component by component, byte
// for byte: /w/sub holds /w/sub/x but not /w/subway.
bool path_within(std::string_view path, std::string_view folder);

// The allowed folder that holds `resolved`: each folder is made canonical (one that can't be is
// skipped), the deepest holder wins, and on equal depth the later one in the list.
std::optional<std::size_t> containing_folder(std::string_view resolved, const std::vector<AllowedFolder>& folders);

// Resolves `request` against the first folder of the list (relative requests) and finds the
// folder that holds it.
Result<LocatedPath> locate_in_folders(std::string_view request, const std::vector<AllowedFolder>& folders);

// A path as text for replies, questions and the activity log: invalid UTF-8 shown as U+FFFD.
std::string display_path(std::string_view path);

// The short name of an allowed folder: its last name, or the whole path when it has none ("/").
std::string folder_name(std::string_view folder_path);

// "If you allow it, Yeb won't ask again before deleting in {folder}." when `once`; else none.
std::optional<std::string> delete_note(bool once, std::string_view folder_path);

// Whether a delete inside `folder` must ask the person first: always in ask mode every, until a
// yes was remembered in mode once, never in mode never.
bool delete_needs_question(const AllowedFolder& folder);
// The same for a delete of `target` (resolved) that lies in `holder`, when the target may hold
// other allowed folders: removing it removes them too, so the strictest of `holder` and every
// folder of `folders` inside the target decides. Makes each folder canonical: it blocks.
bool delete_needs_question(const AllowedFolder& holder, std::string_view target,
                           const std::vector<AllowedFolder>& folders);

// Remembers a yes to a delete in the folder whose path equals `folder_path` byte for byte
// (nothing changes when none does) and saves the settings. No notification and no activity: the
// box learns nothing new from it. When the save fails the yes is undone in memory and the error
// returned.
Result<void> remember_delete_approval(SettingsStore& settings, std::string_view folder_path);

// For a caller that may not fail because a remembered yes wasn't saved (the approved work goes
// on): writes the save's failure, if any, to standard error.
void report_unsaved_approval(const Result<void>& saved);

// ---- Path components, as every comparison above sees them.

struct PathComponent {
  enum class Kind { root, current, parent, name };
  Kind kind;
  std::string_view text;  // the name's bytes; "/", "." or ".." for the others

  friend bool operator==(const PathComponent&, const PathComponent&) = default;
};

// A leading "/" is the root; empty components are dropped; "." is dropped except as the very
// first component of a relative path; ".." is a parent; anything else is a name. The views point
// into `path`.
std::vector<PathComponent> path_components(std::string_view path);

// The last component when it is a name; none for "/", a path ending in "..", or "".
std::optional<std::string_view> path_file_name(std::string_view path);

// The path without its last component; none for "/" and "".
std::optional<std::string> path_parent(std::string_view path);

}  // namespace marn
