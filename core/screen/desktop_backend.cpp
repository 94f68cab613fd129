#include "core/screen/desktop_backend.hpp"


namespace marn {

std::string debug_name(const NamedKey& key) {
  using K = NamedKey::Kind;
  switch (key.kind) {
    case K::return_: return "Return";
    case K::tab: return "Tab";
    case K::escape: return "Escape";
    case K::backspace: return "Backspace";
    case K::delete_: return "Delete";
    case K::space: return "Space";
    case K::up: return "Up";
    case K::down: return "Down";
    case K::left: return "Left";
    case K::right: return "Right";
    case K::home: return "Home";
    case K::end: return "End";
    case K::page_up: return "PageUp";
    case K::page_down: return "PageDown";
    case K::insert: return "Insert";
    case K::caps_lock: return "CapsLock";
    case K::f: return "F(" + std::to_string(key.number) + ")";
    case K::shift: return "Shift";
    case K::control: return "Control";
    case K::alt: return "Alt";
    case K::meta: return "Meta";
    case K::volume_up: return "VolumeUp";
    case K::volume_down: return "VolumeDown";
    case K::volume_mute: return "VolumeMute";
    case K::media_play_pause: return "MediaPlayPause";
    case K::media_next: return "MediaNext";
    case K::media_prev: return "MediaPrev";
  }
  return "?";
}

}  // namespace marn
