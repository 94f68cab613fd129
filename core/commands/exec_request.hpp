#pragma once

// The exec stream's request record and its strict reader. Owned by the exec service.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/commands/command_line.hpp"

namespace marn {

// The exec request, read from the first JSON message of an exec stream (an object whose "t" is
// "exec"; "t" and "by" are read apart). Keys it doesn't know are ignored.
struct ExecRequest {
  std::string command;                  // the command line, or for shell none the program
  std::vector<std::string> args;        // used only with shell none
  std::optional<std::string> shell;     // chosen by parse_shell
  std::optional<std::string> cwd;       // absolute, or relative to the first allowed folder
  std::optional<std::uint64_t> timeout_sec;
  std::optional<std::uint64_t> max_output;

  friend bool operator==(const ExecRequest&, const ExecRequest&) = default;
};

// Whether the first message of an exec stream is an exec request: an object whose "t" is the
// text "exec", given once (a repeated "t" leaves open which request the box meant).
bool is_exec_request(const JsonValue& message);
// Whether a later message asks to kill the command: an object whose "t" is "kill".
bool is_kill_request(const JsonValue& message);

// Reads the request strictly: "command" is a required text, "args" an optional list of texts
// (null is a type error), "shell" and "cwd" texts or null, "timeoutSec" and "maxOutput"
// non-negative integers or null. A command or argument holding a NUL character is refused: the
// child's argument vector can't carry it, and cutting it there would run something other than
// what was shown. The error's text is the whole refusal: "bad request: {}".
Result<ExecRequest> parse_exec_request(const JsonValue& request);

// Absent, "", "default", "sh", "zsh" and "bash" give sh; "pwsh" gives pwsh; "none" gives none
// (exact texts). Anything else: "shell {} isn't available on this computer".
Result<Shell> parse_shell(const std::optional<std::string>& requested);

inline constexpr std::size_t kMaxCommandBytes = 8192;

// The command must hold a character other than white space and be at most 8192 bytes long
// (counted before trimming): "the command is empty or too long".
Result<void> check_command_size(std::string_view command);

// The text that stands for the request's command (command_line of command_line.hpp).
std::string command_line(const ExecRequest& request, Shell shell);

// Effective limits: time-out absent 600 s, 0 becomes 1, at most 14400; output cap absent
// 1048576 bytes, otherwise within 1024 and 16777216.
std::uint64_t effective_timeout_sec(const ExecRequest& request);
std::uint64_t effective_max_output(const ExecRequest& request);

// The login shell commands of shell sh run in: SHELL when it is valid UTF-8, its last path
// component is exactly "sh", "bash" or "zsh" and it names an existing regular file (links
// followed); else the first of /bin/zsh and /bin/bash that is one; else /bin/sh.
// `is_regular_file` answers for a path; `shell_env` is SHELL's value, none when unset.
std::string choose_login_shell(const std::optional<std::string>& shell_env,
                               const std::function<bool(const std::string&)>& is_regular_file);
// The same from this process's environment and file system.
std::string login_shell();

// What to start for a request. The runner adds the rest every child gets: the app's
// environment, standard input from the null device, output on pipes, its own process group, and
// a kill when the handle is dropped before it exits.
struct ChildCommand {
  std::string program;
  std::vector<std::string> args;        // after the program name
  bool search_path = false;             // look the program up in PATH (execvp) when it holds no "/"
  std::string cwd;                      // the resolved working folder
  std::vector<std::pair<std::string, std::string>> env{{"VANTREL_MARN", "1"}};  // set on top

  friend bool operator==(const ChildCommand&, const ChildCommand&) = default;
};

// sh: `shell_program` with "-l", "-c" and the command; pwsh (and powershell): the program by
// name with the encoded wrapper script; none: the command with the arguments; cmd fails with
// "cmd is only on Windows".
Result<ChildCommand> build_shell_command(Shell shell, std::string_view command,
                                         const std::vector<std::string>& args, std::string cwd,
                                         std::string_view shell_program);
// The same with login_shell().
Result<ChildCommand> build_shell_command(Shell shell, std::string_view command,
                                         const std::vector<std::string>& args, std::string cwd);

// The six-line script PowerShell runs the command in, so that its exit status reaches the box.
std::string powershell_wrapper(std::string_view command);
// UTF-16 little-endian code units in standard Base64 with padding, as -EncodedCommand takes.
std::string encode_powershell_script(std::string_view script);

}  // namespace marn
