#include "platform/linux/x11_input_watch.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xinput.h>

#include <cmath>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "platform/linux/x11_connection.hpp"

namespace marn::x11 {

bool MovementCounter::add(std::int64_t dx, std::int64_t dy, std::uint64_t now_ms) {
  const std::uint64_t start = window_start_.load();
  const std::uint64_t elapsed = now_ms > start ? now_ms - start : 0;
  if (elapsed > kWindowMs) {
    window_start_.store(now_ms);
    total_.store(0);
  }
  const std::int64_t added = std::llabs(dx) + std::llabs(dy);
  const std::int64_t sum = total_.fetch_add(added) + added;
  if (sum >= kThreshold) {
    total_.store(0);
    return true;
  }
  return false;
}

MovementCounter& movement_counter() {
  static MovementCounter counter;
  return counter;
}

struct X11InputWatch::Shared {
  int stop_fd = -1;
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  ~Shared() {
    if (stop_fd >= 0) close(stop_fd);
  }
};

namespace {

std::uint64_t steady_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

double fp3232(const xcb_input_fp3232_t& v) { return v.integral + v.frac / 4294967296.0; }

struct Device {
  bool xtest = false;
  bool relative = false;  // its first valuators move by deltas
};

// Everything the watch thread reads and keeps. Touched only by the watch thread.
class Watcher {
 public:
  Watcher(std::unique_ptr<Connection> conn, std::shared_ptr<OwnEventLog> own,
          X11InputWatch::Report report)
      : conn_(std::move(conn)), own_(std::move(own)), report_(std::move(report)) {}

  bool set_up() {
    xcb_connection_t* c = conn_->get();
    const xcb_query_extension_reply_t* xi = xcb_get_extension_data(c, &xcb_input_id);
    if (xi == nullptr || xi->present == 0) return false;
    opcode_ = xi->major_opcode;
    auto version = wrap(xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr));
    if (!version || version->major_version < 2) return false;
    read_devices();
    read_modifiers();
    struct {
      xcb_input_event_mask_t head;
      std::uint32_t bits;
    } masks[2];
    masks[0].head = {XCB_INPUT_DEVICE_ALL_MASTER, 1};
    masks[0].bits = XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS |
                    XCB_INPUT_XI_EVENT_MASK_RAW_MOTION;
    masks[1].head = {XCB_INPUT_DEVICE_ALL, 1};
    masks[1].bits = XCB_INPUT_XI_EVENT_MASK_HIERARCHY;
    auto* err = xcb_request_check(
        c, xcb_input_xi_select_events_checked(c, conn_->root(), 2,
                                              reinterpret_cast<const xcb_input_event_mask_t*>(masks)));
    if (err != nullptr) {
      std::free(err);
      return false;
    }
    pointer_ = pointer();
    return true;
  }

  // Runs until the stop descriptor is written or the display goes.
  void run(int stop_fd) {
    xcb_connection_t* c = conn_->get();
    for (;;) {
      while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
        handle(ev);
        std::free(ev);
      }
      if (!conn_->alive()) return;
      pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if ((fds[1].revents & POLLIN) != 0) return;
    }
  }

 private:
  void read_devices() {
    xcb_connection_t* c = conn_->get();
    auto reply = wrap(xcb_input_xi_query_device_reply(
        c, xcb_input_xi_query_device(c, XCB_INPUT_DEVICE_ALL), nullptr));
    devices_.clear();
    if (!reply) return;
    for (auto it = xcb_input_xi_query_device_infos_iterator(reply.get()); it.rem > 0;
         xcb_input_xi_device_info_next(&it)) {
      const xcb_input_xi_device_info_t* info = it.data;
      std::string name(xcb_input_xi_device_info_name(info),
                       static_cast<std::size_t>(xcb_input_xi_device_info_name_length(info)));
      Device d;
      d.xtest = name.find("XTEST") != std::string::npos;
      for (auto k = xcb_input_xi_device_info_classes_iterator(info); k.rem > 0;
           xcb_input_device_class_next(&k)) {
        if (k.data->type != XCB_INPUT_DEVICE_CLASS_TYPE_VALUATOR) continue;
        const auto* v = reinterpret_cast<const xcb_input_valuator_class_t*>(k.data);
        if (v->number == 0) d.relative = v->mode == XCB_INPUT_VALUATOR_MODE_RELATIVE;
      }
      devices_[info->deviceid] = d;
    }
  }

  void read_modifiers() {
    xcb_connection_t* c = conn_->get();
    auto reply = wrap(xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr));
    modifier_codes_.clear();
    if (!reply) return;
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(reply.get());
    for (int i = 0; i < xcb_get_modifier_mapping_keycodes_length(reply.get()); ++i) {
      if (codes[i] != 0) modifier_codes_.insert(codes[i]);
    }
  }

  std::optional<PointerPosition> pointer() {
    auto reply = wrap(xcb_query_pointer_reply(conn_->get(), xcb_query_pointer(conn_->get(), conn_->root()), nullptr));
    if (!reply) return std::nullopt;
    return PointerPosition{reply->root_x, reply->root_y};
  }

  void handle(xcb_generic_event_t* ev) {
    const std::uint8_t type = ev->response_type & 0x7F;
    if (type == XCB_MAPPING_NOTIFY) {
      modifiers_stale_ = true;
      return;
    }
    if (type != XCB_GE_GENERIC) return;
    auto* ge = reinterpret_cast<xcb_ge_generic_event_t*>(ev);
    if (ge->extension != opcode_) return;
    if (ge->event_type == XCB_INPUT_HIERARCHY) {
      read_devices();
      return;
    }
    auto* raw = reinterpret_cast<xcb_input_raw_button_press_event_t*>(ev);
    const Device device = devices_[raw->sourceid];
    switch (ge->event_type) {
      case XCB_INPUT_RAW_KEY_PRESS:
        if (modifiers_stale_) {
          read_modifiers();
          modifiers_stale_ = false;
        }
        if (modifier_codes_.count(raw->detail) != 0) return;  // a modifier alone is no input
        if (device.xtest && own_->match(OwnKind::key, raw->detail)) return;
        report_();
        return;
      case XCB_INPUT_RAW_BUTTON_PRESS:
        if (device.xtest && own_->match(OwnKind::button, raw->detail)) return;
        report_();
        return;
      case XCB_INPUT_RAW_MOTION:
        motion(raw, device);
        return;
      default:
        return;
    }
  }

  void motion(xcb_input_raw_button_press_event_t* raw, const Device& device) {
    const bool own = device.xtest && own_->match(OwnKind::motion, 0);
    double dx = 0, dy = 0;
    if (device.relative && !device.xtest) {
      // A mouse or touchpad: its deltas, after acceleration, are screen pixels.
      const std::uint32_t* mask = xcb_input_raw_button_press_valuator_mask(raw);
      const xcb_input_fp3232_t* values = xcb_input_raw_button_press_axisvalues(raw);
      int n = 0;
      for (int axis = 0; axis < raw->valuators_len * 32 && axis < 2; ++axis) {
        if ((mask[axis / 32] >> (axis % 32) & 1) == 0) continue;
        (axis == 0 ? dx : dy) = fp3232(values[n++]);
      }
      // Later axes (scrolling valuators) do not move the pointer.
    } else {
      // XTest and absolute devices report positions, not deltas: measure how far the pointer
      // went since the last event.
      auto now = pointer();
      if (now && pointer_) {
        dx = now->x - pointer_->x;
        dy = now->y - pointer_->y;
      }
      if (now) pointer_ = now;
    }
    if (own) return;
    if (movement_counter().add(std::llround(dx), std::llround(dy), steady_ms())) report_();
  }

  std::unique_ptr<Connection> conn_;
  std::shared_ptr<OwnEventLog> own_;
  X11InputWatch::Report report_;
  std::uint8_t opcode_ = 0;
  std::unordered_map<std::uint16_t, Device> devices_;
  std::set<std::uint32_t> modifier_codes_;
  bool modifiers_stale_ = false;
  std::optional<PointerPosition> pointer_;
};

void watch_main(std::shared_ptr<X11InputWatch::Shared> shared, std::promise<bool> ready,
                std::string display, std::shared_ptr<OwnEventLog> own, X11InputWatch::Report report) {
  pthread_setname_np(pthread_self(), X11InputWatch::kThreadName);
  bool answered = false;
  try {
    auto conn = Connection::open(display);
    if (conn.ok()) {
      Watcher watcher(std::move(*conn), std::move(own), std::move(report));
      if (watcher.set_up()) {
        answered = true;
        ready.set_value(true);
        watcher.run(shared->stop_fd);
      }
    }
  } catch (const std::exception&) {
    // Out of memory and the like: the session goes on without a watch.
  }
  if (!answered) ready.set_value(false);
  std::lock_guard lock(shared->mutex);
  shared->done = true;
  shared->done_cv.notify_all();
}

}  // namespace

std::unique_ptr<X11InputWatch> X11InputWatch::start(const std::string& display,
                                                    std::shared_ptr<OwnEventLog> own, Report report) {
  auto shared = std::make_shared<Shared>();
  // Made before the thread, so a stop is heard however early it comes.
  shared->stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (shared->stop_fd < 0) return nullptr;
  std::promise<bool> ready;
  auto answer = ready.get_future();
  try {
    std::thread(watch_main, shared, std::move(ready), display, std::move(own), std::move(report)).detach();
  } catch (const std::system_error&) {
    return nullptr;
  }
  std::unique_ptr<X11InputWatch> watch(new X11InputWatch(shared));
  if (answer.wait_for(kStartLimit) != std::future_status::ready || !answer.get()) return nullptr;
  return watch;
}

X11InputWatch::~X11InputWatch() {
  const std::uint64_t one = 1;
  (void)!write(shared_->stop_fd, &one, sizeof one);
  std::unique_lock lock(shared_->mutex);
  // The thread holds its own share of the state, so giving up on it after the limit is safe.
  shared_->done_cv.wait_for(lock, kStopLimit, [&] { return shared_->done; });
}

}  // namespace marn::x11
