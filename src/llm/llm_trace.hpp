// The debug trace of model requests and responses. Messages, tool names and
// replies only: never headers or keys. Both return at once, building and
// counting nothing, unless debug lines are written.
#pragma once

#include <string>

#include "llm/llm_types.hpp"

namespace quorvan::llm {

void trace_llm_request(const ordered_json& messages, const ordered_json& tools,
                       const std::string& model);
void trace_llm_response(const LLMResponse& response);

}  // namespace quorvan::llm
