#pragma once

// Oversight: the running commands and the open questions the app's window shows. One per core,
// held by Services through CommandsHost.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/async/flag.hpp"
#include "core/base/async/oneshot.hpp"
#include "core/base/async/watch.hpp"

namespace marn {

// One question waiting for the person's answer in the app's window.
struct PendingApproval {
  std::string kind;  // "run", "delete", "outside" or "screen"
  std::string title;
  std::string detail;
  std::string by;
  std::optional<std::string> folder;
  std::optional<std::string> note;  // what answering yes also allows
  std::uint64_t id = 0;             // given out when the question is posted; the first is 1
  std::uint64_t asked_at_ms = 0;

  friend bool operator==(const PendingApproval&, const PendingApproval&) = default;
};

// One command that runs now.
struct RunningCommand {
  std::string command;  // as shown
  std::string cwd;
  std::string by;
  std::uint64_t id = 0;  // given out by register_command; the first is 1
  std::uint64_t started_ms = 0;

  friend bool operator==(const RunningCommand&, const RunningCommand&) = default;
};

// The two registers that show the person what the box is doing: the questions waiting for an
// answer, each with its answer slot, and the running commands, each with its stop signal. Part
// of Services and shared by every task and the shell's main thread; each register has its own
// lock, held only to add, copy, take or remove entries (never both, never while waking anyone).
// Each change bumps the register's watch; receivers read the register again.
class Oversight {
 public:
  Oversight() = default;
  Oversight(const Oversight&) = delete;
  Oversight& operator=(const Oversight&) = delete;

  // Bumped after every change of the approvals list / of the running commands.
  const Bump& approvals_changed() const { return approvals_changed_; }
  const Bump& running_changed() const { return running_changed_; }

  // Whether a window can show questions; false until the shell's setup says so.
  bool can_ask() const { return can_ask_.load(); }
  void set_can_ask(bool can) { can_ask_.store(can); }

  // ---- Approvals.

  // Gives the question the next id and the time `asked_at_ms`, appends it with a new answer
  // slot, bumps the watch, and gives back the id and the receiving end of the slot. A dropped
  // slot (the entry taken some other way) reads as closed, which counts as no.
  std::pair<std::uint64_t, OneShot<bool>::Receiver> post_approval(PendingApproval question,
                                                                  std::uint64_t asked_at_ms);
  // Removes every entry with `id` (usually already answered and gone) and bumps the watch.
  void remove_approval(std::uint64_t id);
  // The person's answer: takes the entry with `id` out, bumps the watch, then answers it.
  // False for an id that is no longer listed, which changes nothing.
  bool answer_approval(std::uint64_t id, bool allow);
  // Every question (without the slots), oldest first.
  std::vector<PendingApproval> approval_views() const;

  // ---- Running commands.

  struct Registration {
    std::uint64_t id = 0;
    StopSignal stop;  // stopped by stop_all_work; the command's task watches it
  };
  // Lists the command under a new id (the first is 1) with a fresh stop signal; bumps the watch.
  Registration register_command(RunningCommand command);
  // Removes the entry, if any, and bumps the watch either way.
  void unregister_command(std::uint64_t id);
  // Every running command, by id.
  std::vector<RunningCommand> running_views() const;

  // Stops every running command through its stop signal (their entries stay until their tasks
  // unregister them) and answers every pending question no, emptying the list; bumps the
  // approvals watch once.
  void stop_all_work();

 private:
  struct Entry {
    PendingApproval question;
    OneShot<bool>::Sender answer;
  };
  struct Running {
    RunningCommand command;
    StopSignal stop;
  };

  Bump approvals_changed_;
  std::atomic<std::uint64_t> next_approval_id_{1};
  mutable std::mutex approvals_mu_;
  std::vector<Entry> approvals_;
  std::atomic<bool> can_ask_{false};
  Bump running_changed_;
  mutable std::mutex running_mu_;
  std::map<std::uint64_t, Running> running_;
  std::atomic<std::uint64_t> last_run_id_{0};
};

}  // namespace marn
