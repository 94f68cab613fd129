#include "core/commands/command_line.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/base/utf8.hpp"

namespace marn {
namespace {

// Program names that are never listed: their commands run without being named to the person.
constexpr std::array<std::string_view, 29> kSkipWords = {
    "cd",          "chdir",          "set-location",  "pushd",         "popd",
    "pwd",         "get-location",   "echo",          "write-output",  "write-host",
    "out-null",    "out-string",     "select-object", "where-object",  "foreach-object",
    "sort-object", "measure-object", "format-table",  "format-list",   "exit",
    "true",        "false",          "if",            "then",          "else",
    "fi",          "do",             "done",          "rem"};

// A program among these runs a script the analysis can't see.
constexpr std::array<std::string_view, 7> kShellNames = {"sh",  "bash", "zsh",       "pwsh",
                                                         "cmd", "wsl",  "powershell"};

// Texts that run hidden code wherever they stand: command substitution, invoked or encoded
// scripts, process substitution (the last three).
constexpr std::array<std::string_view, 10> kWholeLineTexts = {
    "$(",           "iex ",       "invoke-expression", "-encodedcommand", " -enc ",
    "invoke-command", "start-job", "<(",               ">(",              "=("};

// Words of the shell's grammar that stand before the program of a command rather than being one.
constexpr std::array<std::string_view, 12> kLeadingControlWords = {
    "if", "then", "else", "elif", "fi", "do", "done", "while", "until", "esac", "time", "!"};

template <std::size_t N>
bool among(std::string_view word, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), word) != words.end();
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

// Cuts the line at "&&", "||", "|", ";", "&" and line feeds, quotes playing no part. An "&" or
// "|" that belongs to a redirection ("2>&1", "&>f", ">|f") is not a separator: cutting there
// would turn a descriptor number or a file name into a program.
std::vector<std::string> segments_of(std::string_view command) {
  std::vector<std::string> out(1);
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    const char prev = i > 0 ? command[i - 1] : '\0';
    const char next = i + 1 < command.size() ? command[i + 1] : '\0';
    bool cut = false;
    if ((c == '&' && next == '&') || (c == '|' && next == '|')) {
      cut = true;
      ++i;
    } else if (c == '|') {
      cut = prev != '>';
    } else if (c == '&') {
      cut = prev != '>' && prev != '<' && next != '>';
    } else {
      cut = c == ';' || c == '\n';
    }
    if (cut) {
      out.emplace_back();
    } else {
      out.back().push_back(c);
    }
  }
  return out;
}

enum class TokenKind { word, paren, redirect };

struct Token {
  TokenKind kind = TokenKind::word;
  std::string text;
  bool quoted = false;
};

// Cuts one segment into words. Outside quotes, white space ends a word, a quote opens and marks
// the word quoted, parentheses stand as words of their own (and, for PowerShell, braces: its
// script blocks), and "<" or ">" start a redirection whose descriptor number (digits right
// before it) is dropped. Inside a quote only the same quote character closes it; a quote still
// open at the end simply ends there.
std::vector<Token> tokens_of(std::string_view segment, Shell shell) {
  std::vector<Token> out;
  Token word;
  char quote = 0;
  auto flush = [&] {
    if (!word.text.empty() || word.quoted) out.push_back(std::move(word));
    word = Token{};
  };
  for (std::size_t at = 0; at < segment.size();) {
    const Char ch = char_at(segment, at);
    const char c = ch.bytes.size() == 1 ? ch.bytes[0] : '\0';
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        word.text.append(ch.bytes);
      }
      continue;
    }
    if (ch.code && is_white_space(*ch.code)) {
      flush();
    } else if (c == '"' || c == '\'') {
      quote = c;
      word.quoted = true;
    } else if (c == '(' || c == ')' || (shell != Shell::sh && (c == '{' || c == '}'))) {
      flush();
      out.push_back({TokenKind::paren, std::string(1, c), false});
    } else if (c == '<' || c == '>' || (c == '&' && at < segment.size() && segment[at] == '>')) {
      // "2>x" names descriptor 2, and "{fd}>x" a descriptor the shell picks.
      const bool descriptor =
          !word.quoted && !word.text.empty() &&
          (std::all_of(word.text.begin(), word.text.end(), [](char d) { return d >= '0' && d <= '9'; }) ||
           (word.text.size() > 2 && word.text.front() == '{' && word.text.back() == '}'));
      if (descriptor) word = Token{};
      flush();
      Token op{TokenKind::redirect, std::string(1, c), false};
      while (at < segment.size() && std::string_view("<>&|").find(segment[at]) != std::string_view::npos) {
        op.text.push_back(segment[at++]);
      }
      out.push_back(std::move(op));
    } else {
      word.text.append(ch.bytes);
    }
  }
  flush();
  return out;
}

bool is_assignment(std::string_view word) {
  const auto eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  return std::all_of(word.begin(), word.begin() + static_cast<std::ptrdiff_t>(eq), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// A program word whose real name the shell only makes when it runs: an escape (a backslash, or
// PowerShell's backquote), a parameter expansion or a glob in the name itself. Approving what
// such a word looks like would approve whatever it turns into.
bool name_is_built(std::string_view word, Shell shell) {
  if (word.find('\\') != std::string_view::npos) return true;
  if (shell != Shell::sh && word.find('`') != std::string_view::npos) return true;
  const auto slash = word.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? word : word.substr(slash + 1);
  if (name.find('$') != std::string_view::npos) return true;
  if (shell == Shell::sh) {
    if (name.find_first_of("*?") != std::string_view::npos) return true;
    const auto open = name.find('[');
    if (open != std::string_view::npos && name.find(']', open + 1) != std::string_view::npos) return true;
  }
  return false;
}

// What one command of a segment starts.
struct CommandFound {
  std::optional<std::string> word;  // the raw program word
  bool redirects = false;
};

// The program word of one command (the tokens between parentheses or braces): leading empty
// words, control words and, for sh, assignments stand before it; redirections and their targets
// stand anywhere and are never the program.
CommandFound command_of(const std::vector<Token>& tokens, Shell shell) {
  CommandFound found;
  std::vector<const Token*> words;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].kind == TokenKind::redirect) {
      found.redirects = true;
      if (i + 1 < tokens.size() && tokens[i + 1].kind == TokenKind::word) ++i;  // its target
      continue;
    }
    words.push_back(&tokens[i]);
  }
  std::size_t i = 0;
  auto bare = [&](std::string_view text) {
    return i < words.size() && !words[i]->quoted && words[i]->text == text;
  };
  while (i < words.size()) {
    const Token& w = *words[i];
    if (w.text.empty()) {
      ++i;
    } else if (shell == Shell::sh && !w.quoted && (w.text == "for" || w.text == "select")) {
      // The loop's name comes next, then its list after "in"; its program only after "do".
      i += 2;
      if (!bare("do")) return found;
      ++i;
    } else if (shell == Shell::sh && !w.quoted && w.text == "case") {
      // The word matched and "in"; each pattern ends at ")", where a new command starts.
      return found;
    } else if (!w.quoted && among(w.text, kLeadingControlWords)) {
      const bool time = w.text == "time";
      ++i;
      while (time && (bare("-p") || bare("--"))) ++i;
    } else if (shell == Shell::sh && is_assignment(w.text)) {
      ++i;
    } else {
      break;
    }
  }
  if (i < words.size()) found.word = words[i]->text;
  return found;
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
  const std::string lower = lower_case(command);
  if (shell == Shell::sh && lower.find('`') != std::string::npos) return whole;
  for (std::string_view text : kWholeLineTexts) {
    if (lower.find(text) != std::string::npos) return whole;
  }

  std::vector<std::string> names;
  for (const std::string& segment : segments_of(command)) {
    const std::vector<Token> tokens = tokens_of(segment, shell);
    // Parentheses (and PowerShell's braces) and sh's brace words start a new command.
    std::vector<std::vector<Token>> commands(1);
    for (const Token& t : tokens) {
      const bool brace = shell == Shell::sh && t.kind == TokenKind::word && !t.quoted &&
                         (t.text == "{" || t.text == "}");
      if (t.kind == TokenKind::paren || brace) {
        commands.emplace_back();
      } else {
        commands.back().push_back(t);
      }
    }
    for (const auto& tokens_of_command : commands) {
      const CommandFound found = command_of(tokens_of_command, shell);
      std::string name;
      if (found.word) {
        if (name_is_built(*found.word, shell)) return whole;
        name = strip_program_suffix(*found.word);
        // A name dressed as a whole-line item would, once approved, let that other line run.
        if (among(name, kShellNames) || is_whole_line_item(name)) return whole;
        // A harmless word is harmless only as the shell's own: "./echo" runs whatever file the
        // folder holds under that name.
        if (among(name, kSkipWords) && found.word->find('/') == std::string::npos) name.clear();
      }
      // A harmless word (or none) that writes through a redirection still writes a file the
      // person was never asked about.
      if (name.empty()) {
        if (found.redirects) return whole;
        continue;
      }
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
  }
  return names;
}

std::vector<std::string> program_items(std::string_view command, Shell shell) {
  if (shell == Shell::none) return {strip_program_suffix(command)};
  return program_list(command, shell);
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
