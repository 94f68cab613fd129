#include "platform/linux/gtk_folder_picker.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <utility>

namespace marn {
namespace {

struct Pick {
  std::function<void(std::optional<std::string>)> done;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Pick> pick(static_cast<Pick*>(data));
  std::optional<std::string> folder;
  if (response == GTK_RESPONSE_ACCEPT) {
    // A pick with no local path (a remote location) counts as nothing picked.
    if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog)); file != nullptr) {
      if (char* path = g_file_get_path(file); path != nullptr) {
        folder = path;
        g_free(path);
      }
      g_object_unref(file);
    }
  }
  g_object_unref(dialog);
  pick->done(std::move(folder));
}

}  // namespace

void pick_folder_natively(GtkWindow* parent, std::string_view title,
                          std::function<void(std::optional<std::string>)> done) {
  const std::string text(title);
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(text.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                              "_Select", "_Cancel");
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), parent != nullptr);
  auto* pick = new Pick{std::move(done)};
  g_signal_connect(chooser, "response", G_CALLBACK(on_response), pick);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace marn
