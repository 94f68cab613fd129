#include "core/commands/exec_request.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace marn {
namespace {

Result<ExecRequest> parse(std::string_view text) {
  auto value = parse_json(text);
  if (!value) return std::move(value).error();
  return parse_exec_request(*value);
}

TEST(ExecMessages, RecognisesRequestAndKill) {
  struct Case {
    const char* name;
    const char* text;
    bool exec;
    bool kill;
  };
  const Case cases[] = {
      {"exec", R"({"t":"exec","command":"ls"})", true, false},
      {"kill with more keys", R"({"t":"kill","x":1})", false, true},
      {"no tag", R"({"command":"ls"})", false, false},
      {"tag of other case", R"({"t":"Exec"})", false, false},
      {"tag not text", R"({"t":1})", false, false},
      {"not an object", R"("exec")", false, false},
      // Which request did the box mean? Neither is run.
      {"tag twice", R"({"t":"exec","t":"kill"})", false, false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto value = parse_json(row.text);
    ASSERT_TRUE(value);
    EXPECT_EQ(is_exec_request(*value), row.exec);
    EXPECT_EQ(is_kill_request(*value), row.kill);
  }
}

TEST(ParseExecRequest, ReadsEveryField) {
  auto got = parse(R"({"t":"exec","by":"yeb","command":"ls","args":["a","b c"],"shell":"none",)"
                   R"("cwd":"sub","timeoutSec":0,"maxOutput":10,"other":{"x":[1]}})");
  ASSERT_TRUE(got) << got.error().full();
  EXPECT_EQ(got->command, "ls");
  EXPECT_EQ(got->args, (std::vector<std::string>{"a", "b c"}));
  EXPECT_EQ(got->shell, "none");
  EXPECT_EQ(got->cwd, "sub");
  EXPECT_EQ(got->timeout_sec, 0u);
  EXPECT_EQ(got->max_output, 10u);
}

TEST(ParseExecRequest, AbsentAndNullMeanDefaults) {
  for (const char* text : {R"({"command":"ls"})",
                           R"({"command":"ls","shell":null,"cwd":null,"timeoutSec":null,"maxOutput":null})"}) {
    SCOPED_TRACE(text);
    auto got = parse(text);
    ASSERT_TRUE(got) << got.error().full();
    ExecRequest expected;
    expected.command = "ls";
    EXPECT_EQ(*got, expected);
  }
}

// Keys the request doesn't read, "t" and "by" among them, may hold anything, even twice.
TEST(ParseExecRequest, IgnoresKeysItDoesNotRead) {
  auto got = parse(R"({"t":"exec","t":1,"by":[],"by":null,"x":1,"x":2,"command":"ls"})");
  ASSERT_TRUE(got) << got.error().full();
  EXPECT_EQ(got->command, "ls");
}

TEST(ParseExecRequest, RefusesMalformedRequests) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      // The command is the one thing a request can't do without.
      {"no command", R"({"t":"exec"})", "bad request: missing field `command`"},
      {"null command", R"({"command":null})", "bad request: invalid type: null, expected a string"},
      {"number command", R"({"command":5})", "bad request: invalid type: integer `5`, expected a string"},
      // A second value could be the one that runs while the first is shown.
      {"command twice", R"({"command":"ls","command":"rm -rf ~"})",
       "bad request: duplicate field `command`"},
      {"args twice", R"({"command":"ls","args":[],"args":["x"]})", "bad request: duplicate field `args`"},
      // Arguments are a list of texts, never null.
      {"null args", R"({"command":"ls","args":null})", "bad request: invalid type: null, expected a list"},
      {"text args", R"({"command":"ls","args":"a"})",
       "bad request: invalid type: string \"a\", expected a list"},
      {"number in args", R"({"command":"ls","args":["a",1]})",
       "bad request: invalid type: integer `1`, expected a string"},
      {"number shell", R"({"command":"ls","shell":1})",
       "bad request: invalid type: integer `1`, expected a string"},
      {"bool cwd", R"({"command":"ls","cwd":true})",
       "bad request: invalid type: boolean `true`, expected a string"},
      // Limits are whole non-negative numbers within 64 bits.
      {"negative time-out", R"({"command":"ls","timeoutSec":-1})",
       "bad request: invalid value: integer `-1`, expected u64"},
      {"fractional time-out", R"({"command":"ls","timeoutSec":1.5})",
       "bad request: invalid type: floating point `1.5`, expected u64"},
      {"exponent cap", R"({"command":"ls","maxOutput":1e3})",
       "bad request: invalid type: floating point `1e3`, expected u64"},
      {"cap beyond 64 bits", R"({"command":"ls","maxOutput":18446744073709551616})",
       "bad request: invalid value: integer `18446744073709551616`, expected u64"},
      {"text time-out", R"({"command":"ls","timeoutSec":"10"})",
       "bad request: invalid type: string \"10\", expected u64"},
      // The child's argument vector can't carry a NUL: what runs would differ from what was shown.
      {"NUL in command", R"({"command":"ls\u0000; rm -rf ~"})",
       "bad request: the command holds a NUL character"},
      {"NUL in argument", R"({"command":"ls","args":["a","b\u0000c"]})",
       "bad request: the command holds a NUL character"},
      {"not an object", R"(["ls"])", "bad request: invalid type: a list, expected an object"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto got = parse(row.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().full(), row.error);
  }
}

TEST(ParseShell, ChoosesFromExactNames) {
  struct Case {
    std::optional<std::string> requested;
    std::optional<Shell> shell;  // none: refused
  };
  const Case cases[] = {
      {std::nullopt, Shell::sh}, {"", Shell::sh},       {"default", Shell::sh},
      {"sh", Shell::sh},         {"zsh", Shell::sh},    {"bash", Shell::sh},
      {"pwsh", Shell::pwsh},     {"none", Shell::none}, {"cmd", std::nullopt},
      {"powershell", std::nullopt}, {"Bash", std::nullopt}, {"fish", std::nullopt},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.requested.value_or("(absent)"));
    auto got = parse_shell(row.requested);
    if (row.shell) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *row.shell);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text, "shell " + *row.requested + " isn't available on this computer");
    }
  }
}

TEST(CheckCommandSize, NeedsTextWithinTheLimit) {
  struct Case {
    const char* name;
    std::string command;
    bool ok;
  };
  const Case cases[] = {
      {"exactly the limit", std::string(8192, 'a'), true},
      {"one byte over", std::string(8193, 'a'), false},
      {"white space around", "  ls \t", true},
      {"over the limit with white space", std::string(8190, ' ') + "ls ", false},  // counted before trimming
      {"empty", "", false},
      {"only white space", " \t\n\u3000", false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto got = check_command_size(row.command);
    EXPECT_EQ(got.ok(), row.ok);
    if (!got.ok()) {
      EXPECT_EQ(got.error().text, "the command is empty or too long");
    }
  }
}

TEST(EffectiveLimits, ClampToTheirRanges) {
  struct Case {
    std::optional<std::uint64_t> requested;
    std::uint64_t timeout;
    std::uint64_t cap;
  };
  const Case cases[] = {
      {std::nullopt, 600, 1048576},
      {0, 1, 1024},
      {10, 10, 1024},
      {1024, 1024, 1024},
      {14400, 14400, 14400},
      {100000, 14400, 100000},
      {16777217, 14400, 16777216},
      {UINT64_MAX, 14400, 16777216},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.requested ? std::to_string(*row.requested) : "(absent)");
    ExecRequest r;
    r.timeout_sec = row.requested;
    r.max_output = row.requested;
    EXPECT_EQ(effective_timeout_sec(r), row.timeout);
    EXPECT_EQ(effective_max_output(r), row.cap);
  }
}

TEST(ChooseLoginShell, FollowsShellThenFallbacks) {
  struct Case {
    const char* name;
    std::optional<std::string> shell_env;
    std::set<std::string> files;
    const char* chosen;
  };
  const Case cases[] = {
      {"bash from SHELL", "/bin/bash", {"/bin/bash", "/bin/zsh"}, "/bin/bash"},
      {"zsh elsewhere", "/usr/local/bin/zsh", {"/usr/local/bin/zsh", "/bin/bash"}, "/usr/local/bin/zsh"},
      {"fish falls back to zsh", "/usr/local/bin/fish", {"/usr/local/bin/fish", "/bin/zsh", "/bin/bash"},
       "/bin/zsh"},
      {"Debian has bash", "/usr/bin/fish", {"/bin/bash"}, "/bin/bash"},
      {"name must match exactly", "/bin/bash5", {"/bin/bash5", "/bin/bash"}, "/bin/bash"},
      {"SHELL that doesn't exist", "/opt/bash", {"/bin/bash"}, "/bin/bash"},
      {"unset", std::nullopt, {"/bin/zsh"}, "/bin/zsh"},
      {"invalid UTF-8", "/x\xff/bash", {"/x\xff/bash", "/bin/bash"}, "/bin/bash"},
      {"nothing found", "/bin/tcsh", {}, "/bin/sh"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const auto exists = [&](const std::string& path) { return row.files.count(path) > 0; };
    EXPECT_EQ(choose_login_shell(row.shell_env, exists), row.chosen);
  }
}

TEST(ChooseLoginShell, ThisComputerHasOne) {
  const std::string shell = login_shell();
  EXPECT_TRUE(shell == "/bin/sh" || shell.ends_with("/sh") || shell.ends_with("/bash") ||
              shell.ends_with("/zsh"))
      << shell;
}

TEST(BuildShellCommand, BuildsEachShellsChild) {
  auto sh = build_shell_command(Shell::sh, "ls -la", {"ignored"}, "/w/a", "/bin/bash");
  ASSERT_TRUE(sh);
  EXPECT_EQ(sh->program, "/bin/bash");
  EXPECT_EQ(sh->args, (std::vector<std::string>{"-l", "-c", "ls -la"}));
  EXPECT_FALSE(sh->search_path);
  EXPECT_EQ(sh->cwd, "/w/a");
  EXPECT_EQ(sh->env, (std::vector<std::pair<std::string, std::string>>{{"VANTREL_MARN", "1"}}));

  auto none = build_shell_command(Shell::none, "git", {"status", "a b"}, "/w/a", "/bin/bash");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->program, "git");
  EXPECT_EQ(none->args, (std::vector<std::string>{"status", "a b"}));
  EXPECT_TRUE(none->search_path);
  auto by_path = build_shell_command(Shell::none, "./run", {}, "/w/a", "/bin/bash");
  ASSERT_TRUE(by_path);
  EXPECT_FALSE(by_path->search_path);

  auto pwsh = build_shell_command(Shell::pwsh, "ls", {}, "/w/a", "/bin/bash");
  ASSERT_TRUE(pwsh);
  EXPECT_EQ(pwsh->program, "pwsh");
  EXPECT_TRUE(pwsh->search_path);
  EXPECT_EQ(pwsh->args, (std::vector<std::string>{"-NoLogo", "-NoProfile", "-NonInteractive",
                                                  "-ExecutionPolicy", "Bypass", "-EncodedCommand",
                                                  encode_powershell_script(powershell_wrapper("ls"))}));

  auto cmd = build_shell_command(Shell::cmd, "dir", {}, "/w/a", "/bin/bash");
  ASSERT_FALSE(cmd);
  EXPECT_EQ(cmd.error().text, "cmd is only on Windows");
}

TEST(PowershellScript, WrapsAndEncodes) {
  EXPECT_EQ(powershell_wrapper("Get-Date"),
            "$ProgressPreference = 'SilentlyContinue'\n"
            "try { [Console]::OutputEncoding = [System.Text.Encoding]::UTF8 } catch {}\n"
            "$global:LASTEXITCODE = 0\n"
            "Get-Date\n"
            "if (-not $?) { if ($global:LASTEXITCODE) { exit $global:LASTEXITCODE }; exit 1 }\n"
            "exit $global:LASTEXITCODE\n");
  struct Case {
    const char* script;
    const char* encoded;
  };
  const Case cases[] = {
      {"", ""},
      {"a", "YQA="},                // one code unit: padding
      {"ls\n", "bABzAAoA"},         // no padding
      {"\xc3\xa9", "6QA="},         // é, U+00E9
      {"\xf0\x9f\x98\x80", "PdgA3g=="},  // U+1F600 as a surrogate pair D83D DE00
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.script);
    EXPECT_EQ(encode_powershell_script(row.script), row.encoded);
  }
}

TEST(CommandLine, OfARequest) {
  ExecRequest r;
  r.command = "/bin/Echo";
  r.args = {"a", "b c"};
  EXPECT_EQ(command_line(r, Shell::none), "/bin/Echo a b c");
  EXPECT_EQ(command_line(r, Shell::sh), "/bin/Echo");
  EXPECT_EQ(program_items(r.command, r.args, Shell::none), std::vector<std::string>{"echo"});
}

}  // namespace
}  // namespace marn
