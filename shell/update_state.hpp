#pragma once

// The self-updater's shared state: what the page and the tray show of it (the status), the
// permit that lets one check run at a time, and the verified update waiting for a restart.
// One per app, made by setup and held in AppState; safe from any thread.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace marn {

class App;

enum class UpdatePhase { idle, checking, downloading, ready, up_to_date, error };

// "idle", "checking", "downloading", "ready", "up-to-date", "error".
std::string_view update_phase_word(UpdatePhase phase);

// What the page and the tray see. Every change replaces all three fields at once.
struct UpdateStatus {
  std::optional<std::string> version;
  std::optional<std::string> error;
  UpdatePhase phase = UpdatePhase::idle;

  bool operator==(const UpdateStatus&) const = default;
};

// {"phase", "version", "error"} in that order, null for an absent version or error.
nlohmann::ordered_json serialize_update_status(const UpdateStatus& status);

// A release the updater found, with its downloaded and verified package.
struct PendingUpdate {
  std::string version;
  std::vector<std::uint8_t> package;
};

class UpdateState {
 public:
  // Held by the one running update check; releases the permit when it goes.
  class Permit {
   public:
    Permit(Permit&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Permit& operator=(Permit&&) = delete;
    Permit(const Permit&) = delete;
    ~Permit();

   private:
    friend class UpdateState;
    explicit Permit(UpdateState* owner) : owner_(owner) {}
    UpdateState* owner_;
  };

  UpdateState() = default;
  UpdateState(const UpdateState&) = delete;
  UpdateState& operator=(const UpdateState&) = delete;

  UpdateStatus status() const;
  void set_status(UpdateStatus status);

  // Never waits: a check that finds the permit taken returns at once, with no phase of its own.
  // The UpdateState must outlive the permit.
  std::optional<Permit> try_permit();

  std::optional<std::string> pending_version() const;
  // Takes the pending update out, leaving none.
  std::optional<PendingUpdate> take_pending();
  // Replaces whatever is pending (an older update is discarded).
  void put_pending(PendingUpdate update);

 private:
  // Two blocking locks held only to copy or replace a value: never nested, never across a wait.
  mutable std::mutex status_mu_;
  UpdateStatus status_;
  mutable std::mutex pending_mu_;
  std::optional<PendingUpdate> pending_;
  std::mutex permit_mu_;
  bool permit_taken_ = false;
};

// Replaces the status, then refreshes the tray and the pages (outside the status lock).
void set_update_phase(App& app, UpdateState& updates, UpdatePhase phase,
                      std::optional<std::string> version = std::nullopt,
                      std::optional<std::string> error = std::nullopt);

}  // namespace marn
