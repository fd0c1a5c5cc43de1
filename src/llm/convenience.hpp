// One-shot text calls for callers that want only the text of one answer
// (history compaction, titles), and the detector of tool calls that a model
// wrote into its plain text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "llm/llm_client.hpp"

namespace quorvan::llm {

// The process-wide client of the calls below, created on first use with a
// configuration manager of its own and never reloaded: after a model switch
// it keeps the profile that was active when it was created.
LLMClient& shared_llm_client();

// async_chat of the shared client with `messages` and `system_text`;
// `max_tokens`, when given, replaces the computed reply limit. The answer's
// content, or "" when it has none. LLMException errors propagate.
std::string chat_completions_async(const std::string& system_text, const ordered_json& messages,
                                   std::optional<std::int64_t> max_tokens = std::nullopt,
                                   const CancelToken& cancel = {});

// The same on a given client.
std::string chat_completions_async(LLMClient& client, const std::string& system_text,
                                   const ordered_json& messages,
                                   std::optional<std::int64_t> max_tokens = std::nullopt,
                                   const CancelToken& cancel = {});

// chat_completions_async without a reply limit, blocking the calling thread.
std::string chat_completions(const std::string& system_text, const ordered_json& messages);

// The tool-call markup tokens some models leak into text.
inline constexpr const char* TOOL_CALL_MARKERS[] = {
    "<|tool_calls_section_begin|>", "<|tool_call_begin|>", "<|plugin|>", "<function="};

// True when `text` contains any of TOOL_CALL_MARKERS; plain JSON does not count.
bool looks_like_tool_call_text(const std::string& text);

}  // namespace quorvan::llm
