#include "core/commands/command_line.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testing/eventually.hpp"
#include "testing/temp_dir.hpp"

namespace marn {
namespace {

using Items = std::vector<std::string>;

struct ProgramCase {
  const char* name;
  const char* command;
  Shell shell;
  bool whole;      // the single whole-line item
  Items programs;  // otherwise exactly these, in this order
};

const ProgramCase kProgramCases[] = {
    // Separators.
    {"and", "ls -la && git status", Shell::sh, false, {"ls", "git"}},
    {"pipe", "git log | grep x", Shell::sh, false, {"git", "grep"}},
    {"or", "make || npm test", Shell::sh, false, {"make", "npm"}},
    {"repeated once", "ls; ls", Shell::sh, false, {"ls"}},
    {"background", "sleep 1 & make", Shell::sh, false, {"sleep", "make"}},
    {"line feed", "ls\ngit status", Shell::sh, false, {"ls", "git"}},
    {"operator inside quotes", "echo 'a;b'", Shell::sh, false, {}},
    // Skip words and empty lines.
    {"cd then npm", "cd src; npm test", Shell::sh, false, {"npm"}},
    {"echo alone", "echo hi", Shell::sh, false, {}},
    {"blank", "   ", Shell::sh, false, {}},
    {"trailing slash", "./", Shell::sh, false, {}},
    {"skip word by path is a file", "./echo hi; /bin/cd x", Shell::sh, false, {"echo", "cd"}},
    {"pwsh script named like a skip word", "./Echo.ps1", Shell::pwsh, true, {}},
    // Assignments.
    {"assignment sh", "FOO=1 make", Shell::sh, true, {}},
    {"assignment pwsh", "FOO=1 make", Shell::pwsh, true, {}},
    {"name starting with digit", "1X=y ls", Shell::sh, true, {}},
    {"empty name", "=x ls", Shell::sh, true, {}},
    {"assignment alone", "FOO=bar", Shell::sh, true, {}},
    // Names.
    {"path and suffix", "/usr/bin/Python3.EXE x", Shell::sh, false, {"python3"}},
    {"one suffix only", "x.exe.exe", Shell::sh, false, {"x.exe"}},
    {"ps1 suffix", "./Build.ps1 -x", Shell::pwsh, true, {}},
    {"unicode lower case", "ÄRGER x", Shell::sh, true, {}},
    {"quoted name with space", "'my tool' --x", Shell::sh, false, {"my tool"}},
    {"empty quotes first", "'' ls", Shell::sh, false, {"ls"}},
    {"quotes glued", "r'm' -rf x", Shell::sh, false, {"rm"}},
    {"unicode white space", "ls\u3000-la\u00a0&& git", Shell::sh, true, {}},
    {"only first word", "sudo bash x", Shell::sh, true, {}},
    {"name dressed as a line item", "'command: sh evil.sh'", Shell::sh, true, {}},
    // Whole-line triggers of the text.
    {"command substitution", "echo $(whoami)", Shell::sh, true, {}},
    {"backquote sh", "cat `f`", Shell::sh, true, {}},
    {"backquote pwsh argument", "cat `f`", Shell::pwsh, true, {}},
    {"iex", "iex $x", Shell::pwsh, true, {}},
    {"encoded", "pwsh -enc AAA", Shell::pwsh, true, {}},
    {"start-job", "Start-Job {x}", Shell::pwsh, true, {}},
    {"invoke-expression any case", "ls; Invoke-Expression $x", Shell::pwsh, true, {}},
    {"nested shell", "bash -c 'rm x'", Shell::sh, true, {}},
    {"nested shell drops earlier names", "ls; sh x.sh", Shell::sh, true, {}},
    {"nested shell by path", "/bin/ZSH x", Shell::sh, true, {}},
    {"process substitution in", "diff <(ls a) b", Shell::sh, true, {}},
    {"process substitution out", "tee >(rm x)", Shell::sh, true, {}},
    {"zsh substitution", "vim =(ls)", Shell::sh, true, {}},
    // Control words make the line whole: their programs sit where a flat reading misplaces them.
    {"if", "if rm -rf x; then :; fi", Shell::sh, true, {}},
    {"if test", "if [ -f x ]; then make; fi", Shell::sh, true, {}},
    {"then program", "if true; then rm x; else curl y; fi", Shell::sh, true, {}},
    {"elif", "if a; elif rm x; then b; fi", Shell::sh, true, {}},
    {"while do", "while read l; do rm \"$l\"; done", Shell::sh, true, {}},
    {"until", "until curl x; do sleep 1; done", Shell::sh, true, {}},
    {"for list", "for f in *.txt; do wc -l \"$f\"; done", Shell::sh, true, {}},
    {"for without list", "for f do rm \"$f\"; done", Shell::sh, true, {}},
    {"select", "select x in a b; do make; done", Shell::sh, true, {}},
    {"case pattern", "case $x in a) rm y;; esac", Shell::sh, true, {}},
    {"time", "time rm x", Shell::sh, true, {}},
    {"time with option", "time -p make", Shell::sh, true, {}},
    {"bang", "! rm x", Shell::sh, true, {}},
    {"group", "{ rm x; }", Shell::sh, true, {}},
    {"subshell", "(cd x && rm y)", Shell::sh, true, {}},
    {"subshell glued", "(rm x)", Shell::sh, true, {}},
    {"nested control", "if ! time rm x; then :; fi", Shell::sh, true, {}},
    {"function definition", "f() { rm x; }; f", Shell::sh, true, {}},
    {"quoted keyword is a name", "'if' x", Shell::sh, true, {}},
    {"parens in quotes", "git commit -m \"fix (x)\"", Shell::sh, false, {"git"}},
    {"pwsh script block", "ls | ForEach-Object { rm $_ }", Shell::pwsh, true, {}},
    {"pwsh subexpression", "Write-Output (Remove-Item x)", Shell::pwsh, true, {}},
    // Program names the shell builds when it runs.
    {"backslash escape", "r\\m -rf x", Shell::sh, true, {}},
    {"leading backslash", "\\rm x", Shell::sh, true, {}},
    {"windows path", "C:\\Tools\\git.exe status", Shell::sh, true, {}},
    {"ansi-c quoting", "$'\\x72m' x", Shell::sh, true, {}},
    {"variable name", "X=rm; $X -rf y", Shell::sh, true, {}},
    {"braced variable", "${X} y", Shell::sh, true, {}},
    {"variable folder is fine", "$HOME/bin/tool x", Shell::sh, true, {}},
    {"glob name", "/bin/r? x", Shell::sh, true, {}},
    {"bracket glob", "/bin/[r]m x", Shell::sh, true, {}},
    {"pwsh backquote escape", "r`m x", Shell::pwsh, true, {}},
    {"pwsh invoked variable", "& $tool", Shell::pwsh, true, {}},
    // Redirections.
    {"redirect by skip word", "echo hi > out.txt", Shell::sh, true, {}},
    {"redirect alone", "> f", Shell::sh, true, {}},
    {"redirect by a program", "ls > out.txt", Shell::sh, false, {"ls"}},
    {"redirect by skip word beside a program", "ls; echo x >> ~/.bashrc", Shell::sh, true, {}},
    {"redirect before program", "2>/dev/null rm x", Shell::sh, false, {"rm"}},
    {"descriptor duplication", "make 2>&1 | tee log", Shell::sh, false, {"make", "tee"}},
    {"both outputs", "make &> log", Shell::sh, false, {"make"}},
    {"noclobber", "ls >| f", Shell::sh, true, {}},
    {"here string", "cat <<< x", Shell::sh, true, {}},
    {"chosen descriptor", "{fd}>log rm x", Shell::sh, true, {}},
    {"quoted digits are a program", "\"2\">x", Shell::sh, false, {"2"}},
    {"redirect in quotes is text", "echo 'a > b'", Shell::sh, false, {}},
    {"redirect after group", "{ echo x; } > f", Shell::sh, true, {}},
};

// Lines an attacker writes to get a program past the list, by class, beside ordinary lines of
// the same shape that must still list their programs.
const ProgramCase kPlainSubsetCases[] = {
    // Ordinary lines.
    {"git status", "git status", Shell::sh, false, {"git"}},
    {"ls -la", "ls -la", Shell::sh, false, {"ls"}},
    {"make and npm", "make test && npm run build", Shell::sh, false, {"make", "npm"}},
    {"pipe into a file", "cat a | grep b > out.txt", Shell::sh, false, {"cat", "grep"}},
    {"cd then ls", "cd sub; ls", Shell::sh, false, {"ls"}},
    {"options with = and %", "git log --format=%H -n 5", Shell::sh, false, {"git"}},
    {"tail of a build", "cargo build 2>&1 | tail -n 20", Shell::sh, false, {"cargo", "tail"}},
    {"python module", "python3 -m pytest tests/", Shell::sh, false, {"python3"}},
    {"glued operators", "ls&&git status;make|tee log", Shell::sh, false, {"ls", "git", "make", "tee"}},
    {"tab and blank lines", "\n\tls\t-la\n\ngit status\n", Shell::sh, false, {"ls", "git"}},
    {"line break after and", "make &&\n npm test", Shell::sh, false, {"make", "npm"}},
    {"control word as argument", "echo done if then", Shell::sh, false, {}},
    {"quoted skip word is named", "\"echo\" hi", Shell::sh, false, {"echo"}},
    {"skip word in capitals is a file", "ECHO hi", Shell::sh, false, {"echo"}},
    {"not every shell has pushd", "pushd sub", Shell::sh, false, {"pushd"}},
    {"find without exec", "find . -name x.o -delete", Shell::sh, false, {"find"}},
    {"fd without exec", "fd -H pattern", Shell::sh, false, {"fd"}},
    // Escapes and quotes.
    {"quoted operators", "git commit -m 'fix: a && b; c | d'", Shell::sh, false, {"git"}},
    {"quotes joined", "echo 'it''s' \"a\"'b'", Shell::sh, false, {}},
    {"backslash in double quotes", "\"r\\m\" x", Shell::sh, true, {}},
    {"escaped quote", "git log \"a\\\"; rm x\"", Shell::sh, true, {}},
    {"dollar in double quotes", "ls \"$(id)\"", Shell::sh, true, {}},
    {"dollar in single quotes", "git commit -m 'costs $5'", Shell::sh, true, {}},
    {"line break in quotes", "git commit -m 'a\nrm x'", Shell::sh, true, {}},
    {"unclosed quote", "git 'status", Shell::sh, true, {}},
    {"escaped line break", "ls \\\nrm x", Shell::sh, true, {}},
    // Redirections next to escapes.
    {"escaped redirection", "ls \\>x; rm y", Shell::sh, true, {}},
    {"escaped descriptor", "ls 2\\>x", Shell::sh, true, {}},
    {"file after >&", "ls >& out", Shell::sh, true, {}},
    {"descriptor glued to a name", "ls 2>&1x", Shell::sh, true, {}},
    {"here document", "cat <<EOF", Shell::sh, true, {}},
    {"read and write", "ls <> f", Shell::sh, true, {}},
    {"pipe of both outputs", "ls |& rm x", Shell::sh, true, {}},
    {"redirection without target", "ls >", Shell::sh, true, {}},
    {"redirection before an operator", "ls > ; rm x", Shell::sh, true, {}},
    {"three angles", "ls >>> x", Shell::sh, true, {}},
    {"copy descriptor", "ls >&2", Shell::sh, false, {"ls"}},
    {"several redirections", "ls 2>&1 >/dev/null < in.txt", Shell::sh, false, {"ls"}},
    {"quoted target", "ls > 'my out.txt'", Shell::sh, false, {"ls"}},
    {"redirection first", "> out.txt ls", Shell::sh, false, {"ls"}},
    {"append both outputs", "make &>> log", Shell::sh, false, {"make"}},
    // Brace words.
    {"brace expansion program", "{rm,-rf,x}", Shell::sh, true, {}},
    {"brace expansion argument", "ls x{a,b}", Shell::sh, true, {}},
    {"closing brace", "ls; }", Shell::sh, true, {}},
    // Case patterns.
    {"case", "case x in rm) ls;; esac", Shell::sh, true, {}},
    {"case with open pattern", "case x in (a) rm;; esac", Shell::sh, true, {}},
    {"double semicolon", "ls ;; rm x", Shell::sh, true, {}},
    // Leading assignments, among them ones that make an approved program load a pushed file.
    {"preload", "LD_PRELOAD=./evil.so ls", Shell::sh, true, {}},
    {"startup file", "BASH_ENV=./x.sh git status", Shell::sh, true, {}},
    {"search path", "PATH=. ls", Shell::sh, true, {}},
    {"assignment after an operator", "ls; PAGER=./x git log", Shell::sh, true, {}},
    {"exported search path", "export PATH=.; ls", Shell::sh, true, {}},
    {"path expansion word", "=rm x", Shell::sh, true, {}},
    // Code hidden from a plain search for "$(".
    {"field separator", "ls${IFS}x", Shell::sh, true, {}},
    {"positional", "$0 x", Shell::sh, true, {}},
    {"arithmetic", "echo $((1))", Shell::sh, true, {}},
    {"ansi-c line break", "ls $'\\n'rm x", Shell::sh, true, {}},
    {"glob argument", "ls *", Shell::sh, true, {}},
    {"question glob", "ls a?", Shell::sh, true, {}},
    {"extended glob", "ls !(x)", Shell::sh, true, {}},
    {"test brackets", "[ -f x ] && rm x", Shell::sh, true, {}},
    {"comment", "ls # ; rm", Shell::sh, true, {}},
    {"history bang", "ls; !!", Shell::sh, true, {}},
    {"variable read back", "read x < f; let y=x", Shell::sh, true, {}},
    // Whitespace the shell doesn't split on.
    {"no-break space", "ls\u00a0rm", Shell::sh, true, {}},
    {"vertical tab", "ls\vrm", Shell::sh, true, {}},
    {"carriage return", "ls\r\nrm x", Shell::sh, true, {}},
    {"form feed", "ls\frm", Shell::sh, true, {}},
    {"line separator", "ls\u2028rm", Shell::sh, true, {}},
    // Programs and builtins that run their arguments or another text.
    {"sudo", "sudo rm -rf /", Shell::sh, true, {}},
    {"env", "env rm x", Shell::sh, true, {}},
    {"env by path", "/usr/bin/env rm x", Shell::sh, true, {}},
    {"xargs", "git ls-files | xargs rm", Shell::sh, true, {}},
    {"find exec", "find . -execdir rm x +", Shell::sh, true, {}},
    {"find ok", "find . -ok rm", Shell::sh, true, {}},
    {"fd exec", "fd -x rm", Shell::sh, true, {}},
    {"fd exec in a cluster", "fd -HX rm", Shell::sh, true, {}},
    {"fd exec long", "fd --exec-batch=rm", Shell::sh, true, {}},
    {"nohup", "nohup make", Shell::sh, true, {}},
    {"timeout", "timeout 5 rm x", Shell::sh, true, {}},
    {"nice", "nice -n 5 make", Shell::sh, true, {}},
    {"watch", "watch ls", Shell::sh, true, {}},
    {"exec", "exec rm x", Shell::sh, true, {}},
    {"command", "command rm x", Shell::sh, true, {}},
    {"builtin", "builtin cd x", Shell::sh, true, {}},
    {"eval", "eval rm x", Shell::sh, true, {}},
    {"source", "source ./x.sh", Shell::sh, true, {}},
    {"dot", ". ./x.sh", Shell::sh, true, {}},
    {"trap", "trap rm EXIT", Shell::sh, true, {}},
    {"alias", "alias ls=rm", Shell::sh, true, {}},
    {"hash", "hash -p ./x ls; ls", Shell::sh, true, {}},
    {"enable", "enable -f ./x.so y", Shell::sh, true, {}},
    {"coproc", "coproc rm x", Shell::sh, true, {}},
    {"time", "time make", Shell::sh, true, {}},
    {"zsh typed variable", "integer x=y", Shell::sh, true, {}},
    {"zsh scheduled command", "sched +1 rm x", Shell::sh, true, {}},
    // Control words, also where they stand among harmless words.
    {"if", "if true; then rm -rf x; fi", Shell::sh, true, {}},
    {"while", "while true; do rm x; done", Shell::sh, true, {}},
    {"for", "for x in a; do rm; done", Shell::sh, true, {}},
    {"function", "function f { rm; }", Shell::sh, true, {}},
    {"then after a separator", "ls; then", Shell::sh, true, {}},
    {"quoted control word", "'if' x", Shell::sh, true, {}},
    // Shells.
    {"sh -c", "sh -c ls", Shell::sh, true, {}},
    {"bash script", "bash x.sh", Shell::sh, true, {}},
    {"dash", "dash x", Shell::sh, true, {}},
    {"zsh by path", "/bin/zsh x", Shell::sh, true, {}},
    {"ksh", "ksh x", Shell::sh, true, {}},
    {"fish", "fish x", Shell::sh, true, {}},
    {"busybox", "busybox rm x", Shell::sh, true, {}},
    {"piped into a shell", "cat x | sh", Shell::sh, true, {}},
    // Broken grammar: the shell refuses the line, or reads it in ways a flat reading won't.
    {"leading separator", "; ls", Shell::sh, true, {}},
    {"trailing and", "ls &&", Shell::sh, true, {}},
    {"empty pipe stage", "ls | | rm x", Shell::sh, true, {}},
    {"background then pipe", "ls &| rm x", Shell::sh, true, {}},
    // PowerShell.
    {"powershell plain", "git status", Shell::pwsh, true, {}},
    {"powershell skip word", "Write-Output x", Shell::pwsh, true, {}},
};

TEST(ProgramList, ReadsOnlyThePlainSubset) {
  for (const auto& row : kPlainSubsetCases) {
    SCOPED_TRACE(row.name);
    const Items expected = row.whole ? Items{whole_line_item(row.command)} : row.programs;
    EXPECT_EQ(program_list(row.command, row.shell), expected) << row.command;
  }
}

// What a shell really starts for a line: every word of the line is a stub program on a PATH
// that holds nothing else, each stub logs its name, and a name bash can't find (one it puts
// together from quoted parts) is logged as if it had started.
class ShellRun {
 public:
  explicit ShellRun(std::string shell) : shell_(std::move(shell)) {
    std::filesystem::create_directory(dir_ / "bin");
    std::filesystem::create_directory(dir_ / "work");
    testing::write_file(dir_ / "env.sh",
                        "command_not_found_handle() {\n"
                        "  [ -n \"$1\" ] && printf '%s\\n' \"$1\" >> \"$STUB_LOG\"\n"
                        "  return 127\n"
                        "}\n");
  }

  std::set<std::string> programs_started(const std::string& line) {
    std::filesystem::remove(dir_ / "log");
    std::string name;
    auto add_stub = [&] {
      if (!name.empty() && name != "." && name != "..") {
        const auto stub = dir_ / "bin" / name;
        testing::write_file(stub, "#!/bin/sh\nprintf '%s\\n' \"${0##*/}\" >> \"$STUB_LOG\"\n");
        std::filesystem::permissions(stub, std::filesystem::perms::owner_all);
      }
      name.clear();
    };
    for (char c : line) {
      if (std::isalnum(static_cast<unsigned char>(c)) != 0 ||
          std::string_view("-_.:,+=@%^~").find(c) != std::string_view::npos) {
        name.push_back(c);
      } else {
        add_stub();
      }
    }
    add_stub();

    const std::string path = "PATH=" + (dir_ / "bin").string();
    const std::string home = "HOME=" + (dir_ / "work").string();
    const std::string log = "STUB_LOG=" + (dir_ / "log").string();
    const std::string env = "BASH_ENV=" + (dir_ / "env.sh").string();
    const std::string work = (dir_ / "work").string();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      if (::chdir(work.c_str()) != 0) ::_exit(126);
      std::freopen("/dev/null", "r", stdin);
      std::freopen("/dev/null", "w", stdout);
      std::freopen("/dev/null", "w", stderr);
      const bool bash = shell_.ends_with("/bash");
      const char* bash_argv[] = {"bash", "--noprofile", "--norc", "-c", line.c_str(), nullptr};
      const char* sh_argv[] = {"sh", "-c", line.c_str(), nullptr};
      const char* envp[] = {path.c_str(), home.c_str(), log.c_str(), env.c_str(), nullptr};
      ::execve(shell_.c_str(), const_cast<char**>(bash ? bash_argv : sh_argv), const_cast<char**>(envp));
      ::_exit(127);
    }
    // A line read wrongly may loop for ever; what it started by then is enough. Commands sent to
    // the background may still be starting after bash has gone.
    int status = 0;
    bool reaped = false;
    (void)testing::eventually([&] {
      if (!reaped) reaped = ::waitpid(pid, &status, WNOHANG) == pid;
      return reaped && ::kill(-pid, 0) != 0;
    }, std::chrono::seconds(3));
    ::kill(-pid, SIGKILL);
    if (!reaped) ::waitpid(pid, &status, 0);
    std::set<std::string> out;
    std::istringstream in(testing::read_file(dir_ / "log"));
    for (std::string started; std::getline(in, started);) out.insert(started);
    return out;
  }

 private:
  std::string shell_;
  testing::TempDir dir_;
};

// Every program the shell starts for a line that lists programs is among those listed: bash,
// and dash, the sh of this system.
TEST(ProgramList, ListsEveryProgramTheShellStarts) {
  ShellRun bash("/bin/bash");
  // The stubs are reached: these lines do start programs the flat reading would miss.
  ASSERT_EQ(bash.programs_started("X=1 rm y"), std::set<std::string>{"rm"});
  ASSERT_EQ(bash.programs_started("if true; then rm -rf x; fi"), std::set<std::string>{"rm"});
  ASSERT_EQ(bash.programs_started("'my tool' x"), std::set<std::string>{"my tool"});

  std::vector<ProgramCase> rows(std::begin(kProgramCases), std::end(kProgramCases));
  rows.insert(rows.end(), std::begin(kPlainSubsetCases), std::end(kPlainSubsetCases));
  for (const char* shell : {"/bin/bash", "/bin/dash"}) {
    SCOPED_TRACE(shell);
    ShellRun run(shell);
    int lines_run = 0;
    for (const auto& row : rows) {
      if (row.shell != Shell::sh) continue;
      const Items listed = program_list(row.command, row.shell);
      if (listed.size() == 1 && is_whole_line_item(listed[0])) continue;
      SCOPED_TRACE(row.name);
      ++lines_run;
      for (const std::string& started : run.programs_started(row.command)) {
        EXPECT_NE(std::find(listed.begin(), listed.end(), strip_program_suffix(started)), listed.end())
            << row.command << " starts " << started;
      }
    }
    EXPECT_GT(lines_run, 30);
  }
}

TEST(ProgramList, ListsWhatALineStarts) {
  for (const auto& row : kProgramCases) {
    SCOPED_TRACE(row.name);
    const Items expected = row.whole ? Items{whole_line_item(row.command)} : row.programs;
    EXPECT_EQ(program_list(row.command, row.shell), expected) << row.command;
  }
}

TEST(ProgramList, WholeLineItemIsTrimmedCommand) {
  EXPECT_EQ(program_list("  echo $(id)\t\n", Shell::sh), Items{"command: echo $(id)"});
  EXPECT_EQ(whole_line_item("\u00a0x y\u3000"), "command: x y");
}

TEST(ProgramItems, ShellNoneNamesTheProgramAlone) {
  struct Case {
    const char* name;
    const char* command;
    Items args;
    std::string item;
  };
  const Case cases[] = {
      {"skip word still named", "/bin/Echo", {"a"}, "echo"},
      {"substitution text is a name", "$(x)", {}, "$(x)"},
      {"ends with slash", "/usr/bin/", {}, ""},
      {"find without exec", "find", {".", "-name", "x"}, "find"},
      // Programs that run their arguments: approving "env" once would approve anything after it.
      {"a shell", "/bin/bash", {"-c", "rm x"}, "command: /bin/bash -c rm x"},
      {"a shell alone", "/bin/bash", {}, "command: /bin/bash"},
      {"env", "env", {"rm", "-rf", "x"}, "command: env rm -rf x"},
      {"sudo", "/usr/bin/sudo", {"rm"}, "command: /usr/bin/sudo rm"},
      {"find with exec", "find", {".", "-exec", "rm", "{}", ";"}, "command: find . -exec rm {} ;"},
      {"a name dressed as a line item", "command: sh x", {}, "command: command: sh x"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(program_items(row.command, row.args, Shell::none), Items{row.item});
  }
  EXPECT_EQ(program_items("ls && git", {"ignored"}, Shell::sh), (Items{"ls", "git"}));
}

TEST(CommandLine, JoinsArgumentsOnlyForShellNone) {
  EXPECT_EQ(command_line("/bin/Echo", {"a", "b c"}, Shell::none), "/bin/Echo a b c");
  EXPECT_EQ(command_line(" ls ", {"x"}, Shell::sh), " ls ");
  EXPECT_EQ(command_line("ls", {}, Shell::none), "ls");
}

TEST(StripProgramSuffix, TakesLastComponent) {
  struct Case {
    const char* word;
    const char* name;
  };
  const Case cases[] = {
      {"/usr/bin/Python3.EXE", "python3"}, {"C:\\Tools\\git.exe", "git"}, {"a/b\\c.BAT", "c"},
      {"x.exe.exe", "x.exe"},              {"run.cmd", "run"},            {"tool.com", "tool"},
      {"./", ""},                          {"exe", "exe"},                {".exe", ""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.word);
    EXPECT_EQ(strip_program_suffix(row.word), row.name);
  }
}

AllowedFolder folder(AskMode ask, Items approved = {}, std::string path = "/w/a") {
  AllowedFolder f;
  f.path = std::move(path);
  f.ask = ask;
  f.approved_programs = std::move(approved);
  return f;
}

TEST(UnapprovedPrograms, DependsOnAskMode) {
  struct Case {
    const char* name;
    AllowedFolder folder;
    Items items;
    Items ask;
  };
  const Case cases[] = {
      {"every asks all", folder(AskMode::every, {"ls"}), {"ls", "git"}, {"ls", "git"}},
      {"every asks about a plain command", folder(AskMode::every), {}, {"(this command)"}},
      {"once asks the new ones", folder(AskMode::once, {"ls"}), {"ls", "git", "npm"}, {"git", "npm"}},
      {"once with nothing listed", folder(AskMode::once), {}, {}},
      {"once all approved", folder(AskMode::once, {"git", "ls"}), {"ls", "git"}, {}},
      {"once compares exact text", folder(AskMode::once, {"Git"}), {"git"}, {"git"}},
      {"once whole line approved", folder(AskMode::once, {"command: echo $(id)"}),
       {"command: echo $(id)"}, {}},
      {"once other whole line", folder(AskMode::once, {"command: echo $(id)"}),
       {"command: echo $(id) x"}, {"command: echo $(id) x"}},
      {"never", folder(AskMode::never), {"rm"}, {}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(unapproved_programs(row.folder, row.items), row.ask);
  }
}

// A line approved once runs again without a question only when it is the same line.
TEST(UnapprovedPrograms, RememberedWholeLineCoversOnlyThatLine) {
  Settings settings;
  settings.folders.push_back(folder(AskMode::once));
  const Items first = program_list(" cat <(ls) ", Shell::sh);
  ASSERT_EQ(unapproved_programs(settings.folders[0], first), first);
  ASSERT_TRUE(remember_programs(settings, "/w/a", first));
  EXPECT_TRUE(unapproved_programs(settings.folders[0], program_list("cat <(ls)", Shell::sh)).empty());
  EXPECT_FALSE(unapproved_programs(settings.folders[0], program_list("cat <(ls -a)", Shell::sh)).empty());
}

TEST(ProgramLabels, ShowsWholeLineAsThisCommandLine) {
  EXPECT_EQ(program_labels({"ls", "command: x $(y)", "(this command)"}),
            (Items{"ls", "this command line", "(this command)"}));
  EXPECT_EQ(joined_labels({"ls", "git"}), "ls, git");
  EXPECT_EQ(joined_labels({}), "");
}

TEST(RunNote, OnlyInAskModeOnce) {
  EXPECT_EQ(run_note(AskMode::once, "ls, git", "proj"),
            "If you allow it, Yeb won't ask again for ls, git in proj.");
  EXPECT_EQ(run_note(AskMode::every, "ls", "proj"), std::nullopt);
  EXPECT_EQ(run_note(AskMode::never, "ls", "proj"), std::nullopt);
}

TEST(RememberPrograms, AppendsNewItemsToTheExactFolder) {
  Settings settings;
  settings.folders = {folder(AskMode::once, {"ls"}, "/w/A"), folder(AskMode::once, {"ls"}, "/w/a")};
  EXPECT_TRUE(remember_programs(settings, "/w/a", {"git", "ls", "npm", "git"}));
  EXPECT_EQ(settings.folders[1].approved_programs, (Items{"ls", "git", "npm"}));
  EXPECT_EQ(settings.folders[0].approved_programs, Items{"ls"});  // another folder on Linux

  const Settings before = settings;
  EXPECT_FALSE(remember_programs(settings, "/w/gone", {"rm"}));  // removed meanwhile
  EXPECT_EQ(settings, before);
}

TEST(TrimWhiteSpace, UnicodeWhiteSpace) {
  EXPECT_EQ(trim_white_space("\u2028 a b\u205f\u0085"), "a b");
  EXPECT_EQ(trim_white_space("\u200b"), "\u200b");  // zero width space is not white space
  EXPECT_EQ(trim_white_space(" \t "), "");
}

}  // namespace
}  // namespace marn
