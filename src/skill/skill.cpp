/*
 * Converts execution modes and error categories to and from their text names, and derives values
 * from a loaded Skill: its answer-rules section, whether it runs as a playbook, and its embedding
 * text. Error-type names come from one table that is read in both directions, so each enumerator
 * needs a row there.
 */
#include "skill/skill.hpp"

#include <array>
#include <system_error>
#include <utility>

namespace quorvan::skill {
namespace fs = std::filesystem;

namespace {

// to_string and parse_error_type both scan this table. An enumerator without a row would print as
// internal_error, and its name would not parse.
constexpr std::array<std::pair<ErrorType, std::string_view>, 11> kErrorTypeNames{{
    {ErrorType::INPUT_REQUIRED, "input_required"},
    {ErrorType::INPUT_INVALID, "input_invalid"},
    {ErrorType::RESOURCE_MISSING, "resource_missing"},
    {ErrorType::PERMISSION_DENIED, "permission_denied"},
    {ErrorType::TIMEOUT, "timeout"},
    {ErrorType::DEPENDENCY_ERROR, "dependency_error"},
    {ErrorType::EXECUTION_ERROR, "execution_error"},
    {ErrorType::POLICY_BLOCKED, "policy_blocked"},
    {ErrorType::ENVIRONMENT_ERROR, "environment_error"},
    {ErrorType::UNAVAILABLE, "unavailable"},
    {ErrorType::INTERNAL_ERROR, "internal_error"},
}};

// Any regular file below `dir` besides its top-level SKILL.md, ignoring files
// whose own name starts with "." (files inside hidden folders do count).
bool has_extra_files(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return false;
  // Unreadable subfolders are skipped; any other iteration error counts as no extra files.
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) return false;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    const fs::path& path = it->path();
    if (!it->is_regular_file(ec)) continue;
    // Depth 0 means directly inside dir, so a SKILL.md inside a subfolder still counts as an extra
    // file.
    if (it.depth() == 0 && path.filename() == "SKILL.md") continue;
    if (path.filename().string().starts_with('.')) continue;
    return true;
  }
  return false;
}

}  // namespace

std::string_view to_string(ExecutionMode mode) {
  return mode == ExecutionMode::PLAYBOOK ? "playbook" : "knowledge";
}

std::optional<ExecutionMode> parse_execution_mode(std::string_view text) {
  if (text == "knowledge") return ExecutionMode::KNOWLEDGE;
  if (text == "playbook") return ExecutionMode::PLAYBOOK;
  return std::nullopt;
}

std::string_view to_string(ErrorType type) {
  for (const auto& [member, name] : kErrorTypeNames) {
    if (member == type) return name;
  }
  // Reached only for an enumerator that has no table row.
  return "internal_error";
}

std::optional<ErrorType> parse_error_type(std::string_view text) {
  for (const auto& [member, name] : kErrorTypeNames) {
    if (name == text) return member;
  }
  return std::nullopt;
}

std::optional<std::string> Skill::answer_rules() const {
  std::optional<std::string> section;
  bool in_fence = false;
  std::size_t at = 0;
  // With <=, the text after the last newline is visited too. For "a\n" the loop sees "a", then an
  // empty line at offset 2, and then at becomes 3 and the loop ends.
  while (at <= content.size()) {
    std::size_t end = content.find('\n', at);
    if (end == std::string::npos) end = content.size();
    std::string_view line(content.data() + at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const bool fence = line.starts_with("```") || line.starts_with("~~~");
    const bool heading = !in_fence && line.starts_with("## ");
    // A second level-two heading outside a code block ends the section; headings inside fences
    // stay part of it.
    if (heading && section) break;
    if (section) {
      section->append(line).push_back('\n');
    } else if (heading) {
      std::string_view title = line.substr(3);
      while (!title.empty() && (title.back() == ' ' || title.back() == '\t'))
        title.remove_suffix(1);
      if (title == "Answer rules") section.emplace();
    }
    // The fence flag flips only after the line is handled, so both the opening and closing fence
    // lines are copied into the section.
    if (fence) in_fence = !in_fence;
    at = end + 1;
  }
  if (!section) return std::nullopt;
  // Trims spaces, tabs and newlines; a section holding only those counts as absent.
  const std::size_t first = section->find_first_not_of(" \t\n");
  if (first == std::string::npos) return std::nullopt;
  const std::size_t last = section->find_last_not_of(" \t\n");
  return section->substr(first, last - first + 1);
}

bool Skill::is_playbook() const {
  if (execution_mode) return *execution_mode == ExecutionMode::PLAYBOOK;
  if (!source_dir) return false;
  return has_extra_files(fs::path(*source_dir));
}

std::string Skill::to_embedding_text() const {
  std::string name_part = name;
  for (char& c : name_part) {
    if (c == '_') c = ' ';
  }
  std::string text = name_part + " | " + description;
  if (!content.empty()) text += " | " + content;
  if (!dependencies.empty()) {
    text += " | dependencies:";
    for (const auto& dep : dependencies) text += " " + dep;
  }
  return text;
}

}  // namespace quorvan::skill
