// Splitting a shell command into words by the POSIX quoting rules while
// keeping where each word stood, so that one word can be replaced without
// touching the rest of the command; and quoting a word for the shell.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvan::skill {

struct ShellWord {
  std::string text;   // the word with quotes and escapes removed
  std::size_t begin;  // its span in the command, quotes included
  std::size_t end;
};

// Words separated by blanks, tabs and line breaks; single quotes keep
// everything, double quotes keep everything but \" and \\, a backslash
// outside quotes keeps the next character. Operators such as | or > are not
// separated from adjacent text. nullopt for an unclosed quote or a trailing
// backslash.
std::optional<std::vector<ShellWord>> split_shell_words(std::string_view command);

// `word` unchanged when it is non-empty and made only of letters, digits and
// @%+=:,./_- ; otherwise enclosed in single quotes (a single quote written as
// '"'"').
std::string shell_quote(std::string_view word);

// The command split at every "&&", ";" and "||", separators kept as their
// own pieces, in order.
std::vector<std::string> split_command_segments(std::string_view command);

}  // namespace quorvan::skill
