#include "core/model/zoza_store.hpp"

#include "core/model/zoza_file_io.hpp"

namespace marn {

ZozaStore::ZozaStore(std::filesystem::path data_dir, ZozaFile file)
    : data_dir_(std::move(data_dir)), file_(std::move(file)) {}

Result<void> ZozaStore::save_locked() { return save_zoza_file(data_dir_, file_); }

Result<void> ZozaStore::save_settings(const SettingsChange& change) {
  std::lock_guard lock(mu_);
  // An older copy arriving late must not undo a newer change; the file is saved as it stands,
  // which also retries a newer change whose own save failed.
  if (change.version > saved_settings_version_) {
    file_.settings = change.settings;
    saved_settings_version_ = change.version;
  }
  return save_locked();
}

}  // namespace marn
