#include "core/model/live_settings.hpp"

namespace marn {

LiveSettings::LiveSettings(Settings settings) : settings_(std::move(settings)) {}

Settings LiveSettings::settings_snapshot() const {
  std::shared_lock lock(settings_mu_);
  return settings_;
}

void LiveSettings::set_persist_hook(PersistHook hook) {
  std::lock_guard lock(hook_mu_);
  if (!persist_hook_) persist_hook_ = std::move(hook);
}

void LiveSettings::persist(const SettingsChange& change) const {
  PersistHook hook;
  {
    std::lock_guard lock(hook_mu_);
    hook = persist_hook_;
  }
  if (hook) hook(change);
}

Settings settings_snapshot(const LiveSettings& live) { return live.settings_snapshot(); }

}  // namespace marn
