#include "skill/tools/program_command.hpp"

#include <unistd.h>

#include <stdexcept>

#include "util/resources.hpp"
#include "util/text.hpp"

namespace quorvan::skill {

namespace {

constexpr std::string_view kSendForm =
    "quorvan feishu send --to OPEN_ID --text 'TEXT' (or the text on standard input)";

std::string refusal(const std::string& why) {
  return "ERR: " + why + ". The command runs on its own, exactly as: " + std::string(kSendForm) +
         "; no other shell syntax.";
}

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// Characters a word may hold outside quotes: nothing a shell would expand,
// redirect or treat as the end of the command.
bool plain_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x80) return true;  // UTF-8 text
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-_./:=@%+,").find(c) != std::string_view::npos;
}

// The words of `command` as a shell would split it, for the plain forms
// only: unquoted words of plain characters, '...' taken as written, "..."
// without $, ` or \. nullopt for anything else (an expansion, a redirection,
// a further command, a line break outside quotes, an unfinished quote).
std::optional<std::vector<std::string>> plain_words(std::string_view command) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  std::size_t i = 0;
  while (i < command.size()) {
    const char c = command[i];
    if (is_blank(c)) {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      ++i;
      continue;
    }
    if (c == '\'' || c == '"') {
      const std::size_t end = command.find(c, i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      const std::string_view quoted = command.substr(i + 1, end - i - 1);
      if (c == '"' && quoted.find_first_of("$`\\") != std::string_view::npos) return std::nullopt;
      word.append(quoted);
      in_word = true;
      i = end + 1;
      continue;
    }
    if (!plain_char(c)) return std::nullopt;
    word.push_back(c);
    in_word = true;
    ++i;
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

// The first two blank-separated pieces of `command`, as written.
std::pair<std::string_view, std::string_view> first_pieces(std::string_view command) {
  auto next = [&command](std::size_t from) {
    while (from < command.size() && is_blank(command[from])) ++from;
    std::size_t end = from;
    while (end < command.size() && !is_blank(command[end]) && command[end] != '\n') ++end;
    return std::pair{from, end};
  };
  const auto [a, a_end] = next(0);
  const auto [b, b_end] = next(a_end);
  return {command.substr(a, a_end - a), command.substr(b, b_end - b)};
}

std::variant<ProgramCommand, std::string> match_feishu_send(
    std::string_view command, const std::optional<std::string>& stdin_text) {
  const auto words = plain_words(command);
  if (!words) return refusal("the command holds shell syntax");
  if (words->size() < 3 || (*words)[1] != "feishu" || (*words)[2] != "send") {
    return refusal("only `quorvan feishu send` may be run from a skill");
  }
  std::optional<std::string> to;
  std::optional<std::string> text;
  for (std::size_t i = 3; i < words->size(); ++i) {
    const std::string& word = (*words)[i];
    std::string name = word;
    std::optional<std::string> value;
    if (const auto eq = word.find('='); word.starts_with("--") && eq != std::string::npos) {
      name = word.substr(0, eq);
      value = word.substr(eq + 1);
    }
    if (name != "--to" && name != "--text") return refusal("unknown argument " + word);
    if (!value) {
      if (i + 1 >= words->size()) return refusal(name + " needs a value");
      value = (*words)[++i];
    }
    std::optional<std::string>& slot = name == "--to" ? to : text;
    if (slot) return refusal(name + " is given twice");
    slot = std::move(value);
  }
  if (!to || strip_whitespace(*to).empty()) return refusal("--to OPEN_ID is missing");
  const bool piped = stdin_text && !strip_whitespace(*stdin_text).empty();
  if (text && piped) return refusal("the text is given both with --text and on standard input");
  if (!text) text = piped ? *stdin_text : std::string();
  if (strip_whitespace(*text).empty()) return refusal("the text to send is empty");
  // The recipient as one argument (it cannot be taken for an option), the
  // text on standard input (whatever it begins with).
  return ProgramCommand{{"feishu", "send", "--to=" + strip_whitespace(*to)}, *text};
}

}  // namespace

std::optional<std::variant<ProgramCommand, std::string>> match_program_command(
    std::string_view command, const std::optional<std::string>& stdin_text) {
  const std::string trimmed = strip_whitespace(command);
  const auto [program, first] = first_pieces(trimmed);
  if (program != "quorvan" || !first.starts_with("feishu")) return std::nullopt;
  return match_feishu_send(trimmed, stdin_text);
}

std::vector<std::string> program_command_argv(const ProgramCommand& command) {
  const std::filesystem::path program = executable_dir() / "quorvan";
  if (executable_dir().empty() || ::access(program.c_str(), X_OK) != 0) {
    throw std::runtime_error("the quorvan program was not found beside this one (" +
                             program.string() + ")");
  }
  std::vector<std::string> argv = {program.string()};
  argv.insert(argv.end(), command.args.begin(), command.args.end());
  return argv;
}

}  // namespace quorvan::skill
