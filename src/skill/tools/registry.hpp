// The eight built-in tools by name, their function-calling schemas (sent to
// the model verbatim) and the one-line summary used in the execution prompt.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "skill/tools/tool_base.hpp"
#include "util/json_util.hpp"

namespace quorvan::skill {

// A tool called with its named arguments (a JSON object).
using BuiltinTool =
    std::function<std::string(const ordered_json& args, const ToolContext& context)>;

// bash, edit_file_by_lines, fetch_webpage, file_create, grep, list_dir,
// read_file, search_web.
extern const std::map<std::string, BuiltinTool> BUILTIN_TOOL_REGISTRY;

// OpenAI function-calling definitions in the fixed order list_dir, read_file,
// grep, fetch_webpage, search_web, file_create, edit_file_by_lines, bash.
extern const ordered_json BUILTIN_TOOL_SCHEMAS;

// Raised for an argument name the tool does not have.
class ToolArgumentError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Runs one tool. Removes "description" from `args`; sets "base_dir" from
// `base_dir` when the arguments have none. An unknown tool gives
// "ERR: unknown builtin tool '<name>'"; an unknown argument name throws
// ToolArgumentError; everything else comes back as the tool's text.
std::string execute_builtin_tool(const std::string& name, ordered_json& args,
                                 const std::optional<std::string>& base_dir = std::nullopt,
                                 const ToolContext& context = {});

bool is_builtin_tool(const std::string& name);

// The "parameters" object of a tool's schema, or nullopt.
std::optional<ordered_json> get_tool_schema(const std::string& name);

// "- `name` — <description up to its first '.'>" per schema, joined by "\n".
std::string get_tools_summary();

}  // namespace quorvan::skill
