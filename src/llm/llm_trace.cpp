/*
 * Forwards model requests and replies to the debug trace, shaping them into plain JSON records
 * only when tracing is on.
 */
#include "llm/llm_trace.hpp"

#include "util/debug_trace.hpp"

namespace quorvan::llm {

void trace_llm_request(const ordered_json& messages, const ordered_json& tools,
                       const std::string& model) {
  if (!debug_trace_enabled()) return;
  // An empty or non-array tool list is logged as null rather than as [].
  log_llm_request(messages, tools.is_array() && !tools.empty() ? tools : ordered_json(nullptr),
                  model);
}

void trace_llm_response(const LLMResponse& response) {
  if (!debug_trace_enabled()) return;  // the record below copies the whole reply
  ordered_json record = ordered_json::object();
  // Absent content and finish reason are written as null so the record always has the same four
  // keys.
  record["content"] = response.content ? ordered_json(*response.content) : ordered_json(nullptr);
  record["tool_calls"] = ordered_json::array();
  for (const auto& call : response.tool_calls) {
    record["tool_calls"].push_back({{"name", call.name}, {"arguments", call.arguments}});
  }
  record["usage"] = response.usage;
  record["finish_reason"] =
      response.finish_reason ? ordered_json(*response.finish_reason) : ordered_json(nullptr);
  log_llm_response(record);
}

}  // namespace quorvan::llm
