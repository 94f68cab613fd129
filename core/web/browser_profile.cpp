#include "core/web/browser_profile.hpp"

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/utf8.hpp"
#include "core/base/durable_file.hpp"

namespace marn {

namespace {

constexpr char kWelcomePage[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Yeb's browser</title></head>"
    "<body style=\"font:16px/1.5 -apple-system,system-ui,sans-serif;max-width:36em;margin:4em auto;"
    "padding:0 1em;color:#222\">"
    "<h1 style=\"font-size:1.4em\">This is Yeb's browser</h1>"
    "<p>A separate Chrome profile that Yeb, your Vantrel assistant, can use through Vantrel Marn. Your "
    "everyday browser profile, its passwords and its sign-ins are not in here.</p>"
    "<p><b>Sign in to the sites you want Yeb to work in</b>, in this window. Leave out anything you "
    "don't want Yeb to reach, like personal email or banking.</p>"
    "<p>When Yeb is using this browser, pages show a purple <b>Yeb is using this browser</b> label. You "
    "can stop it any time from Vantrel Marn in the menu bar (or system tray), and turning off Yeb's "
    "browser there closes this window.</p>"
    "</body></html>";

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_ascii_space(text[i])) ++i;
    const std::size_t begin = i;
    while (i < text.size() && !is_ascii_space(text[i])) ++i;
    if (i > begin) words.emplace_back(text.substr(begin, i - begin));
  }
  return words;
}

}  // namespace

std::optional<ChromeProgram> find_chrome() {
  if (const char* named = std::getenv("VANTREL_MARN_CHROME")) {
    if (!is_regular_file(named)) return std::nullopt;
    return ChromeProgram{named, "Chromium"};
  }
  const char* path_env = std::getenv("PATH");
  const std::vector<std::string> folders = [&] {
    std::vector<std::string> out;
    std::string_view rest = path_env != nullptr ? path_env : "";
    for (;;) {
      const auto colon = rest.find(':');
      // An empty entry would mean the working folder: never where a browser is looked for.
      if (const auto entry = rest.substr(0, colon); !entry.empty()) out.emplace_back(entry);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    return out;
  }();
  for (const auto& candidate : kChromeCandidates) {
    for (const auto& folder : folders) {
      const std::string path = folder + "/" + candidate.executable;
      if (is_regular_file(path) && ::access(path.c_str(), X_OK) == 0) return ChromeProgram{path, candidate.name};
    }
  }
  return std::nullopt;
}

bool browser_headless() {
  const char* value = std::getenv("VANTREL_MARN_BROWSER_HEADLESS");
  return value != nullptr && std::string_view(value) == "1";
}

std::string welcome_page_url() {
  static constexpr std::string_view kKept = ",./:;=-_'()!*";
  std::string url = "data:text/html;charset=utf-8,";
  for (const unsigned char c : std::string_view(kWelcomePage)) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       kKept.find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      url.push_back(static_cast<char>(c));
    } else {
      url += fmt::format("%{:02X}", c);
    }
  }
  return url;
}

std::vector<std::string> chrome_args_env() {
  const char* value = std::getenv("VANTREL_MARN_CHROME_ARGS");
  if (value == nullptr || !utf8_valid(value)) return {};
  return split_words(value);
}

std::vector<std::string> chrome_start_args(const std::filesystem::path& profile_dir, bool headless,
                                           const std::vector<std::string>& proxy_switches,
                                           const std::vector<std::string>& extra) {
  std::vector<std::string> args{
      "--user-data-dir=" + profile_dir.string(),
      "--remote-debugging-port=0",
      "--no-first-run",
      "--no-default-browser-check",
  };
  args.insert(args.end(), proxy_switches.begin(), proxy_switches.end());
  if (headless) {
    args.emplace_back("--headless=new");
    args.emplace_back("--remote-debugging-address=127.0.0.1");
  }
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(headless ? std::string("about:blank") : welcome_page_url());
  return args;
}

std::vector<std::string> chrome_new_window_args(const std::filesystem::path& profile_dir) {
  return {"--user-data-dir=" + profile_dir.string(), "--new-window", welcome_page_url()};
}

std::string exit_status_text(const ExitStatus& status) {
  if (status.signal) {
    const char* abbrev = ::sigabbrev_np(*status.signal);
    if (abbrev == nullptr) return fmt::format("signal: {}", *status.signal);
    return fmt::format("signal: {} (SIG{})", *status.signal, abbrev);
  }
  return fmt::format("exit status: {}", status.code.value_or(0));
}

std::filesystem::path yeb_downloads_dir(const std::filesystem::path& profile_dir) {
  return profile_dir / "Yeb downloads";
}

std::filesystem::path devtools_port_file(const std::filesystem::path& profile_dir) {
  return profile_dir / "DevToolsActivePort";
}

Result<void> set_download_preferences(const std::filesystem::path& profile_dir) {
  const auto folder = profile_dir / "Default";
  const auto file = folder / "Preferences";
  nlohmann::json prefs = nlohmann::json::object();
  {
    std::ifstream in(file, std::ios::binary);
    if (in) {
      std::stringstream text;
      text << in.rdbuf();
      // Chrome's own file: an unreadable one would be reset by Chrome anyway.
      auto read = nlohmann::json::parse(text.str(), nullptr, false);
      if (read.is_object()) prefs = std::move(read);
    }
  }
  if (!prefs["download"].is_object()) prefs["download"] = nlohmann::json::object();
  prefs["download"]["default_directory"] = utf8_lossy(yeb_downloads_dir(profile_dir).string());
  prefs["download"]["prompt_for_download"] = false;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Error("creating " + folder.string(), code_error(ec));
  const std::string bytes = prefs.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return replace_file_durably(folder, "Preferences", "Preferences.marn-new", bytes, 0600);
}

Error creating_error(const std::filesystem::path& profile_dir, Error cause) {
  return Error("creating " + profile_dir.string(), std::move(cause));
}

Error starting_error(std::string_view chrome_name, Error cause) {
  return Error(fmt::format("starting {}", chrome_name), std::move(cause));
}

Error opening_error(Error cause) { return Error("opening Yeb's browser", std::move(cause)); }

}  // namespace marn
