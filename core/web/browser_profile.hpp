#pragma once

// What every operation on Yeb's browser shares: finding a Chrome-family browser, the headless
// switch, the welcome page, the arguments a start gives Chrome, and the profile's download
// folder. Nothing here keeps state; every function reads the environment or the disk afresh
// and may run on any thread (the disk ones on the blocking pool).
//
//   auto chrome = find_chrome();                 // blocking pool
//   auto args = chrome_start_args(profile, browser_headless(), proxy_switches, chrome_args_env());

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/commands/process.hpp"
#include "core/web/browser_manager.hpp"

namespace marn {

// The names looked for along PATH, in this order, when VANTREL_MARN_CHROME is not set.
struct ChromeCandidate {
  const char* executable;
  const char* name;
};
inline constexpr ChromeCandidate kChromeCandidates[] = {
    {"google-chrome", "Google Chrome"},   {"google-chrome-stable", "Google Chrome"},
    {"chromium", "Chromium"},             {"chromium-browser", "Chromium"},
    {"microsoft-edge", "Microsoft Edge"}, {"brave-browser", "Brave"},
};

// VANTREL_MARN_CHROME when it is set, even empty, as the only candidate: an existing regular
// file (links followed) is "Chromium", anything else none. Otherwise the first candidate name
// found as an executable regular file in a folder of PATH, names before folders.
std::optional<ChromeProgram> find_chrome();

// True exactly when VANTREL_MARN_BROWSER_HEADLESS is "1".
bool browser_headless();

// The welcome page as a data URL, each byte outside letters, digits and ",./:;=-_'()!*" written
// as %XX.
std::string welcome_page_url();

// The words of VANTREL_MARN_CHROME_ARGS (runs between whitespace; quotes mean nothing), or
// none when it is unset or not UTF-8.
std::vector<std::string> chrome_args_env();

// Chrome's arguments for a start of Yeb's browser, in order: the profile, a DevTools port of
// Chrome's choosing, no first-run or default-browser questions, `proxy_switches`, the headless
// pair when `headless`, `extra` (from chrome_args_env), and last the start page.
std::vector<std::string> chrome_start_args(const std::filesystem::path& profile_dir, bool headless,
                                           const std::vector<std::string>& proxy_switches,
                                           const std::vector<std::string>& extra);

// The three arguments that ask a running browser of the profile for a window on the welcome page.
std::vector<std::string> chrome_new_window_args(const std::filesystem::path& profile_dir);

// "exit status: 1", "signal: 9 (SIGKILL)".
std::string exit_status_text(const ExitStatus& status);

// The profile's folders and files.
std::filesystem::path yeb_downloads_dir(const std::filesystem::path& profile_dir);
std::filesystem::path devtools_port_file(const std::filesystem::path& profile_dir);

// Names the "Yeb downloads" folder as the profile's download folder, without a prompt, in
// Default/Preferences: created when missing, its other keys kept. Chrome rewrites the file as it
// quits, so this runs only once no Chrome of the profile runs.
Result<void> set_download_preferences(const std::filesystem::path& profile_dir);

// The errors of a start and an open, each keeping the I/O error as its cause.
Error creating_error(const std::filesystem::path& profile_dir, Error cause);
Error starting_error(std::string_view chrome_name, Error cause);
Error opening_error(Error cause);

}  // namespace marn
