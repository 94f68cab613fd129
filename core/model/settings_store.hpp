#pragma once

// The settings store: the live copy of the settings, the version of its latest change, its save
// into zoza.json and the notification of a change, under one rule that every change follows.
// One per core, as the base of the app's Services; every subsystem reads and changes the
// settings through it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <utility>

#include "core/base/async/notify.hpp"
#include "core/base/error.hpp"
#include "core/model/zoza_file.hpp"
#include "core/model/zoza_store.hpp"

namespace marn {

// One change of the settings.
struct SettingsEdit {
  using Step = std::function<void(Settings&)>;
  using Undo = std::function<bool(Settings&)>;

  // A change that takes something away (or is neutral): it stands whatever the save gives.
  template <class F, class = std::enable_if_t<std::is_invocable_v<F&, Settings&>>>
  SettingsEdit(F&& fn) : apply(std::forward<F>(fn)) {}  // NOLINT: a plain step reads as an edit
  SettingsEdit(Step apply_step, Undo undo_step, bool box_sees = true)
      : apply(std::move(apply_step)), undo(std::move(undo_step)), box_sees_it(box_sees) {}

  Step apply;
  // Set for a change that may grant something; runs on the live copy when the save fails, so a
  // grant never stands without being on disk. It gives false when the change granted nothing
  // after all (the change then stands); else it takes the grant back, leaving alone what a
  // newer change made, and gives true.
  Undo undo;
  // False for what the box can't see and that has no effects (a remembered yes): the change is
  // saved, but nobody is woken.
  bool box_sees_it = true;
};

// What a change gave: whether it stands (a grant whose save failed does not) and the save's
// result, which its caller returns or reports.
struct [[nodiscard]] SettingsChangeOutcome {
  bool stands = true;
  Result<void> saved;
};

// Safe from any thread. The rule, each step under its own lock and never two at a time: the edit
// runs on the live copy under the write lock, which gives the copy a new version; the copy is
// saved (saves are ordered by version, so two changes at the same time both end up on disk);
// when the save failed and the edit grants, the grant is undone in the live copy (and that copy
// saved) and the change ends there; otherwise the host's effects of a change run on the live
// copy and `settings_changed` wakes whoever tells the box. The caller gets the save's error in
// every case. A change blocks on file I/O (and on the effects): never on the runtime thread.
class SettingsStore {
 public:
  SettingsStore(Settings settings, std::shared_ptr<ZozaStore> file);
  virtual ~SettingsStore() = default;
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  // A copy of the live settings, taken under the read lock.
  Settings settings_snapshot() const;
  // Changes the settings by the rule above.
  SettingsChangeOutcome change_settings(const SettingsEdit& edit);

  // Woken after every change that stands and that the box sees; the connection then tells it.
  const Notify settings_changed;

 protected:
  // What a change that stands does besides being saved (work stopped, sessions ended), given the
  // live settings as they stand after it. Runs on the changing thread, outside every lock here.
  virtual void apply_settings_effects(const Settings& settings) = 0;

 private:
  SettingsChange edit_live(const SettingsEdit::Step& step);
  std::optional<SettingsChange> undo_live(const SettingsEdit::Undo& undo);

  const std::shared_ptr<ZozaStore> file_;
  mutable std::shared_mutex mu_;
  Settings settings_;
  std::uint64_t version_ = 0;
};

// A copy of the live settings.
Settings settings_snapshot(const SettingsStore& store);

}  // namespace marn
