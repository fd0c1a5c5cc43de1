// Intent recognition: the first phase of every run. One model call
// classifies the user's message (direct, agentic, interrupt) and rewrites it
// as a complete English task. Never throws for a bad or missing answer: any
// problem yields the agentic mode with the user's message as the task.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/agent_config.hpp"
#include "context/context_manager.hpp"
#include "context/session_context.hpp"
#include "llm/llm_client.hpp"
#include "util/cancel.hpp"
#include "util/json_util.hpp"

namespace quorvan::agent {

using context::SessionContext;

enum class IntentMode { DIRECT, AGENTIC, INTERRUPT };

// "direct", "agentic", "interrupt".
std::string_view to_string(IntentMode mode);
// Exactly one of those texts; nullopt otherwise.
std::optional<IntentMode> parse_intent_mode(std::string_view text);

struct IntentResult {
  IntentMode mode = IntentMode::AGENTIC;
  std::string task;
  bool intent_shifted = false;
};

// The boolean a value reads as: a boolean, the numbers 1 and 0, or one of the
// texts true/false, yes/no, on/off, t/f, y/n, 1/0 in any letter case.
std::optional<bool> read_boolean(const ordered_json& value);

// The intent in a model answer object: "mode" ("agentic" when absent or not
// one of the three), "task" a text, "intent_shifted" (optional) a boolean by
// read_boolean. Throws std::invalid_argument naming the first problem.
IntentResult intent_from_json(const ordered_json& data);

// The session lines of the intent prompt; "- No active session context"
// without a record.
std::string build_session_block(const SessionContext* session, const std::string& user_message);

// Fills INTENT_PROMPT with the message, the context manager's history
// summary of `history` (within history_summary_max_rounds and
// history_summary_max_tokens) and the session block, and reads the model's
// answer. On any failure returns {agentic, user_message, false}, logging
// "Intent recognition failed, defaulting to agentic: <error>" as a warning,
// or only at info level (the log file, not the terminal) when the model
// answered but not in JSON. Null `params` means the defaults. Only
// cancellation propagates.
IntentResult recognize_intent(const std::string& user_message,
                              const std::optional<ordered_json>& history, llm::LLMClient& client,
                              const context::ContextManager& context_manager,
                              const SessionContext* session, const AgentConfig* params = nullptr,
                              const CancelToken& cancel = {});

}  // namespace quorvan::agent
