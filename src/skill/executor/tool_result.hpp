// Reading the answers of the model and of the built-in tools: the error
// category of a tool's text, the HTTP failures worth one more try, and the
// Python code fenced in a text answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "skill/skill.hpp"
#include "util/json_util.hpp"

namespace quorvan::skill {

struct ToolFailure {
  ErrorType type;
  ordered_json detail;  // {"tool": name, "message": the stripped text}
};

// The category of a failed tool result, read from error texts only: a result
// beginning "ERR:" (time-outs, permissions, other failures) or "EXIT CODE:"
// (missing files or commands, permissions, name resolution, other failures),
// and a shell command's output holding a Python traceback (missing or invalid
// input, other failures). What a tool returned successfully (a file read, a
// page fetched, a listing, a search, a command's normal output) is never
// classified, whatever words it holds: nullopt.
std::optional<ToolFailure> classify_tool_result(const std::string& tool, std::string_view text);

// A result mentioning both "http error" and "client error" (any case).
bool is_nonfatal_http_error(std::string_view text);

// The lines inside ``` fences (all blocks, in order, fences dropped) joined
// by line feeds; nullopt when there is no fence or no line inside one.
std::optional<std::string> extract_fenced_code(std::string_view text);

// The text after a leading "[NOT_RELEVANT]" marker, stripped; nullopt when
// the answer does not begin with the marker at its very first character.
std::optional<std::string> not_relevant_reason(std::string_view text);

}  // namespace quorvan::skill
