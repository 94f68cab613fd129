#pragma once

// The native folder chooser: GTK's GtkFileChooserNative in select-folder mode (a portal's
// chooser in a sandbox or with GTK_USE_PORTAL=1, GTK's own dialog otherwise).

#include <functional>
#include <optional>
#include <string>
#include <string_view>

typedef struct _GtkWindow GtkWindow;

namespace marn {

// Main thread. Shows the chooser with `title` (over `parent` when given) and returns at once;
// `done` runs later on the main thread with the chosen folder's local path, or none when the
// person cancelled or picked something that has no path on this computer.
void pick_folder_natively(GtkWindow* parent, std::string_view title,
                          std::function<void(std::optional<std::string>)> done);

}  // namespace marn
