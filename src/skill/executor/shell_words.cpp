/*
 * Hand-written splitting and quoting of shell command text. split_shell_words walks the command
 * once, building each word's unquoted text while recording the raw span it came from, and rejects
 * unbalanced quoting. shell_quote makes one word safe to put back into a command.
 * split_command_segments cuts a command at list operators by plain text matching, without regard
 * to quotes.
 */
#include "skill/executor/shell_words.hpp"

#include <cctype>

namespace quorvan::skill {

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

std::optional<std::vector<ShellWord>> split_shell_words(std::string_view command) {
  std::vector<ShellWord> words;
  std::size_t i = 0;
  const std::size_t n = command.size();
  while (true) {
    while (i < n && is_blank(command[i])) ++i;
    if (i >= n) break;
    // begin is fixed at the word's first character, and end is set after the inner loop to one
    // past its last. [begin, end) therefore covers the quotes and escapes that text drops.
    ShellWord word{"", i, i};
    while (i < n && !is_blank(command[i])) {
      const char c = command[i];
      if (c == '\\') {
        // A lone trailing backslash fails the whole split rather than being kept.
        if (i + 1 >= n) return std::nullopt;
        word.text += command[i + 1];
        i += 2;
      } else if (c == '\'') {
        const std::size_t close = command.find('\'', i + 1);
        if (close == std::string_view::npos) return std::nullopt;
        word.text.append(command.substr(i + 1, close - i - 1));
        i = close + 1;
      } else if (c == '"') {
        std::size_t j = i + 1;
        while (j < n && command[j] != '"') {
          if (command[j] == '\\' && j + 1 < n &&
              (command[j + 1] == '"' || command[j + 1] == '\\')) {
            word.text += command[j + 1];
            j += 2;
          } else {
            word.text += command[j];
            ++j;
          }
        }
        // Ran off the end without a closing double quote.
        if (j >= n) return std::nullopt;
        i = j + 1;
      } else {
        word.text += c;
        ++i;
      }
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
      // Closes the quote, emits a double-quoted single quote and reopens, so it's becomes
      // 'it'"'"'s'.
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::vector<std::string> split_command_segments(std::string_view command) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < command.size()) {
    std::size_t width = 0;
    // Separators inside quotes are split too, and a lone & or | is not a separator. The end pieces
    // can be empty: "a;" gives "a", ";", "".
    if (command.compare(i, 2, "&&") == 0 || command.compare(i, 2, "||") == 0) {
      width = 2;
    } else if (command[i] == ';') {
      width = 1;
    }
    if (width == 0) {
      ++i;
      continue;
    }
    pieces.emplace_back(command.substr(start, i - start));
    pieces.emplace_back(command.substr(i, width));
    i += width;
    start = i;
  }
  pieces.emplace_back(command.substr(start));
  return pieces;
}

}  // namespace quorvan::skill
