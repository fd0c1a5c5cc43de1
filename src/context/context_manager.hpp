// The context room owns what a model sees of a session: ContextManager, compaction, the scratchpad,
// runtime information and the session context record. It may use every room below the agent (util,
// storage, config, prompts, llm, policy, skill).
//
// ContextManager: everything that decides what the model sees in one
// session. It loads the stored history within the input budget, writes the
// short history summary of the intent prompt, assembles the system prompt
// and the message list of a run, keeps the running token total of that list,
// and appends messages during a run, compressing oversized ones and
// compacting the list (after archiving it to the scratchpad) when it grows
// past the trigger.
//
// "Input budget" is the current profile's context_window - max_tokens, read
// from the configuration each time it is needed. All calls block; model
// calls happen only in append, assemble_messages (history over budget) and
// force_compact_now. State is guarded by a mutex that is never held during a
// model call, so the manager may be used from several threads (the desktop's
// immediate compaction while no run is active, for example).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "context/history.hpp"
#include "context/scratchpad.hpp"
#include "context/system_prompt.hpp"
#include "util/cancel.hpp"
#include "util/json_util.hpp"

namespace quorvan::config {
class ConfigManager;
}
namespace quorvan::llm {
class LLMClient;
}
namespace quorvan::skill {
class SkillGateway;
}
namespace quorvan::context {

class SessionContext;

// Ratios of the input budget.
struct ContextConfig {
  double compaction_trigger_ratio = 0.7;  // running total above which the list is compacted
  double compress_threshold_ratio = 0.5;  // size above which one appended message is compressed
  double summary_ratio = 0.15;            // target size of summaries
};

// Thresholds derived from an input budget (all 0 before the first init_budget).
struct BudgetThresholds {
  std::int64_t context_max = 0;
  std::int64_t compress_threshold = 0;
  std::int64_t compact_trigger = 0;
  std::int64_t summary_tokens = 0;
};

// max(B * compress, 512), max(B * trigger, 1024), max(B * summary, 200),
// each product truncated toward zero.
BudgetThresholds compute_thresholds(std::int64_t input_budget, const ContextConfig& config);

// The most recent `limit` stored messages of a session, oldest first, as
// {"role", "content"} objects (a JSON array). May throw; the error reaches the
// caller of load_history.
using HistoryLoader = std::function<ordered_json(const std::string& session_id, std::size_t limit)>;

// What force_compact_now reports.
struct CompactNowResult {
  std::size_t old_tokens = 0;
  std::size_t new_tokens = 0;
  std::string preview;  // the summary message's content, or ""
};

// Collaborators that default to the process-wide ones.
struct ContextManagerHooks {
  llm::LLMClient* llm = nullptr;            // compaction calls; null: the shared client
  config::ConfigManager* config = nullptr;  // null: g_config
  // The time that names the scratchpad's date folder; null: the system clock.
  std::function<std::chrono::system_clock::time_point()> clock;
};

class ContextManager {
 public:
  // Creates {paths.context_dir}/{local date}/ and the session's scratchpad
  // in it; reads the workspace folder once. Throws when the folder cannot be
  // created.
  ContextManager(std::string session_id, ContextConfig config = {},
                 skill::SkillGateway* gateway = nullptr, HistoryLoader history_loader = {},
                 ContextManagerHooks hooks = {});

  ContextManager(const ContextManager&) = delete;
  ContextManager& operator=(const ContextManager&) = delete;

  const std::string& session_id() const { return session_id_; }
  const ContextConfig& config() const { return config_; }
  const std::filesystem::path& workspace() const { return workspace_; }
  std::filesystem::path scratchpad_path() const { return scratchpad_->path(); }
  Scratchpad& scratchpad() { return *scratchpad_; }

  // The current profile's context_window - max_tokens.
  std::int64_t input_budget() const;

  // The stored history within the input budget (newest kept first), oldest
  // first; empty without a loader. Loader errors propagate.
  ordered_json load_history();

  // See the free function of the same name.
  std::string build_history_summary(const ordered_json& history, int max_rounds = 3,
                                    std::int64_t max_tokens = 800) const;

  // The system prompt: identity, runtime behaviour, protocol, built-in tools,
  // skills (not for "direct"/"interrupt"), scratchpad reference, session
  // state; non-empty sections joined with "\n\n---\n\n".
  // `agent_profile_section` is the profile's to_prompt_section(), "" for none.
  std::string assemble_system_prompt(const std::string& mode = "agentic",
                                     bool intent_shifted = false,
                                     const std::string& matched_skills_context = "",
                                     const std::string& agent_profile_section = "",
                                     const SessionContext* session_context = nullptr);

  // [system prompt, selected history, user message]; resets the running total
  // to the list's count and the budget to the input budget. A history over
  // its budget is compacted (or, with no room at all, cut to its last 4
  // messages); a final stored user message equal to `current_message` is
  // dropped so that the message occurs once.
  ordered_json assemble_messages(
      const std::optional<ordered_json>& history, const std::string& current_message,
      const std::optional<std::vector<std::string>>& media = std::nullopt,
      const std::string& matched_skills_context = "", const std::string& agent_profile_section = "",
      const SessionContext* session_context = nullptr, const std::string& mode = "agentic",
      bool intent_shifted = false, const CancelToken& cancel = {});

  // Sets the context maximum and the derived thresholds.
  void init_budget(std::int64_t input_budget);
  BudgetThresholds thresholds() const;

  // Sets the running total to count_context_tokens(messages) (an image part
  // counts IMAGE_PART_TOKENS, see tool_images.hpp).
  void sync_tokens(const ordered_json& messages);
  // The running total.
  std::int64_t total_tokens() const;

  // `messages` followed by `new_messages` (each compressed when over the
  // compress threshold); the running total grows by the new messages'
  // count. Past the compact trigger, the images shown after earlier tool
  // calls are replaced by notes first (never those of `new_messages`); when
  // that is not enough, the list is archived to the scratchpad and compacted
  // to: the leading system prompt, the summary, then the latest user message
  // before `new_messages` (a tool image message is not one) with the latest
  // assistant tool-call message after it and its tool results, then every
  // one of `new_messages` in order (they are never folded into the summary).
  // When that is still over the trigger, the kept tool results are
  // compressed to share the room left, and past that replaced, largest
  // first, by stubs naming the scratchpad section that holds them, until the
  // total is at or under the trigger. Before the first init_budget nothing
  // is compressed or compacted. A failed compaction keeps every message.
  // Pass `messages` by std::move to avoid a copy.
  ordered_json append(ordered_json messages, const ordered_json& new_messages,
                      const CancelToken& cancel = {});

  // Compacts the stored history (not changing it) and sets the running
  // total to the result's count; (0, 0, "") for 2 stored messages or fewer.
  CompactNowResult force_compact_now(const CancelToken& cancel = {});

  // Discards the cached skill list text.
  void invalidate_skills_cache();

  // {"role": "tool", "tool_call_id", "content": result}; nothing is written.
  ordered_json persist_tool_result(const std::string& tool_call_id, const std::string& tool_name,
                                   const std::string& result) const;

  // Appends a section to the scratchpad and returns its reference marker.
  std::string write_to_scratchpad(const std::string& title, const std::string& content);

  // The skill list text (built once, then cached while non-empty).
  std::string skills_summary();

 private:
  config::ConfigManager& config_manager() const;
  std::chrono::system_clock::time_point now() const;
  // Archives and summarises all but the kept tail of an over-trigger list.
  // The last `fresh` messages are the ones just appended.
  ordered_json compact_in_run(ordered_json messages, const BudgetThresholds& limits,
                              std::int64_t total, std::size_t fresh, const CancelToken& cancel);
  // Shrinks the tool results among result[from..] until the list's count is
  // at or under `limits.compact_trigger` (see append). Returns the count.
  std::int64_t fit_kept_results(ordered_json& result, std::size_t from,
                                const BudgetThresholds& limits, const CancelToken& cancel);

  std::string session_id_;
  ContextConfig config_;
  skill::SkillGateway* gateway_;
  HistoryLoader history_loader_;
  ContextManagerHooks hooks_;
  std::filesystem::path workspace_;
  std::unique_ptr<Scratchpad> scratchpad_;

  mutable std::mutex mutex_;
  std::optional<std::string> skills_summary_cache_;
  std::int64_t total_tokens_ = 0;
  BudgetThresholds thresholds_;
};

}  // namespace quorvan::context
