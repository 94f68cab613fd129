#pragma once

// The input thread: the only thread that posts the app's mouse and keyboard events, through
// XTest on a connection of its own. It performs jobs (lists of input steps) one at a time in
// arrival order and keeps, between jobs, the keys and buttons it holds down, so one request may
// press and a later one release.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/screen/desktop_backend.hpp"
#include "platform/linux/x11_own_events.hpp"

namespace marn::x11 {

// Owned by the desktop backend; its methods are safe from any thread. Destroying it releases
// everything the thread holds, restores the key codes it bound, and stops the thread (bounded).
class InputThread {
 public:
  // The kernel keeps 15 characters of a thread's name, too few for "vantrel-marn-input".
  static constexpr const char* kThreadName = "marn-input";

  // Starts the thread; the X connection is opened by the first job. Throws std::system_error
  // when the thread can't be started.
  // A spare key code keeps its character `spare_hold` after its last use (the core's
  // spare_key_hold).
  InputThread(std::string display, std::shared_ptr<OwnEventLog> own, std::chrono::milliseconds spare_hold);
  ~InputThread();
  InputThread(const InputThread&) = delete;
  InputThread& operator=(const InputThread&) = delete;

  // Queues the steps and waits for the thread to perform them all, or for the first error.
  // The wait is bounded by the job's own length plus a margin.
  Result<void> perform(std::vector<InputStep> steps);
  // Jobs queued before this call stop after their current step; what each pressed and did not
  // release is released.
  void interrupt();
  // interrupt(), then lets go of every key and button the thread holds, earlier jobs' too;
  // returns at once (control passed to the person).
  void interrupt_and_release();
  // Releases every key and button the thread holds (the end of a screen session); waits briefly.
  void release_everything();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// How long a caller waits for a job: the job's pauses and typing (a spare key code held for
// `spare_hold`) plus a margin.
std::chrono::milliseconds job_wait_limit(const std::vector<InputStep>& steps, std::chrono::milliseconds spare_hold);

}  // namespace marn::x11
