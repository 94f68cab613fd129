#include "core/commands/command_line.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/base/utf8.hpp"

namespace marn {
namespace {

// Words that stand for no program a person needs to be told about, when they stand bare in the
// program position: the shell runs them itself (every sh-like shell has them as builtins, so
// none of them is looked up on PATH, where a pushed file could answer).
constexpr std::string_view kSkipWords[] = {"cd", "pwd", "echo", "exit", "true", "false"};

// The shell's grammar: a line holding one of these in the program position is read only as a
// whole, since its programs sit in places a flat reading misplaces.
constexpr std::string_view kControlWords[] = {
    "if",   "then",   "else", "elif",   "fi",       "do",       "done",    "while",
    "until", "for",   "case", "esac",   "select",   "function", "in",      "coproc",
    "time", "repeat", "foreach", "end", "noglob",   "nocorrect"};

// Programs that run their arguments, or a text, as another command (approving one would approve
// anything), shells among them; and builtins that change what later words run (aliases, the
// search path, options) or store a text that arithmetic or an array subscript later evaluates.
constexpr std::string_view kRunsOtherCode[] = {
    // Shells.
    "sh", "bash", "dash", "zsh", "ksh", "ksh93", "mksh", "lksh", "oksh", "pdksh", "ash", "yash",
    "posh", "rbash", "csh", "tcsh", "fish", "rc", "es", "elvish", "nu", "xonsh", "pwsh",
    "powershell", "cmd", "wsl", "busybox", "toybox",
    // Programs that start the program named in their arguments.
    "env", "sudo", "sudoedit", "doas", "su", "runuser", "pkexec", "sg", "newgrp", "nice", "ionice",
    "nohup", "timeout", "stdbuf", "setsid", "chroot", "xargs", "parallel", "sem", "watch", "flock",
    "unshare", "nsenter", "taskset", "chrt", "numactl", "prlimit", "systemd-run", "systemd-nspawn",
    "run-parts", "script", "strace", "ltrace", "gdb", "valgrind", "fakeroot", "proot", "firejail",
    "bwrap", "unbuffer", "expect", "at", "batch", "tmux", "screen", "dbus-run-session",
    "dbus-launch", "xvfb-run", "catchsegv", "chpst",
    // Builtins.
    "exec", "command", "builtin", "eval", "source", ".", "trap", "enable", "hash", "alias",
    "unalias", "set", "shopt", "setopt", "unsetopt", "emulate", "export", "declare", "typeset",
    "local", "readonly", "let", "read", "mapfile", "readarray", "printf", "print", "getopts",
    "unset", "wait", "fc", "compgen", "complete", "bind", "autoload", "zmodload", "sched", "zpty",
    "integer", "float", "private", "getln", "zparseopts", "vared", "-"};

template <std::size_t N>
bool among(std::string_view word, const std::string_view (&words)[N]) {
  return std::find(std::begin(words), std::end(words), word) != std::end(words);
}

std::string lower_case(std::string_view text) {
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// One character of a UTF-8 text: its code point (none for an invalid sequence) and its bytes.
struct Char {
  std::optional<char32_t> code;
  std::string_view bytes;
};

Char char_at(std::string_view text, std::size_t& at) {
  const Utf8Step step = utf8_step(text, at);
  const Char out{step.valid ? std::optional<char32_t>(step.ch) : std::nullopt, text.substr(at, step.len)};
  at += step.len;
  return out;
}

// A character a word may hold outside quotes: nothing the shell expands or treats as grammar.
bool is_plain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-_./:,+=@%^~").find(c) != std::string_view::npos;
}

// A character quoted text may hold: anything but what the shell still expands inside double
// quotes, and no line break.
bool is_quotable(char c) { return c != '$' && c != '`' && c != '\\' && c != '\n'; }

struct Word {
  std::string text;  // after quote removal
  bool quoted = false;
};

// One simple command: its words in order, and whether it redirects (the targets are not words).
struct SimpleCommand {
  std::vector<Word> words;
  bool redirects = false;
};

// Reads a line within the plain subset of the shell: words of plain characters and quoted text,
// spaces and tabs between them, the operators ; && || | & and line breaks between commands, and
// redirections < > >> (with a descriptor number before them), >&N, &> and &>> to a word. Anything
// else, and any line the shell would refuse to parse, gives none: it can't be read completely.
std::optional<std::vector<SimpleCommand>> read_plain_line(std::string_view line) {
  std::vector<SimpleCommand> out;
  SimpleCommand current;
  Word word;
  bool in_word = false;
  bool want_target = false;   // a redirection waits for its word
  bool want_command = false;  // after && || |, a command must follow
  auto end_word = [&] {
    if (!in_word) return;
    if (want_target) {
      want_target = false;
    } else {
      current.words.push_back(std::move(word));
    }
    word = Word{};
    in_word = false;
  };
  auto empty = [&] { return current.words.empty() && !current.redirects; };
  // Ends the current command at an operator; false when there is no command to end.
  auto end_command = [&]() -> bool {
    end_word();
    if (want_target || empty()) return false;
    out.push_back(std::move(current));
    current = SimpleCommand{};
    return true;
  };
  const std::size_t n = line.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char c = line[i];
    const char next = i + 1 < n ? line[i + 1] : '\0';
    if (is_plain(c)) {
      word.text.push_back(c);
      in_word = true;
    } else if (c == '\'' || c == '"') {
      const auto close = line.find(c, i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      const std::string_view inside = line.substr(i + 1, close - i - 1);
      if (!std::all_of(inside.begin(), inside.end(), is_quotable)) return std::nullopt;
      word.text.append(inside);
      word.quoted = true;
      in_word = true;
      i = close;
    } else if (c == ' ' || c == '\t') {
      end_word();
    } else if (c == '\n') {
      end_word();
      if (want_target) return std::nullopt;
      if (!empty()) {
        end_command();
        want_command = false;
      }
    } else if (c == ';' || c == '&' || c == '|') {
      if (c == '&' && next == '>') {
        // "&>" and "&>>": both outputs to a file.
        end_word();
        if (want_target) return std::nullopt;
        i += (i + 2 < n && line[i + 2] == '>') ? 2 : 1;
        current.redirects = true;
        want_target = true;
        continue;
      }
      const bool doubled = (c == '&' || c == '|') && next == c;
      if (!end_command()) return std::nullopt;
      want_command = doubled || c == '|';
      if (doubled) ++i;
    } else if (c == '<' || c == '>') {
      // A word of digits glued to the operator names the descriptor it redirects.
      const bool descriptor = in_word && !word.quoted && !want_target &&
                              std::all_of(word.text.begin(), word.text.end(),
                                          [](char d) { return d >= '0' && d <= '9'; });
      if (descriptor) {
        word = Word{};
        in_word = false;
      }
      end_word();
      if (want_target) return std::nullopt;
      current.redirects = true;
      if (c == '>' && next == '&') {
        // ">&N" copies a descriptor; a file name after ">&" is left to a whole reading.
        std::size_t j = i + 2;
        while (j < n && line[j] >= '0' && line[j] <= '9') ++j;
        if (j == i + 2 || (j < n && (is_plain(line[j]) || line[j] == '\'' || line[j] == '"'))) {
          return std::nullopt;
        }
        i = j - 1;
        continue;
      }
      if (c == '>' && next == '>') ++i;
      const char after = i + 1 < n ? line[i + 1] : '\0';
      if (after == '<' || after == '>' || after == '&' || after == '|') return std::nullopt;
      want_target = true;
    } else {
      return std::nullopt;
    }
  }
  end_word();
  if (want_target) return std::nullopt;
  if (!empty()) {
    out.push_back(std::move(current));
  } else if (want_command) {
    return std::nullopt;
  }
  return out;
}

// Whether the arguments give find or fd a command to run for what it finds.
bool runs_found_files(std::string_view name, const std::vector<Word>& args) {
  if (name == "find") {
    return std::any_of(args.begin(), args.end(), [](const Word& w) {
      return w.text == "-exec" || w.text == "-execdir" || w.text == "-ok" || w.text == "-okdir";
    });
  }
  if (name == "fd" || name == "fdfind") {
    return std::any_of(args.begin(), args.end(), [](const Word& w) {
      const std::string_view t = w.text;
      if (t.starts_with("--")) return t.starts_with("--exec");
      return t.starts_with("-") && t.find_first_of("xX") != std::string_view::npos;
    });
  }
  return false;
}

// Whether a program of this name, with these arguments, can only be judged with its whole line:
// it runs something the person never sees named, or its name is dressed as a whole-line item
// (once approved, that would let the other line run).
bool needs_whole_line(const std::string& name, const std::vector<Word>& args) {
  return among(name, kRunsOtherCode) || runs_found_files(name, args) || is_whole_line_item(name);
}

}  // namespace

std::string_view shell_name(Shell shell) {
  switch (shell) {
    case Shell::powershell: return "powershell";
    case Shell::pwsh: return "pwsh";
    case Shell::cmd: return "cmd";
    case Shell::sh: return "sh";
    case Shell::none: return "none";
  }
  return "sh";
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t start = at;
    const Char ch = char_at(text, at);
    if (ch.code && is_white_space(*ch.code)) continue;
    begin = std::min(begin, start);
    end = at;
  }
  return begin >= end ? std::string_view() : text.substr(begin, end - begin);
}

std::string command_line(std::string_view command, const std::vector<std::string>& args, Shell shell) {
  std::string out(command);
  if (shell == Shell::none) {
    for (const auto& arg : args) {
      out += ' ';
      out += arg;
    }
  }
  return out;
}

std::string whole_line_item(std::string_view command) {
  return "command: " + std::string(trim_white_space(command));
}

bool is_whole_line_item(std::string_view item) { return item.starts_with("command: "); }

std::string strip_program_suffix(std::string_view word) {
  const auto cut = word.find_last_of("/\\");
  const std::string_view last = cut == std::string_view::npos ? word : word.substr(cut + 1);
  std::string name = lower_case(last);
  for (std::string_view suffix : {".exe", ".cmd", ".bat", ".com", ".ps1"}) {
    if (std::string_view(name).ends_with(suffix)) {
      name.resize(name.size() - suffix.size());
      break;
    }
  }
  return name;
}

std::vector<std::string> program_list(std::string_view command, Shell shell) {
  std::vector<std::string> whole{whole_line_item(command)};
  // PowerShell's grammar is too large to read completely; its lines are judged whole.
  if (shell != Shell::sh) return whole;
  const auto commands = read_plain_line(command);
  if (!commands) return whole;

  std::vector<std::string> names;
  for (const SimpleCommand& cmd : *commands) {
    // A pair of empty quotes before the program runs nothing; the next word is taken instead, which
    // at worst asks about a program that won't start.
    auto first = std::find_if(cmd.words.begin(), cmd.words.end(),
                              [](const Word& w) { return !w.text.empty(); });
    if (first == cmd.words.end()) {
      // A write by a redirection alone is a change the person was never asked about.
      if (cmd.redirects) return whole;
      continue;
    }
    const Word& program = *first;
    // A leading assignment can make an approved program load or source another file, and a
    // word with "=" in the program position is an assignment or a path expansion in some shells.
    if (program.text.find('=') != std::string::npos) return whole;
    std::string name = strip_program_suffix(program.text);
    if (among(name, kControlWords) || needs_whole_line(name, std::vector<Word>(first + 1, cmd.words.end()))) {
      return whole;
    }
    // A skip word is harmless only as the shell's own: "./echo" or "'echo'" is named.
    if (!program.quoted && among(std::string_view(program.text), kSkipWords)) name.clear();
    if (name.empty()) {
      if (cmd.redirects) return whole;
      continue;
    }
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  return names;
}

std::vector<std::string> program_items(std::string_view command, const std::vector<std::string>& args,
                                       Shell shell) {
  if (shell != Shell::none) return program_list(command, shell);
  std::string name = strip_program_suffix(command);
  std::vector<Word> words;
  for (const auto& arg : args) words.push_back({arg, true});
  if (needs_whole_line(name, words)) return {whole_line_item(command_line(command, args, shell))};
  return {std::move(name)};
}

std::vector<std::string> unapproved_programs(const AllowedFolder& folder,
                                             const std::vector<std::string>& items) {
  switch (folder.ask) {
    case AskMode::every:
      if (items.empty()) return {std::string(kThisCommandItem)};
      return items;
    case AskMode::once: {
      std::vector<std::string> out;
      for (const auto& item : items) {
        const auto& approved = folder.approved_programs;
        if (std::find(approved.begin(), approved.end(), item) == approved.end()) out.push_back(item);
      }
      return out;
    }
    case AskMode::never: return {};
  }
  return items;
}

std::vector<std::string> program_labels(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(is_whole_line_item(item) ? "this command line" : item);
  return out;
}

std::string joined_labels(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& label : program_labels(items)) {
    if (!out.empty()) out += ", ";
    out += label;
  }
  return out;
}

std::optional<std::string> run_note(AskMode ask, std::string_view programs_text,
                                    std::string_view folder_name) {
  if (ask != AskMode::once) return std::nullopt;
  return "If you allow it, Yeb won't ask again for " + std::string(programs_text) + " in " +
         std::string(folder_name) + ".";
}

bool remember_programs(Settings& settings, std::string_view folder_path,
                       const std::vector<std::string>& items) {
  for (auto& folder : settings.folders) {
    if (folder.path != folder_path) continue;
    for (const auto& item : items) {
      auto& approved = folder.approved_programs;
      if (std::find(approved.begin(), approved.end(), item) == approved.end()) approved.push_back(item);
    }
    return true;
  }
  return false;
}

}  // namespace marn
