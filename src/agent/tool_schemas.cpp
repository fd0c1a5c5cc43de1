/*
 * Builds, once at program start, the array of the two tool definitions the agent model is given.
 * search_skill takes a required text query and an optional integer k that defaults to 5.
 * execute_skill takes a required exact skill name and a required args object whose fields each
 * skill defines for itself. function_tool wraps a name, a description and a parameter schema in
 * the function-calling envelope, and build_schemas fills AGENT_TOOL_SCHEMAS from it.
 */
#include "agent/tool_schemas.hpp"

namespace quorvan::agent {
namespace {

ordered_json function_tool(std::string_view name, std::string_view description,
                           ordered_json parameters) {
  return {{"type", "function"},
          {"function",
           {{"name", name}, {"description", description}, {"parameters", std::move(parameters)}}}};
}

ordered_json build_schemas() {
  // The query is the only required field, so a call that gives no k relies on the schema's
  // declared default of 5.
  ordered_json search = function_tool(
      TOOL_SEARCH_SKILL,
      "Search relevant skills by natural language query, then choose one skill_name for "
      "execute_skill.",
      {{"type", "object"},
       {"properties",
        {{"query",
          {{"type", "string"}, {"description", "Natural language intent to search skills for."}}},
         {"k",
          {{"type", "integer"},
           {"description", "Max number of candidate skills to return (default 5)."},
           {"default", 5}}}}},
       {"required", {"query"}}});
  // Both skill_name and args are required, so a skill that needs no parameters is still called
  // with an empty args object.
  ordered_json execute = function_tool(
      TOOL_EXECUTE_SKILL,
      "Execute one selected skill with skill-specific parameters. Each skill declares its own "
      "parameter schema in its manifest. Parameters are passed via the 'args' object. Common "
      "pattern: use 'request' field in args for natural language descriptions, or skill-specific "
      "fields like 'path', 'operation', etc.",
      {{"type", "object"},
       {"properties",
        {{"skill_name", {{"type", "string"}, {"description", "Exact skill name to execute."}}},
         {"args",
          {{"type", "object"},
           {"description",
            "Skill-specific parameters as declared in the skill's manifest. Use 'request' key for "
            "natural language descriptions (e.g., {'request': 'search for quantum computing'}), "
            "or structured parameters (e.g., {'operation': 'read', 'path': "
            "'/tmp/file.txt'})."}}}}},
       {"required", {"skill_name", "args"}}});
  // The search tool comes first in the array, ahead of the execute tool.
  return ordered_json::array({std::move(search), std::move(execute)});
}

}  // namespace

// Evaluated once during static initialisation, and every reader shares the same array.
const ordered_json AGENT_TOOL_SCHEMAS = build_schemas();

}  // namespace quorvan::agent
