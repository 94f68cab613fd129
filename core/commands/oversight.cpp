#include "core/commands/oversight.hpp"

namespace marn {

std::pair<std::uint64_t, OneShot<bool>::Receiver> Oversight::post_approval(PendingApproval question,
                                                                           std::uint64_t asked_at_ms) {
  question.id = next_approval_id_.fetch_add(1);
  question.asked_at_ms = asked_at_ms;
  const std::uint64_t id = question.id;
  auto [tx, rx] = OneShot<bool>::make();
  {
    std::lock_guard lock(approvals_mu_);
    approvals_.push_back(Entry{std::move(question), std::move(tx)});
  }
  approvals_changed_.bump();
  return {id, std::move(rx)};
}

void Oversight::remove_approval(std::uint64_t id) {
  std::vector<Entry> removed;  // their slots close after the lock is released
  {
    std::lock_guard lock(approvals_mu_);
    for (auto it = approvals_.begin(); it != approvals_.end();) {
      if (it->question.id == id) {
        removed.push_back(std::move(*it));
        it = approvals_.erase(it);
      } else {
        ++it;
      }
    }
  }
  approvals_changed_.bump();
}

bool Oversight::answer_approval(std::uint64_t id, bool allow) {
  std::optional<Entry> taken;
  {
    std::lock_guard lock(approvals_mu_);
    for (auto it = approvals_.begin(); it != approvals_.end(); ++it) {
      if (it->question.id == id) {
        taken.emplace(std::move(*it));
        approvals_.erase(it);
        break;
      }
    }
  }
  if (!taken) return false;
  approvals_changed_.bump();
  taken->answer.send(allow);
  return true;
}

std::vector<PendingApproval> Oversight::approval_views() const {
  std::lock_guard lock(approvals_mu_);
  std::vector<PendingApproval> out;
  out.reserve(approvals_.size());
  for (const auto& e : approvals_) out.push_back(e.question);
  return out;
}

Oversight::Registration Oversight::register_command(RunningCommand command) {
  const std::uint64_t id = last_run_id_.fetch_add(1) + 1;
  command.id = id;
  StopSignal stop;
  {
    std::lock_guard lock(running_mu_);
    running_.insert_or_assign(id, Running{std::move(command), stop});
  }
  running_changed_.bump();
  return Registration{id, stop};
}

void Oversight::unregister_command(std::uint64_t id) {
  {
    std::lock_guard lock(running_mu_);
    running_.erase(id);
  }
  running_changed_.bump();
}

std::vector<RunningCommand> Oversight::running_views() const {
  std::lock_guard lock(running_mu_);
  std::vector<RunningCommand> out;
  out.reserve(running_.size());
  for (const auto& [id, r] : running_) out.push_back(r.command);
  return out;
}

void Oversight::stop_all_work() {
  std::vector<StopSignal> stops;
  {
    std::lock_guard lock(running_mu_);
    for (const auto& [id, r] : running_) stops.push_back(r.stop);
  }
  for (const auto& stop : stops) stop.request_stop();

  std::vector<Entry> taken;
  {
    std::lock_guard lock(approvals_mu_);
    taken.swap(approvals_);
  }
  for (auto& e : taken) e.answer.send(false);
  approvals_changed_.bump();
}

}  // namespace marn
