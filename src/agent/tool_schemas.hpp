// The two tools the agent model sees, in the chat-completion
// function-calling form.
#pragma once

#include <string_view>

#include "util/json_util.hpp"

namespace quorvan::agent {

inline constexpr std::string_view TOOL_SEARCH_SKILL = "search_skill";
inline constexpr std::string_view TOOL_EXECUTE_SKILL = "execute_skill";

// [search_skill, execute_skill], each {"type": "function", "function":
// {"name", "description", "parameters"}}.
extern const ordered_json AGENT_TOOL_SCHEMAS;

}  // namespace quorvan::agent
