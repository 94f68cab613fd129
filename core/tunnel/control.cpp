#include "core/tunnel/control.hpp"

#include <nlohmann/json.hpp>

#include "core/base/json_reader.hpp"
#include "core/base/json_write.hpp"
#include "core/model/tiers_json.hpp"

namespace marn {
namespace {

using Json = nlohmann::ordered_json;

Json folders_json(const std::vector<FolderView>& folders) {
  Json j = Json::array();
  for (const FolderView& f : folders) {
    Json item = Json::object();
    item["path"] = f.path;
    item["ask"] = f.ask;
    j.push_back(std::move(item));
  }
  return j;
}

Json screen_json(const ScreenView& s) {
  Json j = Json::object();
  j["available"] = s.available;
  if (s.reason) j["reason"] = *s.reason;
  Json displays = Json::array();
  for (const DisplayView& d : s.displays) {
    Json item = Json::object();
    item["index"] = d.index;
    item["name"] = d.name;
    item["width"] = d.width;
    item["height"] = d.height;
    item["primary"] = d.primary;
    displays.push_back(std::move(item));
  }
  j["displays"] = std::move(displays);
  j["ask"] = s.ask;
  if (s.session) j["session"] = *s.session;
  j["pausedByPerson"] = s.paused_by_person;
  j["handedOver"] = s.handed_over;
  j["waitingForControl"] = s.waiting_for_control;
  return j;
}

void put_pause(Json& j, const std::optional<std::uint64_t>& paused_until) {
  if (paused_until) {
    j["pausedUntil"] = *paused_until;
  } else {
    j["pausedUntil"] = nullptr;
  }
}

Json control_json(const control::Hello& h) {
  Json j = Json::object();
  j["t"] = "hello";
  j["protocol"] = h.protocol;
  j["deviceId"] = h.device_id;
  j["name"] = h.name;
  j["os"] = h.os;
  j["appVersion"] = h.app_version;
  j["tiers"] = tiers_json(h.tiers);
  put_pause(j, h.paused_until);
  if (h.folders) j["folders"] = folders_json(*h.folders);
  if (h.shell) j["shell"] = *h.shell;
  if (h.screen) j["screen"] = screen_json(*h.screen);
  return j;
}

Json control_json(const control::Status& s) {
  Json j = Json::object();
  j["t"] = "status";
  j["tiers"] = tiers_json(s.tiers);
  put_pause(j, s.paused_until);
  if (s.folders) j["folders"] = folders_json(*s.folders);
  if (s.screen) j["screen"] = screen_json(*s.screen);
  return j;
}

Json control_json(const control::Welcome& w) {
  Json j = Json::object();
  j["t"] = "welcome";
  j["protocol"] = w.protocol;
  j["boxName"] = w.box_name;
  j["window"] = w.window;
  return j;
}

Json control_json(const control::Unlink&) {
  Json j = Json::object();
  j["t"] = "unlink";
  return j;
}

FolderView read_folder(ObjectReader& r) {
  FolderView f;
  f.path = r.required<std::string>("path");
  f.ask = r.required<std::string>("ask");
  return f;
}

DisplayView read_display(ObjectReader& r) {
  DisplayView d;
  d.index = r.required<std::uint64_t>("index");
  d.name = r.required<std::string>("name");
  d.width = r.required<std::uint32_t>("width");
  d.height = r.required<std::uint32_t>("height");
  d.primary = r.required<bool>("primary");
  return d;
}

ScreenView read_screen(ObjectReader& r) {
  ScreenView s;
  s.available = r.required<bool>("available");
  s.reason = r.optional<std::string>("reason");
  s.displays = r.optional_or("displays", list_reader(record_reader(read_display)), std::vector<DisplayView>{});
  s.ask = r.required<bool>("ask");
  s.session = r.optional<std::string>("session");
  s.paused_by_person = r.optional_or<bool>("pausedByPerson", false);
  s.handed_over = r.optional_or<bool>("handedOver", false);
  s.waiting_for_control = r.optional_or<bool>("waitingForControl", false);
  return s;
}

control::Hello read_hello(ObjectReader& r) {
  control::Hello h;
  h.protocol = r.required<std::uint32_t>("protocol");
  h.device_id = r.required<std::string>("deviceId");
  h.name = r.required<std::string>("name");
  h.os = r.required<std::string>("os");
  h.app_version = r.required<std::string>("appVersion");
  h.tiers = r.object("tiers", read_tiers);
  h.paused_until = r.nullable<std::uint64_t>("pausedUntil");
  h.folders = r.optional("folders", list_reader(record_reader(read_folder)));
  h.shell = r.optional<std::string>("shell");
  h.screen = r.optional("screen", record_reader(read_screen));
  return h;
}

control::Status read_status(ObjectReader& r) {
  control::Status s;
  s.tiers = r.object("tiers", read_tiers);
  s.paused_until = r.nullable<std::uint64_t>("pausedUntil");
  s.folders = r.optional("folders", list_reader(record_reader(read_folder)));
  s.screen = r.optional("screen", record_reader(read_screen));
  return s;
}

control::Welcome read_welcome(ObjectReader& r) {
  control::Welcome w;
  w.protocol = r.required<std::uint32_t>("protocol");
  w.box_name = r.required<std::string>("boxName");
  w.window = r.required<std::uint32_t>("window");
  return w;
}

enum class Tag { hello, status, welcome, unlink };

}  // namespace

std::string serialize_control(const Control& message) {
  return write_declared(std::visit([](const auto& m) { return control_json(m); }, message));
}

Result<Control> deserialize_control(std::string_view text) {
  return read_json_object(text, [](ObjectReader& r) -> Control {
    const Tag tag = r.enumeration<Tag>(
        "t", {{"hello", Tag::hello}, {"status", Tag::status}, {"welcome", Tag::welcome}, {"unlink", Tag::unlink}});
    if (!r.ok()) return control::Unlink{};
    switch (tag) {
      case Tag::hello: return read_hello(r);
      case Tag::status: return read_status(r);
      case Tag::welcome: return read_welcome(r);
      case Tag::unlink: return control::Unlink{};
    }
    return control::Unlink{};
  });
}

std::vector<FolderView> folder_views(const std::vector<AllowedFolder>& folders) {
  std::vector<FolderView> out;
  out.reserve(folders.size());
  for (const AllowedFolder& f : folders) out.push_back({f.path, std::string(ask_mode_text(f.ask))});
  return out;
}

std::optional<std::uint64_t> pause_in_effect(std::optional<std::uint64_t> paused_until, std::uint64_t now_ms) {
  if (paused_until && now_ms < *paused_until) return paused_until;
  return std::nullopt;
}

control::Hello hello_message(std::string device_id, std::string name, std::string os, std::string app_version,
                             const Settings& settings, ScreenView screen, std::uint64_t now_ms) {
  control::Hello h;
  h.device_id = std::move(device_id);
  h.name = std::move(name);
  h.os = std::move(os);
  h.app_version = std::move(app_version);
  h.tiers = settings.tiers;
  h.paused_until = pause_in_effect(settings.paused_until, now_ms);
  h.folders = folder_views(settings.folders);
  h.shell = "sh";
  h.screen = std::move(screen);
  return h;
}

control::Status status_message(const Settings& settings, ScreenView screen, std::uint64_t now_ms) {
  control::Status s;
  s.tiers = settings.tiers;
  s.paused_until = pause_in_effect(settings.paused_until, now_ms);
  s.folders = folder_views(settings.folders);
  s.screen = std::move(screen);
  return s;
}

std::string close_reason_suffix(const std::optional<CloseFrame>& close) {
  if (!close) return "";
  return " (" + close->reason + ")";
}

}  // namespace marn
