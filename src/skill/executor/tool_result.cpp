/*
 * Reads built-in tool results and model text answers. classify_tool_result strips and lower-cases
 * the result once, then checks the "err:" prefix, the "exit code:" prefix and a bash traceback in
 * that order, testing keywords within each branch. The other helpers pick a fenced code block or
 * the not-relevant marker out of a model answer; split_lines supplies the lines for the fence
 * scan.
 */
#include "skill/executor/tool_result.hpp"

#include <vector>

#include "util/text.hpp"

namespace quorvan::skill {

namespace {

bool has(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    // "\r\n" counts as a single break, as does a lone "\r" or "\n". A break at the very end adds
    // no empty last line.
    start = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
  }
  return lines;
}

}  // namespace

std::optional<ToolFailure> classify_tool_result(const std::string& tool, std::string_view text) {
  const std::string stripped = strip_whitespace(text);
  const std::string lower = to_lower_ascii(stripped);
  std::optional<ErrorType> type;
  // Keywords are matched on the lower-cased copy, while the detail message keeps the stripped text
  // in its original case.
  if (lower.starts_with("err:")) {
    if (has(lower, "timed out") || has(lower, "timeout")) {
      type = ErrorType::TIMEOUT;
    } else if (has(lower, "permission")) {
      type = ErrorType::PERMISSION_DENIED;
    } else {
      type = ErrorType::EXECUTION_ERROR;
    }
  } else if (lower.starts_with("exit code:")) {
    // "not found" is tested first, so a text holding both "not found" and "permission denied" is
    // RESOURCE_MISSING.
    if (has(lower, "not found")) {
      type = ErrorType::RESOURCE_MISSING;
    } else if (has(lower, "permission denied")) {
      type = ErrorType::PERMISSION_DENIED;
    } else if (has(lower, "no such file or directory")) {
      type = ErrorType::RESOURCE_MISSING;
    } else if (has(lower, "no such host") || has(lower, "temporary failure in name resolution")) {
      type = ErrorType::UNAVAILABLE;
    } else {
      type = ErrorType::EXECUTION_ERROR;
    }
  } else if (tool == "bash" && has(lower, "traceback (most recent call last):")) {
    // A command that exited 0 after printing a Python traceback.
    if (has(lower, "missing required") || has(lower, "required parameter")) {
      type = ErrorType::INPUT_REQUIRED;
    } else if (has(lower, "invalid") && has(lower, "input")) {
      type = ErrorType::INPUT_INVALID;
    } else {
      type = ErrorType::EXECUTION_ERROR;
    }
  }
  if (!type) return std::nullopt;
  ordered_json detail = {{"tool", tool}, {"message", stripped}};
  return ToolFailure{*type, std::move(detail)};
}

bool is_nonfatal_http_error(std::string_view text) {
  const std::string lower = to_lower_ascii(text);
  return has(lower, "http error") && has(lower, "client error");
}

std::optional<std::string> extract_fenced_code(std::string_view text) {
  if (!has(text, "```")) return std::nullopt;
  bool inside = false;
  bool any = false;
  std::string code;
  for (std::string_view line : split_lines(text)) {
    // Any line beginning with ``` after stripping toggles the state, so "```python" opens a block
    // and its language word is dropped. An unclosed fence collects lines to the end of the text.
    if (strip_whitespace(line).starts_with("```")) {
      inside = !inside;
      continue;
    }
    if (!inside) continue;
    // Lines are joined with "\n" whatever the original breaks were, and separate blocks run on
    // with no gap between them.
    if (any) code += '\n';
    code.append(line);
    any = true;
  }
  // "```\n```" gives nullopt, but a block holding one empty line gives an empty string.
  if (!any) return std::nullopt;
  return code;
}

std::optional<std::string> not_relevant_reason(std::string_view text) {
  // The marker must be the very first character; leading white space means nullopt.
  if (!text.starts_with(NOT_RELEVANT_MARKER)) return std::nullopt;
  return strip_whitespace(text.substr(NOT_RELEVANT_MARKER.size()));
}

}  // namespace quorvan::skill
