// The records a model call returns: parsed tool calls, a complete response,
// and the items of a streamed response; plus the per-call options.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/json_util.hpp"

namespace quorvan::llm {

// One parsed tool call. `arguments` is always a JSON object.
struct ToolCall {
  std::string id;
  std::string name;
  ordered_json arguments = ordered_json::object();

  // {"id", "name", "arguments"}.
  ordered_json to_dict() const;
};

struct LLMResponse {
  std::optional<std::string> content;
  std::vector<ToolCall> tool_calls;
  // prompt_tokens / completion_tokens / total_tokens as reported; {} when absent.
  ordered_json usage = ordered_json::object();
  // The profile's model as configured (not the routed form).
  std::string model;
  std::optional<std::string> finish_reason;
  // The provider's response body, for logging.
  ordered_json raw_response;

  std::string text() const { return content.value_or(""); }
  bool has_tool_calls() const { return !tool_calls.empty(); }
};

// One item of a streamed call. A chunk with a finish reason is the last
// meaningful chunk of its stream (one per tool call when there are several).
struct LLMStreamChunk {
  std::optional<std::string> delta_content;
  std::optional<ToolCall> delta_tool_call;
  std::optional<std::string> finish_reason;
  std::optional<ordered_json> usage;
};

using StreamCallback = std::function<void(const LLMStreamChunk&)>;

struct ChatOptions {
  // Tool schemas in the OpenAI "tools" form; none when empty.
  ordered_json tools = ordered_json::array();
  // Put in front of the messages as a system message when set.
  std::optional<std::string> system;
  // Extra request arguments; they override the computed ones. "max_tokens",
  // "temperature" and any other key go into the request body (a null value
  // removes the key); "timeout" (seconds), "api_key", "base_url" and
  // "extra_headers" replace the profile's settings for this call.
  ordered_json extra = ordered_json::object();
};

}  // namespace quorvan::llm
