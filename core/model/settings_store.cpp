#include "core/model/settings_store.hpp"

#include <mutex>

namespace marn {

SettingsStore::SettingsStore(Settings settings, std::shared_ptr<ZozaStore> file)
    : file_(std::move(file)), settings_(std::move(settings)) {}

Settings SettingsStore::settings_snapshot() const {
  std::shared_lock lock(mu_);
  return settings_;
}

SettingsChange SettingsStore::edit_live(const SettingsEdit::Step& step) {
  std::unique_lock lock(mu_);
  step(settings_);
  return SettingsChange{settings_, ++version_};
}

std::optional<SettingsChange> SettingsStore::undo_live(const SettingsEdit::Undo& undo) {
  std::unique_lock lock(mu_);
  if (!undo(settings_)) return std::nullopt;
  return SettingsChange{settings_, ++version_};
}

SettingsChangeOutcome SettingsStore::change_settings(const SettingsEdit& edit) {
  const SettingsChange change = edit_live(edit.apply);
  auto saved = file_->save_settings(change);
  if (!saved && edit.undo) {
    if (auto undone = undo_live(edit.undo)) {
      // The undone copy goes into the stored record too, so that a later save of the whole
      // file can't write the grant after all.
      (void)file_->save_settings(*undone);
      // Work accepted while the grant was live (a stream, a session) has to look again.
      settings_changed.notify_one();
      return SettingsChangeOutcome{false, std::move(saved)};
    }
  }
  if (edit.box_sees_it) {
    // The live copy, not this change's: a change that lost the race to a newer one must not
    // apply the older state.
    apply_settings_effects(settings_snapshot());
    settings_changed.notify_one();
  }
  return SettingsChangeOutcome{true, std::move(saved)};
}

Settings settings_snapshot(const SettingsStore& store) { return store.settings_snapshot(); }

}  // namespace marn
