/*
 * Reads shell and Python text to answer two questions: what a command's standard input will be
 * used as, and which shell command text a Python program passes to a shell. stdin_role splits a
 * command line into simple commands and skips leading assignments and wrapper programs. It then
 * hands the real program's arguments to a reader for that program's family (shell, Python, other
 * interpreter, SQL client) and keeps the strongest role found, following shell -c scripts
 * recursively up to a fixed depth. python_shell_text runs its own small lexer over the source,
 * resolves import aliases, and collects the string literals inside calls of process-starting
 * functions, along with any literal that itself runs a shell with -c.
 */
#include "policy/program_text.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "util/shell_words.hpp"
#include "util/utf8_encode.hpp"

namespace quorvan::policy {
namespace {

// ---- standard input of a shell command ----

constexpr std::array<std::string_view, 8> kShells = {"sh",  "bash", "dash", "zsh",
                                                     "ksh", "ash",  "mksh", "busybox"};
constexpr std::array<std::string_view, 9> kOtherInterpreters = {
    "node", "nodejs", "perl", "ruby", "php", "lua", "Rscript", "deno", "bun"};

// Database clients read their statements from stdin unless given some.
constexpr std::array<std::string_view, 6> kSqlClients = {"psql",    "mysql",  "mariadb",
                                                         "sqlite3", "duckdb", "sqlcmd"};

// Wrappers that run the command after them: env, exec, nohup, ...
constexpr std::array<std::string_view, 9> kWrappers = {
    "env", "exec", "nohup", "time", "nice", "command", "stdbuf", "timeout", "builtin"};

// Keeps only the part after the last slash: "/usr/bin/bash" gives "bash", and a word with no slash
// is returned whole.
std::string base_name(const std::string& word) {
  const std::size_t slash = word.rfind('/');
  return slash == std::string::npos ? word : word.substr(slash + 1);
}

// Checks for a shell variable assignment: "FOO=1" and "_x=" pass, while "=x", "1A=x" and "a-b=c"
// do not.
bool is_assignment(const std::string& word) {
  const std::size_t eq = word.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  for (std::size_t i = 0; i < eq; ++i) {
    const unsigned char c = static_cast<unsigned char>(word[i]);
    if (!(std::isalnum(c) || c == '_')) return false;
  }
  return !std::isdigit(static_cast<unsigned char>(word[0]));
}

// Matches "python", "python3" and "python3.11", but not "python-config", because every character
// after "python" must be a digit or a dot.
bool is_python(const std::string& name) {
  if (name == "python" || name == "pypy" || name == "pypy3") return true;
  if (!name.starts_with("python")) return false;
  // python2, python3, python3.11
  return std::all_of(name.begin() + 6, name.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) || c == '.';
  });
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Picks whichever role has the higher numeric value in StdinRole.
StdinRole stronger(StdinRole a, StdinRole b) {
  return static_cast<int>(b) > static_cast<int>(a) ? b : a;
}

// Declared ahead of its definition because shell_role calls it back for a -c script.
StdinRole role_of_command_line(std::string_view command, int depth);

// A shell's arguments: `-c` makes the next operand its script (stdin is
// data unless that script reads it as a program), `-s` or no operand makes
// stdin its script.
StdinRole shell_role(const std::vector<ShellWord>& words, std::size_t i, int depth) {
  // Flags come in clusters such as "-ec", so any cluster that contains the letter c or s sets the
  // matching flag.
  bool dash_c = false;
  bool dash_s = false;
  for (; i < words.size(); ++i) {
    const std::string& w = words[i].text;
    // "--" or a lone "-" ends the options and is itself skipped, so the word after it is the first
    // operand.
    if (w == "--" || w == "-") {
      ++i;
      break;
    }
    if (w.size() > 1 && (w[0] == '-' || w[0] == '+') && w[1] != '-') {
      // These set or unset named options and take the next word as their value, so that value is
      // skipped too.
      if (w == "-o" || w == "+o" || w == "-O" || w == "+O") {
        ++i;
        continue;
      }
      dash_c = dash_c || w.find('c') != std::string::npos;
      dash_s = dash_s || w.find('s') != std::string::npos;
      continue;
    }
    if (w.starts_with("--")) continue;  // --norc, --login, ...
    break;
  }
  if (dash_c) {
    if (i >= words.size()) return StdinRole::kData;
    // The operand is the script itself: `bash -c "python3 -"` is judged as python3 reading its
    // program from stdin, one level deeper.
    return role_of_command_line(words[i].text, depth + 1);
  }
  if (dash_s || i >= words.size()) return StdinRole::kShell;
  return StdinRole::kData;  // a script file
}

// Python's arguments: -c and -m take the program from elsewhere; "-" or no
// operand reads it from stdin.
StdinRole python_role(const std::vector<ShellWord>& words, std::size_t i) {
  for (; i < words.size(); ++i) {
    const std::string& w = words[i].text;
    // A lone "-" makes Python read its program from stdin.
    if (w == "-") return StdinRole::kPython;
    // After "--" the next word is a script file; with nothing after it, stdin is still the
    // program.
    if (w == "--") return i + 1 < words.size() ? StdinRole::kData : StdinRole::kPython;
    if (w.starts_with("--")) continue;  // --version and the like
    if (w.size() > 1 && w[0] == '-') {
      const std::string flags = w.substr(1);
      // The first letter that takes a value ends the cluster.
      const std::size_t value_at = flags.find_first_of("cmWX");
      if (value_at == std::string::npos) continue;
      const char letter = flags[value_at];
      if (letter == 'c' || letter == 'm') return StdinRole::kData;
      if (value_at + 1 == flags.size()) ++i;  // -W arg, -X opt
      continue;
    }
    return StdinRole::kData;  // a script file
  }
  return StdinRole::kPython;
}

// node, perl, ruby, ...: -e/-E/-r/-p (and --eval/--print) give the program in
// the arguments; "-" or no operand reads it from stdin.
StdinRole other_role(const std::vector<ShellWord>& words, std::size_t i) {
  for (; i < words.size(); ++i) {
    const std::string& w = words[i].text;
    if (w == "-") return StdinRole::kOther;
    if (w == "--eval" || w == "--print" || w == "-e" || w == "-E" || w == "-p" || w == "-r") {
      return StdinRole::kData;
    }
    // Any other option is skipped by itself; a value written as a separate word would then be
    // taken for a script operand.
    if (w.starts_with("-")) continue;
    // The subcommands are skipped so that "deno run -" goes on to the "-" and is judged as a
    // program on stdin.
    if (w == "run" || w == "eval") continue;  // deno run -, bun run -
    return StdinRole::kData;
  }
  return StdinRole::kOther;
}

// A database client: statements given by -c/-e/-f (or, for the file-based
// ones, a second operand) make stdin data; otherwise stdin holds them.
StdinRole sql_role(const std::string& program, const std::vector<ShellWord>& words, std::size_t i) {
  int operands = 0;
  for (; i < words.size(); ++i) {
    const std::string& w = words[i].text;
    if (w == "-c" || w == "-e" || w == "-f" || w.starts_with("--command") ||
        w.starts_with("--execute") || w.starts_with("--file") || w == "-Q" || w == "-i") {
      return StdinRole::kData;
    }
    // Every word not starting with a dash counts as an operand, including option values.
    if (!w.starts_with("-")) ++operands;
  }
  // For these clients a second operand is the SQL itself: "sqlite3 db.sqlite 'select 1'" has two
  // operands and gives data, while "sqlite3 db.sqlite" gives kOther.
  if ((program == "sqlite3" || program == "duckdb") && operands >= 2) return StdinRole::kData;
  return StdinRole::kOther;
}

StdinRole role_of_simple_command(std::string_view simple, int depth) {
  auto words = split_shell_words(simple);
  // Text that cannot be split into words is treated as if stdin fed a shell.
  if (!words) return StdinRole::kShell;
  std::size_t i = 0;
  // Leading assignments and wrappers (with their options and, for timeout
  // and nice, their value) come before the program.
  while (i < words->size()) {
    const std::string& w = (*words)[i].text;
    if (is_assignment(w)) {
      ++i;
      continue;
    }
    const std::string name = base_name(w);
    if (!listed(kWrappers, name)) break;
    ++i;
    // Trace for "env -u VAR FOO=1 nice -n 5 python3 -": env is a wrapper; -u consumes VAR; FOO=1
    // is consumed as an assignment; nice is the next wrapper and -n consumes 5; python3 becomes
    // the program and "-" gives kPython.
    while (i < words->size() &&
           ((*words)[i].text.starts_with("-") || is_assignment((*words)[i].text))) {
      const std::string& option = (*words)[i].text;
      ++i;
      if ((option == "-n" || option == "-u" || option == "-s" || option == "-k") &&
          i < words->size()) {
        ++i;
      }
    }
    if (name == "timeout" && i < words->size()) ++i;  // the duration
  }
  // Only assignments and wrappers, with no program after them, leave stdin as data.
  if (i >= words->size()) return StdinRole::kData;
  std::string program = base_name((*words)[i].text);
  ++i;
  // "busybox sh" is judged as sh. A bare "busybox" keeps its own name, which is in kShells, and so
  // reads its script from stdin.
  if (program == "busybox" && i < words->size()) program = base_name((*words)[i++].text);
  if (listed(kShells, program)) return shell_role(*words, i, depth);
  if (is_python(program)) return python_role(*words, i);
  if (listed(kOtherInterpreters, program)) return other_role(*words, i);
  if (listed(kSqlClients, program)) return sql_role(program, *words, i);
  return StdinRole::kData;
}

StdinRole role_of_command_line(std::string_view command, int depth) {
  // Past this nesting of -c scripts, the text is no longer read and is treated as a shell reading
  // stdin.
  if (depth > 4) return StdinRole::kShell;
  StdinRole role = StdinRole::kData;
  // Each simple command is judged on its own, and the strongest role among them decides, so one
  // program anywhere in the line that reads stdin as a program is enough.
  for (const std::string& simple : split_simple_commands(command)) {
    role = stronger(role, role_of_simple_command(simple, depth));
  }
  return role;
}

// ---- Python source ----

enum class TokenKind { kName, kString, kOp };

struct Token {
  TokenKind kind;
  std::string text;  // the name, the decoded literal or the operator
};

// Returns nullopt on any non-hex digit. Callers pass exactly 2, 4 or 8 digits, so the result fits
// in 32 bits.
std::optional<std::uint32_t> hex_value(std::string_view digits) {
  std::uint32_t value = 0;
  for (char c : digits) {
    value <<= 4;
    if (c >= '0' && c <= '9') {
      value |= static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      value |= static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      value |= static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return value;
}

// The body of a non-raw literal with its escapes decoded; unknown escapes
// stay as written, as Python keeps them.
std::string decode_escapes(std::string_view body, bool bytes) {
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    // A backslash that ends the body is kept as written.
    if (body[i] != '\\' || i + 1 >= body.size()) {
      out += body[i];
      continue;
    }
    const char e = body[++i];
    switch (e) {
      case '\n':
        // A backslash before a newline continues the line and adds nothing.
        break;
      case '\\':
        out += '\\';
        break;
      case '\'':
        out += '\'';
        break;
      case '"':
        out += '"';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'v':
        out += '\v';
        break;
      case 'x': {
        // Exactly two hex digits are needed. A bytes literal gets the raw byte; a str literal gets
        // the code point encoded as UTF-8. With too few digits, or digits that are not hex, "\x"
        // stays as written.
        auto v = i + 2 < body.size() ? hex_value(body.substr(i + 1, 2)) : std::nullopt;
        if (v) {
          if (bytes) {
            out += static_cast<char>(*v);
          } else {
            append_utf8(out, *v);
          }
          i += 2;
        } else {
          out += "\\x";
        }
        break;
      }
      case 'u':
      case 'U': {
        const std::size_t width = e == 'u' ? 4 : 8;
        auto v =
            !bytes && i + width < body.size() ? hex_value(body.substr(i + 1, width)) : std::nullopt;
        if (v) {
          append_utf8(out, *v);
          i += width;
        } else {
          out += '\\';
          out += e;
        }
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          std::uint32_t v = static_cast<std::uint32_t>(e - '0');
          // Up to three octal digits are read: "\101" gives 65. In bytes the value is cut to 8
          // bits, so "\777" (511) gives 0xFF.
          for (int k = 0; k < 2 && i + 1 < body.size() && body[i + 1] >= '0' && body[i + 1] <= '7';
               ++k) {
            v = v * 8 + static_cast<std::uint32_t>(body[++i] - '0');
          }
          if (bytes) {
            out += static_cast<char>(v & 0xFF);
          } else {
            append_utf8(out, v);
          }
        } else {
          // Escapes the decoder does not know, \N{...} among them, stay as written.
          out += '\\';
          out += e;
        }
    }
  }
  return out;
}

// Bytes at or above 0x80 count as name characters, so a UTF-8 identifier stays a single name
// token.
bool is_name_start(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

bool is_name_char(char c) {
  return is_name_start(c) || std::isdigit(static_cast<unsigned char>(c));
}

// Names, string literals (decoded) and one-character operators; comments,
// numbers and white space dropped. An unclosed literal runs to the end.
std::vector<Token> tokenize_python(std::string_view src) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  const std::size_t n = src.size();
  while (i < n) {
    const char c = src[i];
    if (c == '#') {
      while (i < n && src[i] != '\n') ++i;
      continue;
    }
    // A stray backslash, such as a line continuation outside a literal, is dropped like white
    // space.
    if (std::isspace(static_cast<unsigned char>(c)) || c == '\\') {
      ++i;
      continue;
    }
    if (is_name_start(c) || c == '\'' || c == '"') {
      std::size_t j = i;
      while (j < n && is_name_char(src[j])) ++j;
      const std::string name(src.substr(i, j - i));
      std::string prefix;
      for (char p : name) prefix += static_cast<char>(std::tolower(static_cast<unsigned char>(p)));
      // Only a known literal prefix, in any letter case, turns a name followed by a quote into a
      // string: rb"..." is a literal, while x"..." gives the name x and then a separate string.
      const bool is_prefix = prefix.empty() || prefix == "r" || prefix == "u" || prefix == "b" ||
                             prefix == "f" || prefix == "rb" || prefix == "br" || prefix == "fr" ||
                             prefix == "rf";
      if (j < n && (src[j] == '\'' || src[j] == '"') && is_prefix) {
        const char quote = src[j];
        const bool triple = j + 2 < n && src[j + 1] == quote && src[j + 2] == quote;
        const std::size_t open = j + (triple ? 3 : 1);
        std::size_t k = open;
        std::size_t close = n;
        while (k < n) {
          // Skipping two characters keeps an escaped quote from closing the literal. This may step
          // past the end, which the std::min below allows for.
          if (src[k] == '\\') {
            k += 2;
            continue;
          }
          // An unclosed single-quoted literal ends at the newline.
          if (!triple && src[k] == '\n') {
            close = k;
            break;
          }
          if (src[k] == quote &&
              (!triple || (k + 2 < n && src[k + 1] == quote && src[k + 2] == quote))) {
            close = k;
            break;
          }
          ++k;
        }
        close = std::min(close, n);
        const std::string_view body = src.substr(open, close - open);
        // Raw literals keep their body as written; an f-string is treated like a plain string,
        // braces included.
        const bool raw = prefix.find('r') != std::string::npos;
        const bool bytes = prefix.find('b') != std::string::npos;
        tokens.push_back(
            {TokenKind::kString, raw ? std::string(body) : decode_escapes(body, bytes)});
        i = close >= n ? n : close + (triple ? 3 : 1);
        continue;
      }
      tokens.push_back({TokenKind::kName, name});
      i = j;
      continue;
    }
    if (std::isdigit(static_cast<unsigned char>(c))) {
      while (i < n && (is_name_char(src[i]) || src[i] == '.')) ++i;
      continue;
    }
    // Operators are single characters, so "==" becomes two '=' tokens.
    tokens.push_back({TokenKind::kOp, std::string(1, c)});
    ++i;
  }
  return tokens;
}

bool is_op(const std::vector<Token>& t, std::size_t i, char op) {
  return i < t.size() && t[i].kind == TokenKind::kOp && t[i].text.size() == 1 && t[i].text[0] == op;
}

bool is_name(const std::vector<Token>& t, std::size_t i, std::string_view name = {}) {
  return i < t.size() && t[i].kind == TokenKind::kName && (name.empty() || t[i].text == name);
}

// A dotted name starting at i; i is moved past it.
std::string dotted_name(const std::vector<Token>& t, std::size_t& i) {
  std::string out = t[i++].text;
  while (is_op(t, i, '.') && is_name(t, i + 1)) {
    out += "." + t[i + 1].text;
    i += 2;
  }
  return out;
}

// Local names bound by imports, mapped to what they stand for.
std::map<std::string, std::string> import_aliases(const std::vector<Token>& t) {
  std::map<std::string, std::string> aliases;
  for (std::size_t i = 0; i < t.size(); ++i) {
    // "import subprocess as sp" maps sp to subprocess. A plain "import os" adds nothing, since os
    // already stands for itself.
    if (is_name(t, i, "import") && is_name(t, i + 1)) {
      std::size_t j = i + 1;
      while (is_name(t, j)) {
        const std::string module = dotted_name(t, j);
        if (is_name(t, j, "as") && is_name(t, j + 1)) {
          aliases[t[j + 1].text] = module;
          j += 2;
        }
        if (!is_op(t, j, ',')) break;
        ++j;
      }
    } else if (is_name(t, i, "from") && is_name(t, i + 1)) {
      std::size_t j = i + 1;
      const std::string module = dotted_name(t, j);
      if (!is_name(t, j, "import")) continue;
      ++j;
      if (is_op(t, j, '(')) ++j;
      while (is_name(t, j)) {
        const std::string name = t[j++].text;
        std::string local = name;
        if (is_name(t, j, "as") && is_name(t, j + 1)) {
          local = t[j + 1].text;
          j += 2;
        }
        aliases[local] = module + "." + name;
        if (!is_op(t, j, ',')) break;
        ++j;
      }
      // Moving past the statement's "import" keeps the plain-import branch from reading "from os
      // import system as run" a second time and remapping run to system alone.
      i = j - 1;  // past this statement's "import"
    }
  }
  return aliases;
}

bool hands_to_a_shell(const std::string& name) {
  // The split is at the last dot, so "os.path.join" has module "os.path" and does not match.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string module = name.substr(0, dot);
  const std::string function = name.substr(dot + 1);
  // Every function of these modules counts, not only run or Popen.
  if (module == "subprocess" || module == "commands") return true;
  if (module == "os") {
    return function == "system" || function == "popen" || function.starts_with("exec") ||
           function.starts_with("spawn") || function.starts_with("posix_spawn");
  }
  if (module == "pty") return function == "spawn";
  if (module == "asyncio") return function.starts_with("create_subprocess");
  if (module == "platform") return function == "popen";
  return false;
}

// A literal that is itself a shell invocation with a command text.
bool is_sh_c_literal(const std::string& text) {
  auto words = split_shell_words(text);
  if (!words || words->size() < 2) return false;
  const std::string program = base_name((*words)[0].text);
  if (!listed(kShells, program)) return false;
  const std::string& flag = (*words)[1].text;
  // The second word must be a flag cluster containing c, as in "bash -c ..." or "sh -lc ...".
  return flag.size() > 1 && flag[0] == '-' && flag.find('c') != std::string::npos;
}

}  // namespace

// Starts at nesting depth 0, the command line the model gave.
StdinRole stdin_role(std::string_view command) {
  return role_of_command_line(command, 0);
}

std::string python_shell_text(std::string_view source) {
  const std::vector<Token> t = tokenize_python(source);
  const std::map<std::string, std::string> aliases = import_aliases(t);
  std::string out;
  auto add_line = [&out](const std::string& line) {
    // Empty pieces are dropped, and each kept piece becomes one line of the result.
    if (line.empty()) return;
    if (!out.empty()) out += '\n';
    out += line;
  };
  std::size_t i = 0;
  while (i < t.size()) {
    if (t[i].kind == TokenKind::kString) {
      if (is_sh_c_literal(t[i].text)) add_line(t[i].text);
      ++i;
      continue;
    }
    // A name that follows a '.' is part of a longer chain, so chains are read only from their
    // head: "x.subprocess.run" is never matched.
    if (!is_name(t, i) || (i > 0 && is_op(t, i - 1, '.'))) {
      ++i;
      continue;
    }
    std::size_t j = i;
    std::string name = dotted_name(t, j);
    const std::size_t dot = name.find('.');
    const std::string head = name.substr(0, dot);
    if (auto alias = aliases.find(head); alias != aliases.end()) {
      // Aliases are replaced at the head: with sp mapped to subprocess, "sp.run" becomes
      // "subprocess.run"; with run mapped to subprocess.run, a bare "run" becomes
      // "subprocess.run".
      name = alias->second + (dot == std::string::npos ? "" : name.substr(dot));
    }
    if (!is_op(t, j, '(') || !hands_to_a_shell(name)) {
      i = j;
      continue;
    }
    // The literals between the call's parentheses.
    int depth = 0;
    std::string line;
    bool glue = true;  // the next literal continues the previous piece
    // The walk starts at the call's '(' and stops when the bracket depth returns to 0. If the call
    // is never closed, the walk runs to the end of the tokens.
    for (std::size_t k = j; k < t.size(); ++k) {
      if (t[k].kind == TokenKind::kOp) {
        const char op = t[k].text[0];
        if (op == '(' || op == '[' || op == '{') ++depth;
        if (op == ')' || op == ']' || op == '}') --depth;
        // Literals joined by '+', or written side by side, are glued with no space, and any other
        // token between them inserts a space. subprocess.run(["ls", "-l"]) gives "ls -l", and
        // os.system("rm " + "-rf x") gives "rm -rf x".
        if (op != '+') glue = false;
        if (depth == 0) {
          j = k + 1;
          break;
        }
        continue;
      }
      if (t[k].kind == TokenKind::kString) {
        if (!line.empty() && !glue) line += ' ';
        line += t[k].text;
        glue = true;
      } else {
        glue = false;
      }
      j = k + 1;
    }
    add_line(line);
    // Moving past the call means a -c literal inside its arguments is added only once, as part of
    // this line.
    i = j;
  }
  return out;
}

}  // namespace quorvan::policy
