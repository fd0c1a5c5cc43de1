// Tool-call arguments as models write them: JSON text that is sometimes
// slightly broken (prose before the object, a missing closing brace, single
// quotes, a trailing comma).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "llm/llm_types.hpp"

namespace quorvan::llm {

// Argument text beyond these bounds is refused before it is parsed, with
// "tool arguments are nested more than 64 levels deep" or "tool arguments
// are longer than <n> bytes".
inline constexpr std::size_t MAX_TOOL_ARGUMENT_DEPTH = 64;
inline constexpr std::size_t MAX_TOOL_ARGUMENT_BYTES = 1024 * 1024;

// Parses argument text into a JSON object, repairing in two steps when it
// does not parse as is (after the bounds above): (1) trim, cut everything before the first "{",
// drop carriage returns and trailing white space, append a "}" when the text does not end with one;
// (2) additionally turn single quotes into double quotes and drop commas that stand only before a
// "}". Throws std::runtime_error when the last step fails or the value is not an object.
ordered_json repair_tool_arguments(const std::string& text);

// Parses the `tool_calls` of a non-streamed reply's message. A call without
// a `function` part is skipped; arguments that are an object are kept,
// non-blank text is parsed with repair, anything else gives {}. A call that
// fails to parse (arguments beyond the bounds included) is logged ("Failed to parse tool_call:
// <error>") and dropped alone.
std::vector<ToolCall> parse_tool_calls(const ordered_json& raw_tool_calls);

// Strict parse of streamed argument text: "" gives {}; anything that is not
// a JSON object, or lies beyond the bounds above, throws std::runtime_error.
ordered_json parse_streamed_arguments(const std::string& text);

}  // namespace quorvan::llm
