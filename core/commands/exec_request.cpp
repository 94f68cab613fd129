#include "core/commands/exec_request.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include <openssl/evp.h>
#include <unicode/unistr.h>

#include "core/base/json_reader.hpp"
#include "core/base/utf8.hpp"

namespace marn {
namespace {

constexpr std::uint64_t kDefaultTimeoutSec = 600;
constexpr std::uint64_t kMaxTimeoutSec = 14400;
constexpr std::uint64_t kDefaultMaxOutput = 1048576;
constexpr std::uint64_t kMinMaxOutput = 1024;
constexpr std::uint64_t kMaxMaxOutput = 16777216;

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::string_view last_component(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool is_exec_request(const JsonValue& message) {
  const JsonValue* t = message.find("t");
  return t != nullptr && !message.repeated("t") && t->is_string() && t->as_string() == "exec";
}

bool is_kill_request(const JsonValue& message) {
  const JsonValue* t = message.find("t");
  return t != nullptr && t->is_string() && t->as_string() == "kill";
}

Result<ExecRequest> parse_exec_request(const JsonValue& request) {
  ObjectReader r(request);
  ExecRequest out;
  out.command = r.required<std::string>("command");
  out.args = r.optional_or<std::vector<std::string>>("args", {});
  out.shell = r.nullable<std::string>("shell");
  out.cwd = r.nullable<std::string>("cwd");
  out.timeout_sec = r.nullable<std::uint64_t>("timeoutSec");
  out.max_output = r.nullable<std::uint64_t>("maxOutput");
  if (auto done = r.finish(); !done) return Error("bad request: " + done.error().full());
  if (holds_nul(out.command) || std::any_of(out.args.begin(), out.args.end(), holds_nul)) {
    return Error("bad request: the command holds a NUL character");
  }
  return out;
}

Result<Shell> parse_shell(const std::optional<std::string>& requested) {
  if (!requested) return Shell::sh;
  const std::string& s = *requested;
  if (s.empty() || s == "default" || s == "sh" || s == "zsh" || s == "bash") return Shell::sh;
  if (s == "pwsh") return Shell::pwsh;
  if (s == "none") return Shell::none;
  return Error("shell " + s + " isn't available on this computer");
}

Result<void> check_command_size(std::string_view command) {
  if (command.size() > kMaxCommandBytes || trim_white_space(command).empty()) {
    return Error("the command is empty or too long");
  }
  return Ok{};
}

std::string command_line(const ExecRequest& request, Shell shell) {
  return command_line(request.command, request.args, shell);
}

std::uint64_t effective_timeout_sec(const ExecRequest& request) {
  if (!request.timeout_sec) return kDefaultTimeoutSec;
  return std::clamp<std::uint64_t>(*request.timeout_sec, 1, kMaxTimeoutSec);
}

std::uint64_t effective_max_output(const ExecRequest& request) {
  if (!request.max_output) return kDefaultMaxOutput;
  return std::clamp<std::uint64_t>(*request.max_output, kMinMaxOutput, kMaxMaxOutput);
}

std::string choose_login_shell(const std::optional<std::string>& shell_env,
                               const std::function<bool(const std::string&)>& is_regular_file) {
  if (shell_env && utf8_valid(*shell_env)) {
    const std::string_view name = last_component(*shell_env);
    if ((name == "sh" || name == "bash" || name == "zsh") && is_regular_file(*shell_env)) {
      return *shell_env;
    }
  }
  for (const char* candidate : {"/bin/zsh", "/bin/bash"}) {
    if (is_regular_file(candidate)) return candidate;
  }
  return "/bin/sh";
}

std::string login_shell() {
  const char* env = std::getenv("SHELL");
  std::optional<std::string> shell_env;
  if (env != nullptr) shell_env = env;
  return choose_login_shell(shell_env, [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  });
}

std::string powershell_wrapper(std::string_view command) {
  std::string script;
  script += "$ProgressPreference = 'SilentlyContinue'\n";
  script += "try { [Console]::OutputEncoding = [System.Text.Encoding]::UTF8 } catch {}\n";
  script += "$global:LASTEXITCODE = 0\n";
  script += command;
  script += "\n";
  script += "if (-not $?) { if ($global:LASTEXITCODE) { exit $global:LASTEXITCODE }; exit 1 }\n";
  script += "exit $global:LASTEXITCODE\n";
  return script;
}

std::string encode_powershell_script(std::string_view script) {
  const icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(script.data(), static_cast<std::int32_t>(script.size())));
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(u.length()) * 2);
  for (std::int32_t i = 0; i < u.length(); ++i) {
    const char16_t unit = u.charAt(i);
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Result<ChildCommand> build_shell_command(Shell shell, std::string_view command,
                                         const std::vector<std::string>& args, std::string cwd,
                                         std::string_view shell_program) {
  ChildCommand child;
  child.cwd = std::move(cwd);
  switch (shell) {
    case Shell::sh:
      child.program = std::string(shell_program);
      child.args = {"-l", "-c", std::string(command)};
      break;
    case Shell::pwsh:
    case Shell::powershell:
      child.program = shell == Shell::pwsh ? "pwsh" : "powershell";
      child.search_path = true;
      child.args = {"-NoLogo",  "-NoProfile",      "-NonInteractive",
                    "-ExecutionPolicy", "Bypass", "-EncodedCommand",
                    encode_powershell_script(powershell_wrapper(command))};
      break;
    case Shell::none:
      child.program = std::string(command);
      child.search_path = command.find('/') == std::string_view::npos;
      child.args = args;
      break;
    case Shell::cmd:
      return Error("cmd is only on Windows");
  }
  return child;
}

Result<ChildCommand> build_shell_command(Shell shell, std::string_view command,
                                         const std::vector<std::string>& args, std::string cwd) {
  return build_shell_command(shell, command, args, std::move(cwd),
                             shell == Shell::sh ? login_shell() : std::string());
}

}  // namespace marn
