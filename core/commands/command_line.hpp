#pragma once

// Reading a command line for the person: the programs it starts and how a yes is remembered.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/zoza_file.hpp"

namespace marn {

// What a command line means to the person before it runs: the programs it would start (so a
// folder can ask about them, or only about the ones not yet approved there), how those items are
// shown, and how a yes is remembered. Pure functions of their inputs; safe on any thread.
//
// The analysis is a boundary: in ask mode "once" a line whose listed programs were all approved
// runs with no question. So it lists programs only for a line it reads completely within a plain
// subset of the shell, and every other line is one whole-line item ("command: {command}").

// The shell a command runs in, with the name the service reports.
enum class Shell { powershell, pwsh, cmd, sh, none };

// "powershell", "pwsh", "cmd", "sh" or "none".
std::string_view shell_name(Shell shell);

// Unicode White_Space, the separator of words and what trimming removes.
bool is_white_space(char32_t c);
// The text without leading and trailing white space.
std::string_view trim_white_space(std::string_view text);

// The text that stands for the command in the question, the running-commands list and the
// activity log: for shell none with arguments, the command and the arguments joined by single
// spaces (no quoting); otherwise the command exactly as received.
std::string command_line(std::string_view command, const std::vector<std::string>& args, Shell shell);

// The item that stands for the whole line: "command: " and the command without the white space
// around it. It is remembered only for exactly that line.
std::string whole_line_item(std::string_view command);
bool is_whole_line_item(std::string_view item);

// The last path component of a command word, lower-cased, with one Windows program suffix
// (".exe", ".cmd", ".bat", ".com", ".ps1") removed. Empty when the word ends with a separator.
std::string strip_program_suffix(std::string_view word);

// The program items of a command line for every shell but none, in order of first appearance
// and without duplicates. Only a sh line made of plain words (ASCII letters, digits and
// - _ . / : , + = @ % ^ ~, or quoted text without $ ` \ or a line break), the operators
// ; && || | & and line breaks, and redirections to such words lists programs; any other line,
// every PowerShell line, a line with a leading assignment, a control word, or a program that runs
// its arguments or another text (a shell, sudo, env, xargs, find -exec, eval, ...) is the single
// whole-line item, as is a redirection made by no listed program. May be empty: then the line
// starts nothing but the shell's own harmless builtins (cd, pwd, echo, exit, true, false).
std::vector<std::string> program_list(std::string_view command, Shell shell);

// The items of a request: program_list for every shell but none. For shell none the program
// alone (no skip words), except that a program which runs its arguments as another command (a
// shell, env, sudo, xargs, find -exec, ...) gives the whole-line item of the command with its
// arguments.
std::vector<std::string> program_items(std::string_view command, const std::vector<std::string>& args,
                                       Shell shell);

// The item that a folder in ask mode "every" asks about when a command lists no program.
inline constexpr std::string_view kThisCommandItem = "(this command)";

// The items the person must still be asked about in this folder: every item in ask mode every
// ("(this command)" when there is none), the ones not yet approved in ask mode once (exact text
// comparison), none in ask mode never. Empty means the command runs without a question.
std::vector<std::string> unapproved_programs(const AllowedFolder& folder,
                                             const std::vector<std::string>& items);

// How items are shown to the person: a whole-line item as "this command line", any other item
// as itself.
std::vector<std::string> program_labels(const std::vector<std::string>& items);
// The labels joined with ", ", the form questions and notes use.
std::string joined_labels(const std::vector<std::string>& items);

// The note under a question in a folder whose ask mode is once: "If you allow it, Yeb won't ask
// again for {programs} in {folder}."; none for the other modes. `folder_name` is the short name
// of the allowed folder.
std::optional<std::string> run_note(AskMode ask, std::string_view programs_text,
                                    std::string_view folder_name);

// Records a yes in the folder whose path equals `folder_path` byte for byte: appends each item
// it doesn't hold yet, in order. No matching folder (it was removed meanwhile): nothing changes,
// and the result is false. The caller holds the live settings' write lock around this call and
// saves a copy after releasing it.
bool remember_programs(Settings& settings, std::string_view folder_path,
                       const std::vector<std::string>& items);

}  // namespace marn
