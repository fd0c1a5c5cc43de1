#include "util/shell_words.hpp"

#include <cctype>

namespace quorvan {

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The width of the separator at `i` among `separators` (longest first), or 0.
std::size_t separator_width(std::string_view command, std::size_t i,
                            std::initializer_list<std::string_view> separators) {
  for (std::string_view separator : separators) {
    if (command.compare(i, separator.size(), separator) == 0) return separator.size();
  }
  return 0;
}

// Splits at the separators found outside quotes; keeps them as pieces when
// `keep` is set.
std::vector<std::string> split_outside_quotes(std::string_view command,
                                              std::initializer_list<std::string_view> separators,
                                              bool keep) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < command.size()) {
    const std::size_t width = separator_width(command, i, separators);
    if (width == 0) {
      const std::size_t next = shell_unit_end(command, i);
      if (next == std::string_view::npos) break;  // the rest is one piece
      i = next;
      continue;
    }
    pieces.emplace_back(command.substr(start, i - start));
    if (keep) pieces.emplace_back(command.substr(i, width));
    i += width;
    start = i;
  }
  pieces.emplace_back(command.substr(start));
  return pieces;
}

}  // namespace

std::size_t shell_unit_end(std::string_view command, std::size_t at) {
  const std::size_t n = command.size();
  const char c = command[at];
  if (c == '\\') return at + 1 < n ? at + 2 : std::string_view::npos;
  if (c == '\'') {
    const std::size_t close = command.find('\'', at + 1);
    return close == std::string_view::npos ? close : close + 1;
  }
  if (c == '"') {
    std::size_t j = at + 1;
    while (j < n && command[j] != '"') {
      j += (command[j] == '\\' && j + 1 < n) ? 2 : 1;
    }
    return j < n ? j + 1 : std::string_view::npos;
  }
  return at + 1;
}

std::optional<std::vector<ShellWord>> split_shell_words(std::string_view command) {
  std::vector<ShellWord> words;
  std::size_t i = 0;
  const std::size_t n = command.size();
  while (true) {
    while (i < n && is_blank(command[i])) ++i;
    if (i >= n) break;
    ShellWord word{"", i, i};
    while (i < n && !is_blank(command[i])) {
      const std::size_t next = shell_unit_end(command, i);
      if (next == std::string_view::npos) return std::nullopt;
      const char c = command[i];
      if (c == '\\') {
        word.text += command[i + 1];
      } else if (c == '\'') {
        word.text.append(command.substr(i + 1, next - i - 2));
      } else if (c == '"') {
        for (std::size_t j = i + 1; j + 1 < next; ++j) {
          if (command[j] == '\\' && (command[j + 1] == '"' || command[j + 1] == '\\')) ++j;
          word.text += command[j];
        }
      } else {
        word.text += c;
      }
      i = next;
    }
    word.end = i;
    words.push_back(std::move(word));
  }
  return words;
}

std::string shell_quote(std::string_view word) {
  if (word.empty()) return "''";
  bool safe = true;
  for (unsigned char c : word) {
    if (!(std::isalnum(c) || c == '@' || c == '%' || c == '+' || c == '=' || c == ':' || c == ',' ||
          c == '.' || c == '/' || c == '_' || c == '-')) {
      safe = false;
      break;
    }
  }
  if (safe) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::vector<std::string> split_command_segments(std::string_view command) {
  return split_outside_quotes(command, {"&&", "||", ";"}, true);
}

std::vector<std::string> split_simple_commands(std::string_view command) {
  std::vector<std::string> out;
  for (std::string& piece :
       split_outside_quotes(command, {"&&", "||", "|&", ";", "&", "|", "\n"}, false)) {
    bool blank = true;
    for (char c : piece) blank = blank && is_blank(c);
    if (!blank) out.push_back(std::move(piece));
  }
  return out;
}

}  // namespace quorvan
