// Tool-call arguments as models write them: JSON text that is sometimes
// slightly broken (prose before the object, a missing closing brace, single
// quotes, a trailing comma).
#pragma once

#include <string>
#include <vector>

#include "llm/llm_types.hpp"

namespace quorvan::llm {

// Parses argument text into a JSON object, repairing in two steps when it
// does not parse as is: (1) trim, cut everything before the first "{", drop
// carriage returns and trailing white space, append a "}" when the text does
// not end with one; (2) additionally turn single quotes into double quotes
// and drop commas that stand only before a "}". Throws std::runtime_error
// when the last step fails or the value is not an object.
ordered_json repair_tool_arguments(const std::string& text);

// Parses the `tool_calls` of a non-streamed reply's message. A call without
// a `function` part is skipped; arguments that are an object are kept,
// non-blank text is parsed with repair, anything else gives {}. A call that
// fails to parse is logged ("Failed to parse tool_call: <error>") and dropped
// alone.
std::vector<ToolCall> parse_tool_calls(const ordered_json& raw_tool_calls);

// Strict parse of streamed argument text: "" gives {}; anything that is not
// a JSON object throws std::runtime_error.
ordered_json parse_streamed_arguments(const std::string& text);

}  // namespace quorvan::llm
