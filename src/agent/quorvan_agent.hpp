// The agent room owns a run: event records and their sinks, QuorvanAgent and its phases, tool
// dispatch, session titles and `Turn`, the one owner of a turn that every front end calls. It may
// use every room below it (util, storage, config, prompts, llm, policy, skill, context).
//
// QuorvanAgent: the top of the agent. It owns the long-lived collaborators
// (LLM client, skill gateway, tool dispatcher, session
// manager), keeps each session's record and context manager in two caches of
// 100 sessions (least recently used evicted), and runs one request per call
// of reply_stream: load the history, recognise the intent, then stream a
// direct reply or plan and hand over to the plan execution loop.
//
// reply_stream blocks and hands each event record to `on_record` in order.
// Runs of one session are serialised process-wide; runs of different
// sessions may proceed on different threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/agent_config.hpp"
#include "agent/agent_profile.hpp"
#include "agent/events.hpp"
#include "agent/lru_cache.hpp"
#include "agent/tool_dispatcher.hpp"
#include "context/context_manager.hpp"
#include "context/session_context.hpp"
#include "util/cancel.hpp"
#include "util/json_util.hpp"

namespace quorvan::llm {
class LLMClient;
}
namespace quorvan::storage {
class DatabaseManager;
class SessionService;
}  // namespace quorvan::storage
namespace quorvan::config {
class ConfigManager;
}

namespace quorvan::agent {

using context::ActionRecord;
using context::EnvironmentSnapshot;
using context::SessionContext;

using GatewayFactory = std::function<std::shared_ptr<skill::SkillGateway>()>;

struct QuorvanAgentOptions {
  // The skill gateway; without one, `gateway_factory` makes it on the first run.
  std::shared_ptr<skill::SkillGateway> gateway;
  GatewayFactory gateway_factory;
  std::shared_ptr<storage::SessionService> session_manager;  // null: a new one over `db`
  // The database of new session managers and of the history loader; null:
  // the process-wide one.
  storage::DatabaseManager* db = nullptr;
  std::shared_ptr<llm::LLMClient> llm;      // null: a new one
  config::ConfigManager* config = nullptr;  // null: g_config
  // Collaborators of each new context manager (tests replace the clock).
  context::ContextManagerHooks context_hooks;
  // The environment of a new session record; null: EnvironmentSnapshot::capture.
  std::function<EnvironmentSnapshot()> capture_environment;
};

class QuorvanAgent {
 public:
  static constexpr std::size_t kCacheBound = 100;

  explicit QuorvanAgent(QuorvanAgentOptions options = {});
  ~QuorvanAgent();
  QuorvanAgent(const QuorvanAgent&) = delete;
  QuorvanAgent& operator=(const QuorvanAgent&) = delete;

  // One run. Errors before RUN_STARTED (gateway creation, history loading,
  // the context folder) are thrown; later errors become one RUN_ERROR record.
  // Cancellation throws quorvan::Cancelled and emits nothing further; an
  // exception thrown by `on_record` propagates unchanged.
  void reply_stream(const std::string& session_id, const std::string& user_message,
                    const EventCallback& on_record, const CancelToken& cancel = {},
                    const std::optional<ordered_json>& history = std::nullopt);

  // The context manager of the latest run (null before the first run).
  std::shared_ptr<context::ContextManager> context_manager() const;
  // The cached context manager of a session (null when it has had no run in
  // this process, or was evicted since).
  std::shared_ptr<context::ContextManager> cached_context_manager(const std::string& session_id);
  storage::SessionService& session_manager() { return *session_manager_; }
  llm::LLMClient& llm() { return *llm_; }
  // Null until there is a gateway.
  ToolDispatcher* tool_dispatcher();
  std::shared_ptr<skill::SkillGateway> skill_gateway() const;
  std::optional<AgentProfile> profile() const;
  // Whether a session's record / context manager is cached.
  bool has_cached_session(const std::string& session_id) const;

  AgentConfig runtime;

 private:
  void initialise();
  void refresh_profile(const std::string& session_id);
  std::uint64_t skill_fingerprint();
  std::shared_ptr<context::ContextManager> context_for(const std::string& session_id);
  // Captures the environment snapshot for a new record (git; `cancel` ends it).
  std::shared_ptr<SessionContext> session_record_for(const std::string& session_id,
                                                     const CancelToken& cancel);
  std::string plan_context(const SessionContext& record, const ordered_json& history) const;
  void run_guarded(const std::string& session_id, const std::string& user_message,
                   const ordered_json& history, context::ContextManager& context,
                   SessionContext& record, const EventCallback& emit, const CancelToken& cancel);

  QuorvanAgentOptions options_;
  std::shared_ptr<llm::LLMClient> llm_;
  std::shared_ptr<storage::SessionService> session_manager_;

  mutable std::mutex mutex_;  // everything below
  std::shared_ptr<skill::SkillGateway> gateway_;
  std::unique_ptr<ToolDispatcher> tool_dispatcher_;
  bool initialised_ = false;
  std::optional<AgentProfile> profile_;
  std::uint64_t profile_fingerprint_ = 0;
  LruCache<SessionContext> session_records_{kCacheBound};
  LruCache<context::ContextManager> context_managers_{kCacheBound};
  std::shared_ptr<context::ContextManager> latest_context_;
};

// The run-state helper the orchestrator uses for the plan context.
std::string build_plan_context(const SessionContext& record, const ordered_json& history);

}  // namespace quorvan::agent
