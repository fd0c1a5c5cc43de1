#include "llm/llm_trace.hpp"

#include "util/logger.hpp"
#include "util/utf8.hpp"

namespace quorvan::llm {
namespace {

std::string content_text(const ordered_json& message) {
  if (!message.is_object() || !message.contains("content")) return {};
  const auto& content = message["content"];
  return content.is_string() ? content.get<std::string>() : dump_compact(content);
}

}  // namespace

void trace_llm_request(const ordered_json& messages, const ordered_json& tools,
                       const std::string& model) {
  auto log = get_logger();
  if (!log->should_log(spdlog::level::debug)) return;
  log->debug("LLM REQUEST model={} messages={}", model, messages.size());
  std::size_t i = 0;
  for (const auto& message : messages) {
    std::string role =
        message.is_object() && message.contains("role") && message["role"].is_string()
            ? message["role"].get<std::string>()
            : "unknown";
    log->debug("  [{}] {}: {}", i++, role, utf8_truncate(content_text(message), 800));
  }
  if (tools.is_array() && !tools.empty()) log->debug("  Tools: {} available", tools.size());
}

void trace_llm_response(const LLMResponse& response) {
  auto log = get_logger();
  if (!log->should_log(spdlog::level::debug)) return;
  log->debug("LLM RESPONSE finish_reason={} tool_calls={} usage={}",
             response.finish_reason.value_or("None"), response.tool_calls.size(),
             dump_compact(response.usage));
  for (const auto& call : response.tool_calls) {
    log->debug("  {} {}", call.name, utf8_truncate(dump_compact(call.arguments), 200));
  }
  if (response.content) log->debug("  Content: {}", utf8_truncate(*response.content, 1000));
}

}  // namespace quorvan::llm
