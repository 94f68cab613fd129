#pragma once

// The X11 desktop backend: displays from RandR, windows from the window manager's EWMH lists,
// capture through MIT-SHM, synthetic input through XTest on the input thread, and the person's
// own input through XInput2 raw events on the watch thread.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/durations.hpp"
#include "core/screen/desktop_backend.hpp"

namespace marn::x11 {

class Connection;
class Capturer;
class InputThread;
class OwnEventLog;

// Made once by the app's start-up and shared as the core's DesktopBackend; safe from any
// thread. The query connection is opened at the first call and shared by every query; the
// input thread and each watch open their own.
class X11Desktop : public DesktopBackend {
 public:
  // `display`: the X display to use; DISPLAY when empty. Typing holds a spare key code's
  // character for `spare_key_hold` (the core's).
  explicit X11Desktop(std::string display = {}, std::chrono::milliseconds spare_key_hold = Durations{}.spare_key_hold);
  ~X11Desktop() override;
  X11Desktop(const X11Desktop&) = delete;
  X11Desktop& operator=(const X11Desktop&) = delete;

  std::optional<std::string> unsupported() override;
  DesktopPermissions permissions() override;
  Result<void> request_permissions() override;
  Result<std::vector<DisplayInfo>> displays() override;
  Result<std::vector<WindowInfo>> windows() override;
  Result<RgbaImage> capture(const DisplayInfo& display) override;
  Result<PointerPosition> pointer() override;
  Result<void> input(std::vector<InputStep> steps) override;
  Result<FrontApp> front_app() override;
  std::unique_ptr<InputWatch> start_input_watch(PersonInputReport report) override;
  void interrupt_input() override;

  // Whether captures go through shared memory (false before the first probe).
  bool capture_uses_shm();

 private:
  // Opens the query connection and checks the extensions. Null with the reason set when screen
  // control can't work here. A display that couldn't be reached, or a connection that died, is
  // tried again at the next call; the other answers are kept.
  Connection* probe();

  const std::string display_;
  const std::chrono::milliseconds spare_key_hold_;
  std::mutex probe_mutex_;
  bool probed_ = false;
  std::optional<std::string> reason_;
  std::unique_ptr<Connection> query_;
  std::unique_ptr<Capturer> capturer_;
  // Connections that died, each with its capturer (declared last, so destroyed first).
  struct Retired {
    std::unique_ptr<Connection> connection;
    std::unique_ptr<Capturer> capturer;
  };
  std::vector<Retired> retired_;

  std::shared_ptr<OwnEventLog> own_;
  struct InputSlot;
  // Shared with each session's watch, which reaches the input thread through it at its end.
  std::shared_ptr<InputSlot> input_;
};

}  // namespace marn::x11
