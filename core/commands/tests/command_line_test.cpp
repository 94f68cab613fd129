#include "core/commands/command_line.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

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
    {"cut inside quotes", "echo 'a;b'", Shell::sh, false, {"b"}},  // cutting ignores quotes
    // Skip words and empty lines.
    {"cd then npm", "cd src; npm test", Shell::sh, false, {"npm"}},
    {"echo alone", "echo hi", Shell::sh, false, {}},
    {"blank", "   ", Shell::sh, false, {}},
    {"trailing slash", "./", Shell::sh, false, {}},
    {"skip word by path is a file", "./echo hi; /bin/cd x", Shell::sh, false, {"echo", "cd"}},
    {"pwsh script named like a skip word", "./Echo.ps1", Shell::pwsh, false, {"echo"}},
    // Assignments.
    {"assignment sh", "FOO=1 make", Shell::sh, false, {"make"}},
    {"assignment pwsh", "FOO=1 make", Shell::pwsh, false, {"foo=1"}},
    {"name starting with digit", "1X=y ls", Shell::sh, false, {"ls"}},
    {"empty name", "=x ls", Shell::sh, false, {"=x"}},
    {"assignment alone", "FOO=bar", Shell::sh, false, {}},
    // Names.
    {"path and suffix", "/usr/bin/Python3.EXE x", Shell::sh, false, {"python3"}},
    {"one suffix only", "x.exe.exe", Shell::sh, false, {"x.exe"}},
    {"ps1 suffix", "./Build.ps1 -x", Shell::pwsh, false, {"build"}},
    {"unicode lower case", "ÄRGER x", Shell::sh, false, {"ärger"}},
    {"quoted name with space", "'my tool' --x", Shell::sh, false, {"my tool"}},
    {"empty quotes first", "'' ls", Shell::sh, false, {"ls"}},
    {"quotes glued", "r'm' -rf x", Shell::sh, false, {"rm"}},
    {"unicode white space", "ls\u3000-la\u00a0&& git", Shell::sh, false, {"ls", "git"}},
    {"only first word", "sudo bash x", Shell::sh, false, {"sudo"}},
    {"name dressed as a line item", "'command: sh evil.sh'", Shell::sh, true, {}},
    // Whole-line triggers of the text.
    {"command substitution", "echo $(whoami)", Shell::sh, true, {}},
    {"backquote sh", "cat `f`", Shell::sh, true, {}},
    {"backquote pwsh argument", "cat `f`", Shell::pwsh, false, {"cat"}},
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
    // Control words let the next word name the program.
    {"if", "if rm -rf x; then :; fi", Shell::sh, false, {"rm", ":"}},
    {"if test", "if [ -f x ]; then make; fi", Shell::sh, false, {"[", "make"}},
    {"then program", "if true; then rm x; else curl y; fi", Shell::sh, false, {"rm", "curl"}},
    {"elif", "if a; elif rm x; then b; fi", Shell::sh, false, {"a", "rm", "b"}},
    {"while do", "while read l; do rm \"$l\"; done", Shell::sh, false, {"read", "rm"}},
    {"until", "until curl x; do sleep 1; done", Shell::sh, false, {"curl", "sleep"}},
    {"for list", "for f in *.txt; do wc -l \"$f\"; done", Shell::sh, false, {"wc"}},
    {"for without list", "for f do rm \"$f\"; done", Shell::sh, false, {"rm"}},
    {"select", "select x in a b; do make; done", Shell::sh, false, {"make"}},
    {"case pattern", "case $x in a) rm y;; esac", Shell::sh, false, {"rm"}},
    {"time", "time rm x", Shell::sh, false, {"rm"}},
    {"time with option", "time -p make", Shell::sh, false, {"make"}},
    {"bang", "! rm x", Shell::sh, false, {"rm"}},
    {"group", "{ rm x; }", Shell::sh, false, {"rm"}},
    {"subshell", "(cd x && rm y)", Shell::sh, false, {"rm"}},
    {"subshell glued", "(rm x)", Shell::sh, false, {"rm"}},
    {"nested control", "if ! time rm x; then :; fi", Shell::sh, false, {"rm", ":"}},
    {"function definition", "f() { rm x; }; f", Shell::sh, false, {"f", "rm"}},
    {"quoted keyword is a name", "'if' x", Shell::sh, false, {}},
    {"parens in quotes", "git commit -m \"fix (x)\"", Shell::sh, false, {"git"}},
    {"pwsh script block", "ls | ForEach-Object { rm $_ }", Shell::pwsh, false, {"ls", "rm"}},
    {"pwsh subexpression", "Write-Output (Remove-Item x)", Shell::pwsh, false, {"remove-item"}},
    // Program names the shell builds when it runs.
    {"backslash escape", "r\\m -rf x", Shell::sh, true, {}},
    {"leading backslash", "\\rm x", Shell::sh, true, {}},
    {"windows path", "C:\\Tools\\git.exe status", Shell::sh, true, {}},
    {"ansi-c quoting", "$'\\x72m' x", Shell::sh, true, {}},
    {"variable name", "X=rm; $X -rf y", Shell::sh, true, {}},
    {"braced variable", "${X} y", Shell::sh, true, {}},
    {"variable folder is fine", "$HOME/bin/tool x", Shell::sh, false, {"tool"}},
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
    {"noclobber", "ls >| f", Shell::sh, false, {"ls"}},
    {"here string", "cat <<< x", Shell::sh, false, {"cat"}},
    {"chosen descriptor", "{fd}>log rm x", Shell::sh, false, {"rm"}},
    {"quoted digits are a program", "\"2\">x", Shell::sh, false, {"2"}},
    {"redirect in quotes is text", "echo 'a > b'", Shell::sh, false, {}},
    {"redirect after group", "{ echo x; } > f", Shell::sh, true, {}},
};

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
    std::string item;
  };
  const Case cases[] = {
      {"skip word still named", "/bin/Echo", "echo"},
      {"shell name still plain", "/bin/bash", "bash"},
      {"substitution text is a name", "$(x)", "$(x)"},
      {"ends with slash", "/usr/bin/", ""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(program_items(row.command, Shell::none), Items{row.item});
  }
  EXPECT_EQ(program_items("ls && git", Shell::sh), (Items{"ls", "git"}));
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
