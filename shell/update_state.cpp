#include "shell/update_state.hpp"

#include "shell/refresh.hpp"

namespace marn {

std::string_view update_phase_word(UpdatePhase phase) {
  switch (phase) {
    case UpdatePhase::idle: return "idle";
    case UpdatePhase::checking: return "checking";
    case UpdatePhase::downloading: return "downloading";
    case UpdatePhase::ready: return "ready";
    case UpdatePhase::up_to_date: return "up-to-date";
    case UpdatePhase::error: return "error";
  }
  return "idle";
}

namespace {
nlohmann::ordered_json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}
}  // namespace

nlohmann::ordered_json serialize_update_status(const UpdateStatus& status) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["phase"] = std::string(update_phase_word(status.phase));
  out["version"] = text_or_null(status.version);
  out["error"] = text_or_null(status.error);
  return out;
}

UpdateState::Permit::~Permit() {
  if (!owner_) return;
  std::lock_guard lock(owner_->permit_mu_);
  owner_->permit_taken_ = false;
}

UpdateStatus UpdateState::status() const {
  std::lock_guard lock(status_mu_);
  return status_;
}

void UpdateState::set_status(UpdateStatus status) {
  std::lock_guard lock(status_mu_);
  status_ = std::move(status);
}

std::optional<UpdateState::Permit> UpdateState::try_permit() {
  std::lock_guard lock(permit_mu_);
  if (permit_taken_) return std::nullopt;
  permit_taken_ = true;
  return Permit(this);
}

std::optional<std::string> UpdateState::pending_version() const {
  std::lock_guard lock(pending_mu_);
  if (!pending_) return std::nullopt;
  return pending_->version;
}

std::optional<PendingUpdate> UpdateState::take_pending() {
  std::lock_guard lock(pending_mu_);
  auto out = std::move(pending_);
  pending_.reset();
  return out;
}

void UpdateState::put_pending(PendingUpdate update) {
  std::lock_guard lock(pending_mu_);
  pending_ = std::move(update);
}

void set_update_phase(App& app, UpdateState& updates, UpdatePhase phase,
                      std::optional<std::string> version, std::optional<std::string> error) {
  updates.set_status(UpdateStatus{std::move(version), std::move(error), phase});
  refresh_ui(app);
}

}  // namespace marn
