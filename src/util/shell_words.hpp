// Reading a shell command the way the POSIX shell quotes it: words with the
// span each stood at (so that one word can be replaced without touching the
// rest), the command's pieces between separators, and quoting a word for the
// shell. Words and separators are found by one scanner, so a separator inside
// quotes or after a backslash is part of a word, never a separator.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvan {

struct ShellWord {
  std::string text;   // the word with quotes and escapes removed
  std::size_t begin;  // its span in the command, quotes included
  std::size_t end;
};

// The end (one past) of the quoted unit that starts at `at`: a single-quoted
// span, a double-quoted span (\" and \\ escaped inside) or a backslash with
// the character after it; at + 1 for any other character; npos when the
// quote is not closed or the backslash ends the text.
std::size_t shell_unit_end(std::string_view command, std::size_t at);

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

// The command split at every "&&", ";" and "||" outside quotes, separators
// kept as their own pieces, in order. From an unclosed quote on, the rest is
// one piece.
std::vector<std::string> split_command_segments(std::string_view command);

// The simple commands of a command line: the pieces between "&&", "||", ";",
// "&", "|", "|&" and line breaks outside quotes, blank pieces dropped. From an
// unclosed quote on, the rest is one piece.
std::vector<std::string> split_simple_commands(std::string_view command);

}  // namespace quorvan
