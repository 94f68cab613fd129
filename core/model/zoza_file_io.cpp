#include "core/model/zoza_file_io.hpp"

#include <cerrno>
#include <fstream>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/base/json_reader.hpp"
#include "core/base/durable_file.hpp"
#include "core/model/tiers_json.hpp"

namespace marn {
namespace {

constexpr std::string_view kFileName = "zoza.json";
constexpr std::string_view kTempName = "zoza.json.tmp";

Result<AskMode> read_ask_mode(const JsonValue& v) {
  return json_enum<AskMode>(v, {{"every", AskMode::every}, {"once", AskMode::once}, {"never", AskMode::never}});
}

AllowedFolder read_folder(ObjectReader& r) {
  AllowedFolder f;
  f.path = r.required<std::string>("path");
  f.ask = r.optional_or("ask", read_ask_mode, AskMode::once);
  f.approved_programs = r.optional_or<std::vector<std::string>>("approvedPrograms", {});
  f.deletes_approved = r.optional_or<bool>("deletesApproved", false);
  return f;
}

Settings read_settings(ObjectReader& r) {
  const Settings d = default_settings();
  Settings s;
  s.tiers = r.optional_or("tiers", record_reader(read_tiers), d.tiers);
  s.paused_until = r.nullable<std::uint64_t>("pausedUntil");
  s.allowed_ports = r.optional_or<std::vector<std::uint16_t>>("allowedPorts", d.allowed_ports);
  s.folders = r.optional_or("folders", list_reader(record_reader(read_folder)), d.folders);
  s.screen_ask = r.optional_or<bool>("screenAsk", d.screen_ask);
  s.screen_auto_hand_back_secs = r.nullable<std::uint32_t>("screenAutoHandBackSecs");
  return s;
}

Pairing read_pairing(ObjectReader& r) {
  Pairing p;
  p.device_id = r.required<std::string>("deviceId");
  p.box_name = r.required<std::string>("boxName");
  p.endpoint = r.required<std::string>("endpoint");
  p.api_base = r.required<std::string>("apiBase");
  p.paired_at_ms = r.required<std::uint64_t>("pairedAtMs");
  p.device_name = r.nullable<std::string>("deviceName");
  return p;
}

ZozaFile read_zoza_file(ObjectReader& r) {
  ZozaFile z;
  z.pairing = r.nullable("pairing", record_reader(read_pairing));
  z.settings = r.optional_or("settings", record_reader(read_settings), default_settings());
  z.control_plane = r.nullable<std::string>("controlPlane");
  z.screen_grants_version = r.nullable<std::string>("screenGrantsVersion");
  return z;
}

using Ordered = nlohmann::ordered_json;

template <class T>
Ordered or_null(const std::optional<T>& v) {
  return v ? Ordered(*v) : Ordered(nullptr);
}

Ordered to_ordered(const ZozaFile& z) {
  Ordered out = Ordered::object();
  if (z.pairing) {
    const Pairing& p = *z.pairing;
    Ordered pairing = Ordered::object();
    pairing["deviceId"] = p.device_id;
    pairing["boxName"] = p.box_name;
    pairing["endpoint"] = p.endpoint;
    pairing["apiBase"] = p.api_base;
    pairing["pairedAtMs"] = p.paired_at_ms;
    pairing["deviceName"] = or_null(p.device_name);
    out["pairing"] = std::move(pairing);
  } else {
    out["pairing"] = nullptr;
  }
  const Settings& s = z.settings;
  Ordered settings = Ordered::object();
  settings["tiers"] = tiers_json(s.tiers);
  settings["pausedUntil"] = or_null(s.paused_until);
  settings["allowedPorts"] = Ordered::array();
  for (auto port : s.allowed_ports) settings["allowedPorts"].push_back(port);
  settings["folders"] = Ordered::array();
  for (const auto& f : s.folders) {
    Ordered folder = Ordered::object();
    folder["path"] = f.path;
    folder["ask"] = std::string(ask_mode_text(f.ask));
    if (!f.approved_programs.empty()) folder["approvedPrograms"] = f.approved_programs;
    if (f.deletes_approved) folder["deletesApproved"] = true;
    settings["folders"].push_back(std::move(folder));
  }
  settings["screenAsk"] = s.screen_ask;
  if (s.screen_auto_hand_back_secs) settings["screenAutoHandBackSecs"] = *s.screen_auto_hand_back_secs;
  out["settings"] = std::move(settings);
  if (z.control_plane) out["controlPlane"] = *z.control_plane;
  if (z.screen_grants_version) out["screenGrantsVersion"] = *z.screen_grants_version;
  return out;
}

// The whole file, or errno when it can't be read (ENOENT for a missing file).
int read_whole_file(const std::filesystem::path& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return err;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return 0;
}

}  // namespace

Result<std::string> render_zoza_file(const ZozaFile& file) {
  try {
    // Two-space indents, ": " between key and value, "[]" for an empty list, control characters
    // as \b \f \n \r \t or \u00xx, everything else (non-ASCII too) as itself.
    return to_ordered(file).dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return Error("a text in the settings isn't valid UTF-8", Error(e.what()));
  }
}

Result<ZozaFile> parse_zoza_file(std::string_view text) { return read_json_object(text, read_zoza_file); }

Result<ZozaFile> load_zoza_file(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / std::string(kFileName);
  std::string text;
  if (int err = read_whole_file(path, text)) {
    if (err == ENOENT) return ZozaFile{};
    return errno_error("reading " + path.string(), err);
  }
  auto parsed = parse_zoza_file(text);
  if (!parsed) return Error("parsing " + path.string(), std::move(parsed).error());
  return parsed;
}

Result<void> save_zoza_file(const std::filesystem::path& data_dir, const ZozaFile& file) {
  auto text = render_zoza_file(file);
  if (!text) return std::move(text).error();
  return replace_file_durably(data_dir, kFileName, kTempName, *text, 0600);
}

}  // namespace marn
