// The texts of the slash commands' replies, built from the catalogue and
// the values they report. No widgets here.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace quorvan::gui {

// A command line split at its first run of white space: the first part in
// lower case and the rest, trimmed ("" when absent).
struct ParsedCommand {
  std::string command;
  std::string argument;
};
ParsedCommand parse_command(const std::string& text);

// "/help": the commands with their descriptions, then the shortcuts.
std::string help_text();

// "/skills": the heading with the count and the first 30 names; the number
// not shown follows when there are more.
std::string skills_text(const std::vector<std::string>& names);

// "/context": the title and five lines. An empty `model` reads "Unknown",
// no session "None".
std::string context_report(long long tokens, std::size_t messages, const std::string& model,
                           std::size_t skills, const std::optional<std::string>& session_id);

// "/compress" after a compaction that had history: the counts and, when
// there is one, the first 500 characters of the summary.
std::string compress_report(std::size_t old_tokens, std::size_t new_tokens,
                            const std::string& preview);

}  // namespace quorvan::gui
