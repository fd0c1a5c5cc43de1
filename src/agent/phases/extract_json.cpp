/*
 * Pulls one JSON object out of a model answer. extract_json trims the text, then picks a single
 * candidate: first fenced_object, then the whole text if it opens with "{", then the widest brace
 * span. It hands that candidate to parse_candidate. parse_candidate rejects nesting beyond
 * MAX_JSON_DEPTH before parsing and turns parser exceptions into JsonExtractError, so callers
 * catch one type.
 */
#include "agent/phases/extract_json.hpp"

#include <optional>
#include <string>

#include "util/json_bounds.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace quorvan::agent {
namespace {

constexpr std::string_view kFence = "```";

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::size_t skip_spaces(std::string_view text, std::size_t pos) {
  while (pos < text.size() && is_space(text[pos])) ++pos;
  return pos;
}

// The object inside the first fenced block that holds one: the earliest
// fence whose content (after an optional "json" and white space) starts
// with "{", cut at the first "}" that white space and a fence follow.
std::optional<std::string_view> fenced_object(std::string_view text) {
  // The search restarts at fence + 1, so a block's closing fence is also tried as an opener; a
  // fence that fails to qualify is simply passed over.
  for (std::size_t fence = text.find(kFence); fence != std::string_view::npos;
       fence = text.find(kFence, fence + 1)) {
    std::size_t pos = fence + kFence.size();
    // Only lowercase "json" is skipped. After "```JSON" the next character is 'J', not '{', so
    // that fence is passed over.
    if (text.substr(pos, 4) == "json") pos += 4;
    pos = skip_spaces(text, pos);
    if (pos >= text.size() || text[pos] != '{') continue;
    // The cut is at the first "}" that white space and a fence follow. For "```json {"a":{"b":1}}
    // ```" the inner "}" is followed by "}", not a fence, so the search moves on and returns the
    // full object.
    for (std::size_t close = text.find('}', pos); close != std::string_view::npos;
         close = text.find('}', close + 1)) {
      const std::size_t after = skip_spaces(text, close + 1);
      if (text.substr(after, kFence.size()) == kFence) {
        return text.substr(pos, close - pos + 1);
      }
    }
  }
  return std::nullopt;
}

ordered_json parse_candidate(std::string_view candidate) {
  if (find_nesting_over(candidate, MAX_JSON_DEPTH)) {
    throw JsonExtractError("JSON nested more than " + std::to_string(MAX_JSON_DEPTH) +
                           " levels deep");
  }
  try {
    return ordered_json::parse(candidate);
  } catch (const ordered_json::exception& e) {
    throw JsonExtractError(e.what());
  }
}

}  // namespace

ordered_json extract_json(std::string_view raw) {
  const std::string text = strip_whitespace(raw);
  if (auto fenced = fenced_object(text)) return parse_candidate(*fenced);
  if (!text.empty() && text.front() == '{') return parse_candidate(text);
  // Last resort: for "Here: {"a":1} done" the span runs from the first "{" to the last "}", giving
  // {"a":1}.
  const std::size_t open = text.find('{');
  const std::size_t close = text.rfind('}');
  if (open != std::string::npos && close != std::string::npos && close > open) {
    return parse_candidate(std::string_view(text).substr(open, close - open + 1));
  }
  throw JsonExtractError("No JSON object found in: " + utf8_truncate(text, 200));
}

}  // namespace quorvan::agent
