#include "platform/linux/x11_input_thread.hpp"

#include <pthread.h>
#include "platform/linux/x11_xkb.hpp"
#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon-keysyms.h>
#include <xkbcommon/xkbcommon-x11.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "platform/linux/x11_connection.hpp"
#include "platform/linux/x11_input_lowering.hpp"
#include "platform/linux/x11_layout_map.hpp"
#include "platform/linux/x11_text.hpp"

namespace marn::x11 {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The pause after each typed character, so a slow client keeps up.
constexpr auto kCharPause = milliseconds(2);

const Error kDisplayClosed("the X display closed");
const Error kStoppedPartway("input stopped partway");

struct Job {
  std::vector<InputStep> steps;
  bool release_everything = false;
  std::uint64_t seq = 0;
  std::promise<Result<void>> reply;
};

}  // namespace

struct InputThread::Shared {
  std::string display;
  std::shared_ptr<OwnEventLog> own;
  // A client reads a key press with the key map it holds when it reads the event, so a spare
  // key code keeps its character this long after its last use before it is bound to another
  // one or given back.
  milliseconds spare_hold{0};

  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::unique_ptr<Job>> queue;
  bool closed = false;
  std::uint64_t next_seq = 0;
  // Jobs whose seq is below this stop after their current step.
  std::atomic<std::uint64_t> interrupt_below{0};
  bool finished = false;
  std::condition_variable finished_cv;
};

namespace {

std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)> no_keymap() {
  return {nullptr, &xkb_keymap_unref};
}

// Everything the thread keeps from job to job. Touched only by the input thread.
class Poster {
 public:
  explicit Poster(InputThread::Shared& shared) : shared_(shared) {}
  ~Poster() {
    if (context_ != nullptr) xkb_context_unref(context_);
  }

  Result<void> perform(Job& job) {
    if (auto r = connect(); !r.ok()) return r;
    drain_events();
    if (job.release_everything) {
      release_all();
      return finish();
    }
    const KeyboardLayout* layout = nullptr;
    if (needs_layout(job.steps)) {
      auto got = current_layout();
      if (!got.ok()) return std::move(got).error();
      layout = *got;
    }
    std::set<std::uint32_t> held(held_keys_.begin(), held_keys_.end());
    auto lowered = lower_steps(job.steps, layout, std::move(held));
    if (!lowered.ok()) return std::move(lowered).error();

    job_presses_.clear();
    job_ = &job;
    Result<void> result = Ok{};
    for (const auto& step : *lowered) {
      if (interrupted()) {
        result = kStoppedPartway;
        break;
      }
      result = std::visit([this](const auto& s) { return post(s); }, step);
      if (!result.ok()) break;
      xcb_flush(c());
      if (!conn_->alive()) {
        result = kDisplayClosed;
        break;
      }
    }
    job_ = nullptr;
    if (!result.ok()) release_job_presses();
    auto done = finish();
    return result.ok() ? done : result;
  }

  // Gives back spare key codes idle for long enough; returns when to look again.
  std::optional<Clock::time_point> restore_idle(bool all) {
    if (!conn_ || !conn_->alive()) return std::nullopt;
    const auto now = Clock::now();
    const auto hold = shared_.spare_hold;
    std::optional<Clock::time_point> next;
    std::vector<Spare*> due;
    for (auto& s : spares_) {
      if (s.keysym == 0 || s.held) continue;
      if (all || now - s.last_used >= hold) {
        due.push_back(&s);
      } else {
        auto at = s.last_used + hold;
        next = next ? std::min(*next, at) : at;
      }
    }
    if (due.empty()) return next;
    // Only a code that still carries our symbol is cleared: the person may have loaded another
    // key map meanwhile.
    std::vector<xcb_get_keyboard_mapping_cookie_t> cookies;
    for (auto* s : due) cookies.push_back(xcb_get_keyboard_mapping(c(), static_cast<xcb_keycode_t>(s->code), 1));
    for (std::size_t i = 0; i < due.size(); ++i) {
      auto reply = wrap(xcb_get_keyboard_mapping_reply(c(), cookies[i], nullptr));
      bool ours = false;
      if (reply && xcb_get_keyboard_mapping_keysyms_length(reply.get()) > 0) {
        ours = xcb_get_keyboard_mapping_keysyms(reply.get())[0] == due[i]->keysym;
      }
      if (ours) unbind_code(due[i]->code);
      due[i]->keysym = 0;
    }
    xcb_flush(c());
    return next;
  }

  // The end of the thread: nothing may stay pressed, and the key map is given back.
  void shut_down() {
    if (!conn_ || !conn_->alive()) return;
    release_all();
    restore_idle(true);
    conn_->sync();
  }

 private:
  struct Spare {
    std::uint32_t code = 0;
    std::uint32_t keysym = 0;  // 0 when nothing of ours is bound
    Clock::time_point last_used{};
    bool held = false;
  };

  xcb_connection_t* c() const { return conn_->get(); }

  bool interrupted() const {
    return job_ != nullptr && job_->seq < shared_.interrupt_below.load();
  }

  Result<void> connect() {
    if (conn_ && conn_->alive()) return Ok{};
    conn_.reset();
    keymap_.reset();
    layout_.reset();
    spares_.clear();
    held_keys_.clear();
    held_buttons_.clear();
    repeat_off_.clear();
    auto opened = Connection::open(shared_.display);
    if (!opened.ok()) {
      return Error("couldn't reach the X display to post input", std::move(opened).error());
    }
    auto conn = std::move(*opened);
    const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(conn->get(), &xcb_test_id);
    if (xtest == nullptr || xtest->present == 0) {
      return Error("the X server lacks the XTEST extension that screen control needs");
    }
    if (xkb_x11_setup_xkb_extension(conn->get(), XKB_X11_MIN_MAJOR_XKB_VERSION,
                                    XKB_X11_MIN_MINOR_XKB_VERSION,
                                    XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr,
                                    &xkb_event_, nullptr) == 0) {
      return Error("the X server lacks the XKEYBOARD extension that typing needs");
    }
    if (context_ == nullptr) context_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (context_ == nullptr) return Error("couldn't set up keyboard handling");
    device_ = xkb_x11_get_core_keyboard_device_id(conn->get());
    // A changed key map or a new keyboard makes the layout stale.
    xcb_xkb_select_events_details_t details{};
    details.affectNewKeyboard = XCB_XKB_NKN_DETAIL_KEYCODES;
    details.newKeyboardDetails = XCB_XKB_NKN_DETAIL_KEYCODES;
    const std::uint16_t parts = XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS |
                                XCB_XKB_MAP_PART_MODIFIER_MAP | XCB_XKB_MAP_PART_EXPLICIT_COMPONENTS |
                                XCB_XKB_MAP_PART_KEY_ACTIONS | XCB_XKB_MAP_PART_VIRTUAL_MODS |
                                XCB_XKB_MAP_PART_VIRTUAL_MOD_MAP;
    xcb_xkb_select_events_aux(conn->get(), static_cast<xcb_xkb_device_spec_t>(device_),
                              XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY,
                              0, 0, parts, parts, &details);
    auto control = wrap(xcb_get_keyboard_control_reply(
        conn->get(), xcb_get_keyboard_control(conn->get()), nullptr));
    if (control) std::copy(std::begin(control->auto_repeats), std::end(control->auto_repeats), repeats_);
    conn_ = std::move(conn);
    keymap_dirty_ = true;
    return Ok{};
  }

  void drain_events() {
    while (xcb_generic_event_t* ev = xcb_poll_for_event(c())) {
      const std::uint8_t type = ev->response_type & 0x7F;
      if (type == XCB_MAPPING_NOTIFY || type == xkb_event_) keymap_dirty_ = true;
      std::free(ev);
    }
  }

  std::set<std::uint32_t> our_codes() const {
    std::set<std::uint32_t> ours;
    for (const auto& s : spares_) {
      if (s.keysym != 0) ours.insert(s.code);
    }
    return ours;
  }

  Result<const KeyboardLayout*> current_layout() {
    if (keymap_dirty_ || !keymap_) {
      keymap_.reset(xkb_x11_keymap_new_from_device(context_, c(), device_, XKB_KEYMAP_COMPILE_NO_FLAGS));
      keymap_dirty_ = false;
      layout_.reset();
      if (!keymap_) return Error("the X server didn't give us the keyboard layout");
    }
    // The group and the locks change without a new key map, so they are read for every job.
    std::unique_ptr<xkb_state, decltype(&xkb_state_unref)> state(
        xkb_x11_state_new_from_device(keymap_.get(), c(), device_), &xkb_state_unref);
    if (!state) return Error("the X server didn't give us the keyboard layout");
    auto group = xkb_state_serialize_layout(state.get(), XKB_STATE_LAYOUT_EFFECTIVE);
    auto locked = xkb_state_serialize_mods(state.get(), XKB_STATE_MODS_LOCKED);
    if (!layout_ || group != group_ || locked != locked_) {
      auto built = build_keyboard_layout(keymap_.get(), group, locked, our_codes());
      if (!built.ok()) return std::move(built).error();
      layout_ = std::move(*built);
      group_ = group;
      locked_ = locked;
      refresh_spares();
    }
    return &*layout_;
  }

  void refresh_spares() {
    std::vector<Spare> next;
    for (auto code : layout_->spare_codes) {
      auto it = std::find_if(spares_.begin(), spares_.end(), [&](const Spare& s) { return s.code == code; });
      next.push_back(it != spares_.end() ? *it : Spare{code});
    }
    // A code of ours the new layout doesn't list stays known, so it is still given back.
    for (const auto& s : spares_) {
      if (s.keysym != 0 && std::none_of(next.begin(), next.end(), [&](const Spare& n) { return n.code == s.code; })) {
        next.push_back(s);
      }
    }
    spares_ = std::move(next);
  }

  // Binds the code to the symbol through XKB, with the key type fixed to the alphabetic one
  // and both its levels carrying the symbol: that type takes in Shift and Caps Lock, so clients
  // neither pick another level nor capitalise, whatever the person's lock state. The core
  // request would leave the type to the server, whose two-level type leaves Caps Lock to
  // capitalise é to É.
  void bind_code(std::uint32_t code, std::uint32_t keysym) { set_code_map(code, keysym); }
  // Gives the code back: no symbol, no fixed type, as the key map had it.
  void unbind_code(std::uint32_t code) { set_code_map(code, 0); }

  void set_code_map(std::uint32_t code, std::uint32_t keysym) {
    constexpr std::uint8_t kAlphabeticType = 2;  // the protocol's fixed index of ALPHABETIC
    const bool bind = keysym != 0;
    // One key symbol map as it goes on the wire: its header, then its symbols.
    struct {
      xcb_xkb_key_sym_map_t head;
      xcb_keysym_t syms[2];
    } map{};
    for (auto& type : map.head.kt_index) type = bind ? kAlphabeticType : 0;
    map.head.groupInfo = bind ? 1 : 0;  // one group, no wrapping flags
    map.head.width = bind ? 2 : 0;      // levels per group
    map.head.nSyms = bind ? 2 : 0;
    map.syms[0] = map.syms[1] = keysym;
    // The same entry twice: XCB doesn't pad this list, and two 2-byte entries keep the request
    // a whole number of 4-byte units.
    const xcb_xkb_set_explicit_t one{static_cast<xcb_keycode_t>(code),
                                     static_cast<std::uint8_t>(bind ? XCB_XKB_EXPLICIT_KEY_TYPE_1 : 0)};
    xcb_xkb_set_explicit_t fixed[2] = {one, one};
    xcb_xkb_set_map_values_t values{};
    values.syms = &map.head;
    values.explicit_ = fixed;
    const xcb_setup_t* setup = xcb_get_setup(c());
    xcb_xkb_set_map_aux(c(), static_cast<xcb_xkb_device_spec_t>(device_),
                        XCB_XKB_MAP_PART_KEY_SYMS | XCB_XKB_MAP_PART_EXPLICIT_COMPONENTS, 0, setup->min_keycode,
                        setup->max_keycode, 0, 0, static_cast<xcb_keycode_t>(code), 1, map.head.nSyms, 0, 0, 0, 0, 0,
                        0, static_cast<xcb_keycode_t>(code), 1, 2, 0, 0, 0, 0, 0, 0, 0, &values);
  }

  // A spare code bound to the symbol: the one already bound to it, else a free one, else the
  // bound one used longest ago once it has kept its character for the hold time (waiting for
  // that, unless the job is interrupted).
  Result<std::uint32_t> spare_for(std::uint32_t keysym) {
    const auto now = Clock::now();
    for (auto& s : spares_) {
      if (s.keysym == keysym) {
        s.last_used = now;
        return s.code;
      }
    }
    Spare* pick = nullptr;
    for (auto& s : spares_) {
      if (s.held) continue;
      const bool better = pick == nullptr || (s.keysym == 0 && pick->keysym != 0) ||
                          ((s.keysym == 0) == (pick->keysym == 0) && s.last_used < pick->last_used);
      if (better) pick = &s;
    }
    if (pick == nullptr) return Error("there's no free key code left to type with");
    if (pick->keysym != 0) {
      const auto ready = pick->last_used + shared_.spare_hold;
      if (ready > now) {
        xcb_flush(c());
        std::unique_lock lock(shared_.mutex);
        shared_.wake.wait_until(lock, ready, [&] { return interrupted() || shared_.closed; });
        if (interrupted() || shared_.closed) return kStoppedPartway;
      }
    }
    bind_code(pick->code, keysym);
    pick->keysym = keysym;
    pick->last_used = Clock::now();
    keymap_dirty_ = true;
    return pick->code;
  }

  Spare* spare_of(std::uint32_t code) {
    for (auto& s : spares_) {
      if (s.code == code && s.keysym != 0) return &s;
    }
    return nullptr;
  }

  // ---- Posting.

  void fake(std::uint8_t type, std::uint8_t detail, std::int16_t x = 0, std::int16_t y = 0) {
    xcb_test_fake_input(c(), type, detail, XCB_CURRENT_TIME, conn_->root(), x, y, 0);
  }

  bool repeats(std::uint32_t code) const { return (repeats_[code / 8] >> (code % 8)) & 1; }

  void set_repeat(std::uint32_t code, bool on) {
    const std::uint32_t values[2] = {code, on ? XCB_AUTO_REPEAT_MODE_ON : XCB_AUTO_REPEAT_MODE_OFF};
    xcb_change_keyboard_control(c(), XCB_KB_KEY | XCB_KB_AUTO_REPEAT_MODE, values);
  }

  // `for_job`: a press of the running job, released again if the job fails.
  void key_down(std::uint32_t code, bool held_on, bool for_job = true) {
    const bool was_held = std::find(held_keys_.begin(), held_keys_.end(), code) != held_keys_.end();
    if (held_on && !was_held && repeats(code)) {
      // A held key would repeat on the server; one held by the agent types its character once.
      set_repeat(code, false);
      repeat_off_.insert(code);
    }
    shared_.own->record(OwnKind::key, code);
    fake(XCB_KEY_PRESS, static_cast<std::uint8_t>(code));
    if (!was_held) {
      held_keys_.push_back(code);
      if (job_ != nullptr && for_job) job_presses_.push_back({true, code});
    }
    if (Spare* s = spare_of(code)) {
      s->held = true;
      s->last_used = Clock::now();
    }
  }

  // Lets go of a key this thread holds; a key it doesn't hold gets no event.
  void key_up(std::uint32_t code) {
    if (std::find(held_keys_.begin(), held_keys_.end(), code) == held_keys_.end()) return;
    fake(XCB_KEY_RELEASE, static_cast<std::uint8_t>(code));
    std::erase(held_keys_, code);
    if (repeat_off_.erase(code) != 0) set_repeat(code, true);
    if (Spare* s = spare_of(code)) {
      s->held = false;
      s->last_used = Clock::now();
    }
  }

  void key(std::uint32_t code, Direction d) {
    if (d == Direction::release) {
      key_up(code);
      return;
    }
    key_down(code, d == Direction::press);
    if (d == Direction::click) key_up(code);
  }

  void button_down(std::uint8_t b) {
    shared_.own->record(OwnKind::button, b);
    fake(XCB_BUTTON_PRESS, b);
    if (std::find(held_buttons_.begin(), held_buttons_.end(), b) == held_buttons_.end()) {
      held_buttons_.push_back(b);
      if (job_ != nullptr) job_presses_.push_back({false, b});
    }
  }

  void button_up(std::uint8_t b) {
    if (std::find(held_buttons_.begin(), held_buttons_.end(), b) == held_buttons_.end()) return;
    fake(XCB_BUTTON_RELEASE, b);
    std::erase(held_buttons_, b);
  }

  Result<void> post(const EvMove& s) {
    shared_.own->record(OwnKind::motion, 0);
    auto clamp16 = [](std::int32_t v) {
      return static_cast<std::int16_t>(std::clamp<std::int32_t>(v, INT16_MIN, INT16_MAX));
    };
    // Detail 0: the position is absolute, on the root window.
    fake(XCB_MOTION_NOTIFY, 0, clamp16(s.x), clamp16(s.y));
    return Ok{};
  }

  Result<void> post(const EvButton& s) {
    if (s.direction != Direction::release) button_down(s.button);
    if (s.direction != Direction::press) button_up(s.button);
    return Ok{};
  }

  Result<void> post(const EvWheel& s) {
    for (std::uint32_t i = 0; i < s.clicks; ++i) {
      if (interrupted()) return kStoppedPartway;
      button_down(s.button);
      button_up(s.button);
    }
    return Ok{};
  }

  Result<void> post(const EvKey& s) {
    key(s.code, s.direction);
    return Ok{};
  }

  Result<void> post(const EvBoundKey& s) {
    std::uint32_t code = 0;
    for (auto& sp : spares_) {
      // A release goes to the code the press went to.
      if (sp.keysym == s.keysym) code = sp.code;
    }
    if (code == 0) {
      if (s.direction == Direction::release) return Ok{};  // never pressed: nothing to lift
      auto got = spare_for(s.keysym);
      if (!got.ok()) return std::move(got).error();
      code = *got;
    }
    key(code, s.direction);
    return Ok{};
  }

  Result<void> post(const EvText& s) {
    // Typed text comes out as written: the thread's held modifiers are lifted around it.
    std::vector<std::uint32_t> lifted;
    for (auto code : held_keys_) {
      if (layout_ && layout_->modifier_codes.count(code) != 0) lifted.push_back(code);
    }
    for (auto it = lifted.rbegin(); it != lifted.rend(); ++it) key_up(*it);
    Result<void> result = Ok{};
    for (const auto& ch : s.chars) {
      if (interrupted()) {
        result = kStoppedPartway;
        break;
      }
      std::uint32_t code = ch.code;
      if (code == 0) {
        auto got = spare_for(ch.keysym);
        if (!got.ok()) {
          result = std::move(got).error();
          break;
        }
        code = *got;
      }
      if (ch.shift) key_down(s.shift_code, false);
      key(code, Direction::click);
      if (ch.shift) key_up(s.shift_code);
      xcb_flush(c());
      std::this_thread::sleep_for(kCharPause);
    }
    for (auto code : lifted) key_down(code, false, false);
    return result;
  }

  Result<void> post(const EvPause& s) {
    xcb_flush(c());
    std::unique_lock lock(shared_.mutex);
    shared_.wake.wait_for(lock, milliseconds(std::min<std::uint64_t>(s.ms, 86400000)), [&] { return interrupted() || shared_.closed; });
    if (interrupted() || shared_.closed) return kStoppedPartway;
    return Ok{};
  }

  // ---- Letting go.

  void release_job_presses() {
    for (auto it = job_presses_.rbegin(); it != job_presses_.rend(); ++it) {
      if (it->key) {
        if (std::find(held_keys_.begin(), held_keys_.end(), it->code) != held_keys_.end()) key_up(it->code);
      } else if (std::find(held_buttons_.begin(), held_buttons_.end(), it->code) != held_buttons_.end()) {
        button_up(static_cast<std::uint8_t>(it->code));
      }
    }
    job_presses_.clear();
  }

  void release_all() {
    while (!held_buttons_.empty()) button_up(held_buttons_.back());
    while (!held_keys_.empty()) key_up(held_keys_.back());
  }

  Result<void> finish() {
    conn_->sync();
    if (!conn_->alive()) return kDisplayClosed;
    return Ok{};
  }

  struct Press {
    bool key;
    std::uint32_t code;
  };

  InputThread::Shared& shared_;
  std::unique_ptr<Connection> conn_;
  xkb_context* context_ = nullptr;
  std::int32_t device_ = -1;
  std::uint8_t xkb_event_ = 0;
  std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)> keymap_ = no_keymap();
  bool keymap_dirty_ = true;
  std::optional<KeyboardLayout> layout_;
  xkb_layout_index_t group_ = 0;
  xkb_mod_mask_t locked_ = 0;
  std::vector<Spare> spares_;
  std::vector<std::uint32_t> held_keys_;   // in press order
  std::vector<std::uint8_t> held_buttons_;  // in press order
  std::set<std::uint32_t> repeat_off_;
  std::uint8_t repeats_[32] = {};
  Job* job_ = nullptr;
  std::vector<Press> job_presses_;
};

void thread_main(std::shared_ptr<InputThread::Shared> shared) {
  pthread_setname_np(pthread_self(), InputThread::kThreadName);
  Poster poster(*shared);
  std::optional<Clock::time_point> restore_at;
  for (;;) {
    std::unique_ptr<Job> job;
    {
      std::unique_lock lock(shared->mutex);
      auto ready = [&] { return shared->closed || !shared->queue.empty(); };
      if (restore_at) {
        shared->wake.wait_until(lock, *restore_at, ready);
      } else {
        shared->wake.wait(lock, ready);
      }
      if (!shared->queue.empty()) {
        job = std::move(shared->queue.front());
        shared->queue.pop_front();
      } else if (shared->closed) {
        break;
      }
    }
    if (job) {
      Result<void> result = Ok{};
      try {
        result = poster.perform(*job);
      } catch (const std::exception& e) {
        // Out of memory and the like: the caller hears of it, the thread goes on.
        result = Error("the input thread failed", Error(e.what()));
      }
      job->reply.set_value(std::move(result));
    }
    restore_at = poster.restore_idle(false);
  }
  poster.shut_down();
  std::lock_guard lock(shared->mutex);
  shared->finished = true;
  shared->finished_cv.notify_all();
}

}  // namespace

std::chrono::milliseconds job_wait_limit(const std::vector<InputStep>& steps, std::chrono::milliseconds spare_hold) {
  std::uint64_t ms = 10000;
  for (const auto& s : steps) {
    if (const auto* p = std::get_if<PauseStep>(&s)) ms += std::min<std::uint64_t>(p->ms, 86400000);
    if (const auto* t = std::get_if<TextStep>(&s)) {
      ms += 50 * t->text.size();
      // A character the layout lacks may wait for a spare key code to keep its last one long
      // enough; half the hold each allows for two codes or more.
      const auto beyond_ascii = static_cast<std::uint64_t>(
          std::count_if(t->text.begin(), t->text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0xC0; }));
      ms += beyond_ascii * static_cast<std::uint64_t>(spare_hold.count()) / 2;
    }
    if (const auto* k = std::get_if<KeyStep>(&s); k != nullptr && k->key.as_char() != nullptr) {
      ms += static_cast<std::uint64_t>(spare_hold.count());
    }
    if (const auto* w = std::get_if<ScrollStep>(&s)) ms += 5ull * (std::abs(static_cast<std::int64_t>(w->dx)) + std::abs(static_cast<std::int64_t>(w->dy)));
  }
  return milliseconds(ms);
}

InputThread::InputThread(std::string display, std::shared_ptr<OwnEventLog> own, std::chrono::milliseconds spare_hold)
    : shared_(std::make_shared<Shared>()) {
  shared_->display = std::move(display);
  shared_->own = std::move(own);
  shared_->spare_hold = spare_hold;
  // The thread owns a share of the state, so a thread that outlives a bounded stop stays safe.
  std::thread(thread_main, shared_).detach();
}

InputThread::~InputThread() {
  std::unique_lock lock(shared_->mutex);
  shared_->closed = true;
  shared_->wake.notify_all();
  shared_->finished_cv.wait_for(lock, std::chrono::seconds(3), [&] { return shared_->finished; });
}

Result<void> InputThread::perform(std::vector<InputStep> steps) {
  auto limit = job_wait_limit(steps, shared_->spare_hold);
  auto job = std::make_unique<Job>();
  job->steps = std::move(steps);
  auto answer = job->reply.get_future();
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->closed) return Error("the input thread stopped");
    seq = job->seq = shared_->next_seq++;
    shared_->queue.push_back(std::move(job));
  }
  shared_->wake.notify_all();
  if (answer.wait_for(limit) != std::future_status::ready) {
    // Nobody waits for it any more: a job still queued is dropped, one that runs is stopped, so
    // no input lands long after its caller gave up.
    {
      std::lock_guard lock(shared_->mutex);
      auto& queue = shared_->queue;
      auto it = std::find_if(queue.begin(), queue.end(), [seq](const auto& j) { return j->seq == seq; });
      if (it != queue.end()) {
        queue.erase(it);
      } else if (shared_->interrupt_below.load() <= seq) {
        shared_->interrupt_below.store(seq + 1);
      }
    }
    shared_->wake.notify_all();
    return Error(fmt::format("the input thread didn't answer within {} s", limit.count() / 1000));
  }
  return answer.get();
}

void InputThread::interrupt() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->interrupt_below.store(shared_->next_seq);
  }
  shared_->wake.notify_all();
}

void InputThread::interrupt_and_release() {
  auto job = std::make_unique<Job>();
  job->release_everything = true;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->closed) return;
    shared_->interrupt_below.store(shared_->next_seq);
    job->seq = shared_->next_seq++;
    shared_->queue.push_back(std::move(job));
  }
  shared_->wake.notify_all();
}

void InputThread::release_everything() {
  auto job = std::make_unique<Job>();
  job->release_everything = true;
  auto answer = job->reply.get_future();
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->closed) return;
    job->seq = shared_->next_seq++;
    shared_->queue.push_back(std::move(job));
  }
  shared_->wake.notify_all();
  // A late answer changes nothing for the caller; the release still happens.
  (void)answer.wait_for(std::chrono::seconds(2));
}

}  // namespace marn::x11
