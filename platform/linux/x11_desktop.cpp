#include "platform/linux/x11_desktop.hpp"

#include <xcb/randr.h>
#include <xcb/xinput.h>
#include <xcb/xtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <system_error>

#include "platform/linux/x11_capture.hpp"
#include "platform/linux/x11_connection.hpp"
#include "platform/linux/x11_displays.hpp"
#include "platform/linux/x11_input_thread.hpp"
#include "platform/linux/x11_input_watch.hpp"
#include "platform/linux/x11_own_events.hpp"
#include "platform/linux/x11_windows.hpp"

namespace marn::x11 {

namespace {

bool wayland_session() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return (wayland != nullptr && *wayland != '\0') || (type != nullptr && std::strcmp(type, "wayland") == 0);
}

std::optional<std::string> missing_extension(Connection& c) {
  auto lacks = [](const char* name) {
    return fmt::format("the X server lacks the {} extension that screen control needs", name);
  };
  xcb_connection_t* x = c.get();
  const auto* xtest = xcb_get_extension_data(x, &xcb_test_id);
  if (xtest == nullptr || xtest->present == 0) return lacks("XTEST");
  const auto* randr = xcb_get_extension_data(x, &xcb_randr_id);
  if (randr == nullptr || randr->present == 0) return lacks("RandR");
  const auto* xi = xcb_get_extension_data(x, &xcb_input_id);
  if (xi == nullptr || xi->present == 0) return lacks("XInput 2");
  auto version = wrap(xcb_input_xi_query_version_reply(x, xcb_input_xi_query_version(x, 2, 2), nullptr));
  if (!version || version->major_version < 2) return lacks("XInput 2");
  // RandR monitors (1.5) are what the display list is made of; an older server is listed as one
  // screen.
  std::free(xcb_randr_query_version_reply(x, xcb_randr_query_version(x, 1, 5), nullptr));
  return std::nullopt;
}

}  // namespace

struct X11Desktop::InputSlot {
  std::mutex mutex;
  std::shared_ptr<InputThread> thread;  // started by the first input, then kept

  std::shared_ptr<InputThread> get() {
    std::lock_guard lock(mutex);
    return thread;
  }
};

X11Desktop::X11Desktop(std::string display, std::chrono::milliseconds spare_key_hold)
    : display_(std::move(display)),
      spare_key_hold_(spare_key_hold),
      own_(std::make_shared<OwnEventLog>()),
      input_(std::make_shared<InputSlot>()) {}

X11Desktop::~X11Desktop() {
  std::shared_ptr<InputThread> input;
  {
    std::lock_guard lock(input_->mutex);
    input = std::move(input_->thread);
  }
  // The input thread lets go of every key and button and gives back its key codes as it ends.
  input.reset();
  capturer_.reset();
}

Connection* X11Desktop::probe() {
  std::lock_guard lock(probe_mutex_);
  if (probed_) {
    // A Wayland session or a missing extension is a lasting answer, and so is a live connection.
    if (query_ == nullptr || query_->alive()) return query_.get();
    // The connection died (the X server went away): asked again below. Another thread may still
    // be using the dead pair, so it is kept until the end.
    retired_.push_back(Retired{std::move(query_), std::move(capturer_)});
    probed_ = false;
  }
  if (wayland_session()) {
    probed_ = true;
    reason_ = "screen control works only in an X11 session, and this is a Wayland session";
    return nullptr;
  }
  auto opened = Connection::open(display_);
  if (!opened.ok()) {
    // The display may come up later: the next call asks again.
    reason_ = fmt::format("screen control needs an X11 display: {}", opened.error().text);
    return nullptr;
  }
  probed_ = true;
  if (auto missing = missing_extension(**opened)) {
    reason_ = std::move(missing);
    return nullptr;
  }
  reason_.reset();
  query_ = std::move(*opened);
  capturer_ = std::make_unique<Capturer>(*query_);
  return query_.get();
}

std::optional<std::string> X11Desktop::unsupported() {
  probe();
  std::lock_guard lock(probe_mutex_);
  return reason_;
}

// X11 has no screen-recording or accessibility permission to ask about.
DesktopPermissions X11Desktop::permissions() {
  return DesktopPermissions{PermissionState::cant_tell, PermissionState::cant_tell};
}

Result<void> X11Desktop::request_permissions() { return Ok{}; }

Result<std::vector<DisplayInfo>> X11Desktop::displays() {
  Connection* c = probe();
  if (c == nullptr) return Error(fmt::format("can't list displays: {}", *unsupported()));
  return list_displays(*c);
}

Result<std::vector<WindowInfo>> X11Desktop::windows() {
  Connection* c = probe();
  if (c == nullptr) return Error(fmt::format("can't list windows: {}", *unsupported()));
  return list_windows(*c);
}

Result<RgbaImage> X11Desktop::capture(const DisplayInfo& display) {
  if (probe() == nullptr) return Error(fmt::format("couldn't capture the screen: {}", *unsupported()));
  return capturer_->capture(display);
}

bool X11Desktop::capture_uses_shm() {
  return probe() != nullptr && capturer_->uses_shm();
}

Result<PointerPosition> X11Desktop::pointer() {
  Connection* c = probe();
  if (c == nullptr) return Error("can't read the pointer position");
  return pointer_position(*c);
}

Result<FrontApp> X11Desktop::front_app() {
  Connection* c = probe();
  if (c == nullptr) return Error("can't tell which app is in front");
  return x11::front_app(*c);
}

Result<void> X11Desktop::input(std::vector<InputStep> steps) {
  if (probe() == nullptr) return Error(*unsupported());
  std::shared_ptr<InputThread> thread;
  {
    std::lock_guard lock(input_->mutex);
    if (!input_->thread) {
      try {
        input_->thread = std::make_shared<InputThread>(display_, own_, spare_key_hold_);
      } catch (const std::system_error& e) {
        return Error(e.what());  // the next call tries again
      }
    }
    thread = input_->thread;
  }
  return thread->perform(std::move(steps));
}

void X11Desktop::interrupt_input() {
  if (auto thread = input_->get()) thread->interrupt_and_release();
}

namespace {

// A session's hold on the desktop: the watch (when it could start) and, at its end, the
// release of everything the input thread still holds.
template <class Slot>
class SessionWatch : public InputWatch {
 public:
  SessionWatch(std::unique_ptr<X11InputWatch> watch, std::weak_ptr<Slot> input)
      : watch_(std::move(watch)), input_(std::move(input)) {}
  ~SessionWatch() override {
    watch_.reset();
    auto slot = input_.lock();
    if (auto thread = slot ? slot->get() : nullptr) {
      thread->interrupt();
      thread->release_everything();
    }
  }

 private:
  std::unique_ptr<X11InputWatch> watch_;
  std::weak_ptr<Slot> input_;
};

}  // namespace

std::unique_ptr<InputWatch> X11Desktop::start_input_watch(PersonInputReport report) {
  if (probe() == nullptr) return nullptr;
  // The watch only reports: input inside a grace period must not stop the agent's typing, so
  // the core interrupts input when control really passes to the person.
  auto watch = X11InputWatch::start(display_, own_, std::move(report));
  return std::make_unique<SessionWatch<InputSlot>>(std::move(watch), std::weak_ptr<InputSlot>(input_));
}

}  // namespace marn::x11
