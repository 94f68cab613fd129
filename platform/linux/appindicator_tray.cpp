#include "platform/linux/appindicator_tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "core/base/durable_file.hpp"

namespace marn {

namespace {

constexpr char kGlyphName[] = "tray.png";
constexpr char kGlyphTemp[] = ".tray.png.tmp";

// Menu labels over the bus mark access keys with "_" and the menu library passes a changed label
// on unescaped, so every label is given as a mnemonic text with each "_" doubled: a command
// like "rm my_file" shows whole, built or changed.
std::string mnemonic_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

GtkWidget* make_item(const IndicatorEntry& entry) {
  const std::string label = mnemonic_text(entry.text);
  switch (entry.kind) {
    case IndicatorEntry::Kind::separator:
      return gtk_separator_menu_item_new();
    case IndicatorEntry::Kind::check:
      return gtk_check_menu_item_new_with_mnemonic(label.c_str());
    case IndicatorEntry::Kind::plain:
      break;
  }
  return gtk_menu_item_new_with_mnemonic(label.c_str());
}

}  // namespace

Result<std::filesystem::path> write_tray_glyph(const std::filesystem::path& runtime_dir,
                                               std::string_view identifier,
                                               std::span<const std::uint8_t> png) {
  const std::filesystem::path dir = runtime_dir / std::string(identifier);
  if (auto made = create_private_dir(dir); !made) return std::move(made).error();
  // A folder left by something else keeps its mode otherwise; a link there is not ours to follow.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return errno_error("reading " + dir.string(), errno);
  if (!S_ISDIR(st.st_mode)) return Error(dir.string() + " isn't a folder");
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return errno_error("making " + dir.string() + " private", errno);
  }
  const std::string_view bytes(reinterpret_cast<const char*>(png.data()), png.size());
  if (auto wrote = replace_file_durably(dir, kGlyphName, kGlyphTemp, bytes, 0600); !wrote) {
    return Error("writing the tray icon to " + (dir / kGlyphName).string(), std::move(wrote).error());
  }
  return dir;
}

AppIndicatorTray::AppIndicatorTray(std::string identifier, std::span<const std::uint8_t> glyph_png)
    : identifier_(std::move(identifier)),
      glyph_png_(glyph_png),
      alive_(std::make_shared<AppIndicatorTray*>(this)) {}

AppIndicatorTray::~AppIndicatorTray() {
  alive_.reset();
  release_menu();
  if (indicator_ != nullptr) {
    // Passive takes the item off the host's panel before the object (and its bus names) goes.
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
  }
}

Result<void> AppIndicatorTray::set(const std::vector<IndicatorEntry>& menu, std::string_view title) {
  if (indicator_ == nullptr) {
    auto dir = write_tray_glyph(g_get_user_runtime_dir(), identifier_, glyph_png_);
    if (!dir) return std::move(dir).error();
    const std::string icon = (*dir / kGlyphName).string();
    // With no StatusNotifier host the library falls back to an XEmbed status icon, which
    // crashes it here; the item waits on the bus for a host instead.
    static const bool no_fallback = [] {
      auto* klass = static_cast<AppIndicatorClass*>(g_type_class_ref(APP_INDICATOR_TYPE));
      klass->fallback = nullptr;
      klass->unfallback = nullptr;
      return true;
    }();
    (void)no_fallback;
    indicator_ = app_indicator_new_with_path(identifier_.c_str(), icon.c_str(),
                                             APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir->c_str());
    build_menu(menu);
    app_indicator_set_title(indicator_, std::string(title).c_str());
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return {};
  }
  // Changing the open menu's entries in place keeps it open on hosts that would close a
  // replaced one; a different shape needs a new menu.
  if (same_shape(menu)) {
    update_in_place(menu);
  } else {
    build_menu(menu);
  }
  app_indicator_set_title(indicator_, std::string(title).c_str());
  return {};
}

void AppIndicatorTray::on_click(std::function<void(const std::string& id)> handler) {
  handler_ = std::move(handler);
}

void AppIndicatorTray::build_menu(const std::vector<IndicatorEntry>& menu) {
  release_menu();
  menu_ = gtk_menu_new();
  g_object_ref_sink(menu_);
  applying_ = true;
  for (const IndicatorEntry& entry : menu) {
    GtkWidget* item = make_item(entry);
    gtk_widget_set_sensitive(item, entry.enabled);
    if (entry.kind == IndicatorEntry::Kind::check) {
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry.checked);
    }
    if (entry.kind != IndicatorEntry::Kind::separator) {
      g_signal_connect(item, "activate", G_CALLBACK(&AppIndicatorTray::on_activate), this);
    }
    gtk_widget_show(item);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
    items_.push_back(item);
  }
  applying_ = false;
  shown_ = menu;
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
}

bool AppIndicatorTray::same_shape(const std::vector<IndicatorEntry>& menu) const {
  if (menu_ == nullptr || menu.size() != shown_.size()) return false;
  for (std::size_t i = 0; i < menu.size(); ++i) {
    if (menu[i].kind != shown_[i].kind) return false;
  }
  return true;
}

void AppIndicatorTray::update_in_place(const std::vector<IndicatorEntry>& menu) {
  // A check item's set_active emits "activate" like a click; `applying_` tells them apart.
  applying_ = true;
  for (std::size_t i = 0; i < menu.size(); ++i) {
    const IndicatorEntry& entry = menu[i];
    if (entry.kind == IndicatorEntry::Kind::separator) continue;
    GtkWidget* item = items_[i];
    if (entry.text != shown_[i].text) {
      gtk_menu_item_set_label(GTK_MENU_ITEM(item), mnemonic_text(entry.text).c_str());
    }
    gtk_widget_set_sensitive(item, entry.enabled);
    if (entry.kind == IndicatorEntry::Kind::check) {
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry.checked);
    }
  }
  applying_ = false;
  shown_ = menu;
}

void AppIndicatorTray::release_menu() {
  for (GtkWidget* item : items_) g_signal_handlers_disconnect_by_data(item, this);
  items_.clear();
  shown_.clear();
  if (menu_ != nullptr) {
    g_object_unref(menu_);
    menu_ = nullptr;
  }
}

void AppIndicatorTray::on_activate(GtkWidget* item, void* data) {
  auto* self = static_cast<AppIndicatorTray*>(data);
  if (self->applying_) return;
  for (std::size_t i = 0; i < self->items_.size(); ++i) {
    if (self->items_[i] != item) continue;
    // The menu is open to every process of the session: a click sent to a greyed-out entry
    // over the bus must do nothing either.
    if (!self->shown_[i].enabled) return;
    // The handler runs from the loop, not inside this emission: it rebuilds the menu, which
    // would free the item GTK is still activating.
    struct Click {
      std::weak_ptr<AppIndicatorTray*> tray;
      std::string id;
    };
    auto* click = new Click{self->alive_, self->shown_[i].id};
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer raw) -> gboolean {
          auto* c = static_cast<Click*>(raw);
          if (auto tray = c->tray.lock(); tray && (*tray)->handler_) (*tray)->handler_(c->id);
          return G_SOURCE_REMOVE;
        },
        click, [](gpointer raw) { delete static_cast<Click*>(raw); });
    return;
  }
}

}  // namespace marn
