#pragma once

// The tray icon on Linux desktops: a StatusNotifier item (libayatana-appindicator3) with a menu
// exported over D-Bus. Owned by the GTK desktop; every method runs on the GTK main thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

// Opaque GTK and AppIndicator types, so this header pulls in no GTK header.
typedef struct _AppIndicator AppIndicator;
typedef struct _GtkWidget GtkWidget;

namespace marn {

// One entry of the item's menu; the id is what a click hands to the handler.
struct IndicatorEntry {
  enum class Kind { plain, check, separator };
  Kind kind = Kind::plain;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
};

// Writes the glyph to {runtime_dir}/{identifier}/tray.png (folder 0700, file 0600), replacing
// an older one in one step, since the item only takes an icon file or a themed icon name.
// Gives the folder the file is in.
Result<std::filesystem::path> write_tray_glyph(const std::filesystem::path& runtime_dir,
                                               std::string_view identifier,
                                               std::span<const std::uint8_t> png);

// The StatusNotifier item whose id is the app identifier. Nothing is put up before the first
// `set`. A desktop with no StatusNotifier host is not an error: the item waits on the bus and
// shows once a host appears.
//
// Its address is handed to GLib signal handlers, so it can't be copied or moved; the destructor
// disconnects them and takes the item off the bus.
class AppIndicatorTray {
 public:
  // `glyph_png` is static data and must outlive the tray.
  AppIndicatorTray(std::string identifier, std::span<const std::uint8_t> glyph_png);
  ~AppIndicatorTray();
  AppIndicatorTray(const AppIndicatorTray&) = delete;
  AppIndicatorTray& operator=(const AppIndicatorTray&) = delete;

  // The first call writes the glyph into the user's runtime folder and puts the item up (a
  // failed write is the error, and nothing is put up); later calls replace the menu and the
  // title. The title stands in for a tooltip, which the item can't carry.
  Result<void> set(const std::vector<IndicatorEntry>& menu, std::string_view title);

  // Clicks on enabled entries reach `handler` with the entry's id, on the main thread, from the
  // loop's next turn (the handler may replace the menu). Setting check marks from `set` never
  // does.
  void on_click(std::function<void(const std::string& id)> handler);

 private:
  void build_menu(const std::vector<IndicatorEntry>& menu);
  bool same_shape(const std::vector<IndicatorEntry>& menu) const;
  void update_in_place(const std::vector<IndicatorEntry>& menu);
  void release_menu();
  static void on_activate(GtkWidget* item, void* self);

  const std::string identifier_;
  const std::span<const std::uint8_t> glyph_png_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;          // our own reference
  std::vector<GtkWidget*> items_;      // the menu's items, in order
  std::vector<IndicatorEntry> shown_;  // what the items show now
  bool applying_ = false;              // set while `set` changes check marks
  std::function<void(const std::string&)> handler_;
  // Clicks waiting in the loop hold it weakly, so none reaches a tray that is gone.
  std::shared_ptr<AppIndicatorTray*> alive_;
};

}  // namespace marn
