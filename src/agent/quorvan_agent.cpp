/*
 * Runs one agent reply for a session and streams it to a caller as events. reply_stream takes the
 * session's run lock, makes sure the skill gateway and dispatcher exist, fetches the cached
 * context manager and session record (LRU caches under mutex_), rebuilds the skill profile when
 * the skill set changed, and hands off to run_guarded. run_guarded recognises the intent and then
 * either streams a direct reply or generates a plan and runs the plan execution loop. Failures
 * become a RUN_ERROR event, except for cancellation and exceptions thrown by the event consumer,
 * which reach the caller unchanged.
 */
#include "agent/quorvan_agent.hpp"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <typeinfo>
#include <vector>

#include "agent/emission.hpp"
#include "agent/phases/execution_loop.hpp"
#include "agent/phases/intent.hpp"
#include "agent/phases/plan.hpp"
#include "agent/phases/run_state.hpp"
#include "agent/session_locks.hpp"
#include "agent/tool_schemas.hpp"
#include "config/config_manager.hpp"
#include "context/runtime_info.hpp"
#include "llm/llm_client.hpp"
#include "storage/conversation_service.hpp"
#include "storage/session_service.hpp"
#include "util/debug_trace.hpp"
#include "util/demangle.hpp"
#include "util/logger.hpp"
#include "util/utf8.hpp"

namespace quorvan::agent {

namespace {

// Wraps an exception thrown by the consumer of the records so that the run's
// error guard passes it on instead of reporting it as RUN_ERROR.
struct ConsumerFailure {
  // Carries the consumer's original exception so reply_stream can rethrow it exactly as thrown,
  // type included.
  std::exception_ptr error;
};

std::string content_text(const ordered_json& message) {
  if (!message.is_object() || !message.contains("content")) return {};
  const auto& c = message["content"];
  // Non-text content, such as a parts array, is shown as its JSON text, and null content shows as
  // "".
  return c.is_string() ? c.get<std::string>() : c.is_null() ? std::string() : c.dump();
}

}  // namespace

std::string build_plan_context(const SessionContext& record, const ordered_json& history) {
  std::vector<std::string> parts;
  if (!record.environment.cwd.empty())
    parts.push_back("Working directory: " + record.environment.cwd);
  if (!record.environment.project_type.empty())
    parts.push_back("Project type: " + record.environment.project_type);
  if (history.is_array() && !history.empty()) {
    std::string recent = "Recent conversation:";
    // Only the last three messages are used: with 5 messages, indices 2 to 4. Each message's
    // content is cut to 100 characters.
    const std::size_t start = history.size() > 3 ? history.size() - 3 : 0;
    for (std::size_t i = start; i < history.size(); ++i) {
      const auto& m = history[i];
      const std::string role = m.is_object() && m.contains("role") && m["role"].is_string()
                                   ? m["role"].get<std::string>()
                                   : std::string();
      recent += "\n" + role + ": " + utf8_truncate(content_text(m), 100);
    }
    parts.push_back(recent);
  }
  std::string out;
  // Parts are separated by "\n" with none before the first, so with no working directory, project
  // type or history the context is "" and generate_plan substitutes its placeholder.
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "\n" : "") + parts[i];
  return out;
}

QuorvanAgent::QuorvanAgent(QuorvanAgentOptions options) : options_(std::move(options)) {
  // The first system prompt names the skills' Python version: let the
  // interpreter answer while the first request is prepared and sent.
  context::prefetch_skill_python_version();
  // An injected client or session service is used as given; otherwise one is built from the config
  // or the database.
  llm_ = options_.llm ? options_.llm : std::make_shared<llm::LLMClient>(options_.config);
  session_manager_ = options_.session_manager
                         ? options_.session_manager
                         : std::make_shared<storage::SessionService>(options_.db);
  if (options_.gateway) {
    gateway_ = options_.gateway;
    tool_dispatcher_ = std::make_unique<ToolDispatcher>(gateway_);
    // With an injected gateway the agent counts as initialised at once, but no profile is built
    // here; the first refresh_profile builds it because profile_ is still empty.
    initialised_ = true;
  }
}

QuorvanAgent::~QuorvanAgent() = default;

std::shared_ptr<context::ContextManager> QuorvanAgent::context_manager() const {
  std::lock_guard lock(mutex_);
  return latest_context_;
}

std::shared_ptr<context::ContextManager> QuorvanAgent::cached_context_manager(
    const std::string& session_id) {
  std::lock_guard lock(mutex_);
  return context_managers_.get(session_id);
}

ToolDispatcher* QuorvanAgent::tool_dispatcher() {
  std::lock_guard lock(mutex_);
  return tool_dispatcher_.get();
}

std::shared_ptr<skill::SkillGateway> QuorvanAgent::skill_gateway() const {
  std::lock_guard lock(mutex_);
  return gateway_;
}

std::optional<AgentProfile> QuorvanAgent::profile() const {
  std::lock_guard lock(mutex_);
  return profile_;
}

bool QuorvanAgent::has_cached_session(const std::string& session_id) const {
  std::lock_guard lock(mutex_);
  return session_records_.contains(session_id) || context_managers_.contains(session_id);
}

void QuorvanAgent::initialise() {
  std::lock_guard lock(mutex_);
  if (initialised_) return;
  log_agent_phase("AGENT_INIT", "system", "Creating SkillProvider...");
  // Without a factory, or when the factory returns null, initialised_ stays false, so every later
  // call retries and logs again, and reply_stream throws because the dispatcher is missing.
  if (!options_.gateway_factory) return;
  gateway_ = options_.gateway_factory();
  if (!gateway_) return;
  tool_dispatcher_ = std::make_unique<ToolDispatcher>(gateway_);
  profile_ = AgentProfile::build_from_context(gateway_.get());
  initialised_ = true;
}

std::uint64_t QuorvanAgent::skill_fingerprint() {
  // The gateway is read through the locking accessor, so discover runs with mutex_ released.
  auto gateway = skill_gateway();
  if (!gateway) return 0;
  std::vector<std::string> names;
  try {
    for (const auto& manifest : gateway->discover()) names.push_back(manifest.name);
  } catch (const std::exception&) {
    // A result of 0 means "no gateway or discovery failed". A real hash of 0 is mapped to 1 below
    // so it cannot be confused with that.
    return 0;
  }
  std::sort(names.begin(), names.end());
  std::uint64_t hash = 1469598103934665603ull;  // FNV-1a over the sorted names
  for (const auto& name : names) {
    for (unsigned char c : name) hash = (hash ^ c) * 1099511628211ull;
    // A separator byte closes each name, so {"ab","c"} and {"a","bc"} hash differently. Sorting
    // beforehand makes the hash independent of discovery order.
    hash = (hash ^ 0xff) * 1099511628211ull;
  }
  return hash == 0 ? 1 : hash;
}

void QuorvanAgent::refresh_profile(const std::string& session_id) {
  // Computed before taking mutex_, so the skill discovery does not run while the lock is held.
  const std::uint64_t fingerprint = skill_fingerprint();
  std::lock_guard lock(mutex_);
  // A rebuild happens only when there is no profile yet or when the set of skill names has changed
  // since the last build.
  if (profile_ && fingerprint == profile_fingerprint_) return;
  QTRACE(log_agent_phase("PROFILE_REBUILD", session_id,
                         "hash changed: " + std::to_string(profile_fingerprint_) + " -> " +
                             std::to_string(fingerprint)));
  profile_ = AgentProfile::build_from_context(gateway_.get());
  profile_fingerprint_ = fingerprint;
}

std::shared_ptr<context::ContextManager> QuorvanAgent::context_for(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  if (auto hit = context_managers_.get(session_id)) {
    QLOG_DEBUG("ContextManager cache hit: {}", session_id);
    latest_context_ = hit;
    return hit;
  }
  QLOG_DEBUG("Creating new ContextManager: {}", session_id);
  // The loader captures the database handle by value and opens a ConversationService on each call,
  // so it stays usable for as long as the cached manager lives.
  context::HistoryLoader loader = [db = options_.db](const std::string& id, std::size_t limit) {
    storage::ConversationService conversations(db);
    ordered_json out = ordered_json::array();
    for (const auto& row : conversations.list_last_by_session(id, static_cast<int>(limit))) {
      std::string content = row.content.value_or("");
      // A run stopped before it said anything leaves an empty answer row;
      // providers refuse empty assistant turns.
      if (row.role == "assistant" && content.empty()) continue;
      out.push_back({{"role", row.role}, {"content", std::move(content)}});
    }
    return out;
  };
  auto manager = std::make_shared<context::ContextManager>(
      session_id, runtime.context, gateway_.get(), std::move(loader), options_.context_hooks);
  // put returns the key it pushed out of the LRU, if any. The evicted manager may still be in use
  // by whoever holds its shared_ptr.
  if (auto evicted = context_managers_.put(session_id, manager))
    QLOG_DEBUG("ContextManager LRU evicted: {}", *evicted);
  // Every lookup, hit or miss, updates the manager reported by context_manager().
  latest_context_ = manager;
  return manager;
}

std::shared_ptr<SessionContext> QuorvanAgent::session_record_for(const std::string& session_id,
                                                                 const CancelToken& cancel) {
  {
    std::lock_guard lock(mutex_);
    if (auto hit = session_records_.get(session_id)) {
      QLOG_DEBUG("Session cache hit: {}", session_id);
      return hit;
    }
  }
  QLOG_DEBUG("Creating new session context: {}", session_id);
  // The snapshot runs git; keep it outside the lock.
  EnvironmentSnapshot environment = options_.capture_environment
                                        ? options_.capture_environment()
                                        : EnvironmentSnapshot::capture(cancel);
  auto record = std::make_shared<SessionContext>(session_id, std::move(environment));
  std::lock_guard lock(mutex_);
  // Another thread may have inserted a record while the environment was being captured. Returning
  // that one and dropping ours keeps a single shared record per session.
  if (auto raced = session_records_.get(session_id)) return raced;
  if (auto evicted = session_records_.put(session_id, record))
    QLOG_DEBUG("Session LRU evicted: {}", *evicted);
  return record;
}

void QuorvanAgent::reply_stream(const std::string& session_id, const std::string& user_message,
                                const EventCallback& on_record, const CancelToken& cancel,
                                const std::optional<ordered_json>& history_in) {
  // Constructed first with the cancel token and held until the call returns, so all the work below
  // runs under it.
  SessionRunLock run_lock(session_id, cancel);

  initialise();
  ToolDispatcher* dispatcher = tool_dispatcher();
  if (!dispatcher) throw std::runtime_error("Agent initialisation failed: dispatcher unavailable");
  dispatcher->set_session_id(session_id);

  auto context = context_for(session_id);
  // A history passed in by the caller replaces the one stored for the session.
  ordered_json history = history_in ? *history_in : context->load_history();
  auto record = session_record_for(session_id, cancel);
  record->update_goal(user_message);
  refresh_profile(session_id);

  const EventCallback emit = [&](const Event& event) {
    // Cancellation is checked before each event is delivered, so a cancelled run stops at its next
    // emit.
    if (cancel.cancelled()) throw Cancelled();
    try {
      on_record(event);
    } catch (...) {
      // Any exception from the consumer is wrapped so that run_guarded's std::exception handler
      // does not turn it into a RUN_ERROR event.
      throw ConsumerFailure{std::current_exception()};
    }
  };
  try {
    run_guarded(session_id, user_message, history, *context, *record, emit, cancel);
  } catch (const ConsumerFailure& failure) {
    std::rethrow_exception(failure.error);
  }
}

void QuorvanAgent::run_guarded(const std::string& session_id, const std::string& user_message,
                               const ordered_json& history, context::ContextManager& context,
                               SessionContext& record, const EventCallback& emit,
                               const CancelToken& cancel) {
  const std::string run_id = new_run_id();
  config::ConfigManager& config = options_.config ? *options_.config : g_config;
  // Stays 100 when reading the agent config throws.
  long long max_iterations = 100;
  try {
    max_iterations = config.agent()->max_iterations;
  } catch (const std::exception&) {
  }
  // Emitted before the guarded block, so a failure here reaches the caller instead of producing
  // RUN_ERROR.
  emit(build_event(AGUIEventType::RUN_STARTED, run_id, session_id, {{"inputText", user_message}}));

  try {
    QTRACE(log_agent_phase("INTENT_START", session_id,
                           "message_len=" + std::to_string(utf8_length(user_message))));
    const IntentResult intent =
        recognize_intent(user_message, history, *llm_, context, &record, &runtime, cancel);
    const std::string mode(to_string(intent.mode));
    emit(build_event(AGUIEventType::INTENT_RECOGNIZED, run_id, session_id,
                     {{"mode", mode}, {"task", intent.task}}));
    // Copied under the lock, so a concurrent refresh_profile cannot change the profile during this
    // run.
    const std::string profile_section = [&] {
      std::lock_guard lock(mutex_);
      return profile_ ? profile_->to_prompt_section() : std::string();
    }();

    // Direct and interrupt intents skip planning and answer in one streamed step numbered 1.
    if (intent.mode == IntentMode::DIRECT || intent.mode == IntentMode::INTERRUPT) {
      QTRACE(log_agent_phase("DIRECT_REPLY", session_id, "mode=" + mode));
      ordered_json messages =
          context.assemble_messages(history, user_message, std::nullopt, "", profile_section,
                                    &record, mode, intent.intent_shifted, cancel);
      // The token count is taken once after assembly and stamped on every event this run emits.
      const long long tokens = context.total_tokens();
      emit(build_event(AGUIEventType::STEP_STARTED, run_id, session_id,
                       {{"step", 1}, {"name", "direct_reply"}}));
      stream_and_finalize(
          messages, *llm_, nullptr, run_id, session_id, 1, nullptr, &record, session_manager_.get(),
          [&](const Event& e) { emit(inject_context_tokens(e, tokens)); }, cancel);
      return;
    }

    QTRACE(log_agent_phase("PLAN_START", session_id, "goal=" + utf8_truncate(intent.task, 60)));
    TaskPlan plan = generate_plan(intent.task, build_plan_context(record, history), *llm_, cancel);
    std::vector<std::string> plan_texts;
    // The session record keeps the steps as "Step N: action" texts.
    for (const auto& step : plan.steps)
      plan_texts.push_back("Step " + std::to_string(step.step_id) + ": " + step.action);
    record.set_plan(std::move(plan_texts));
    // The payload is built here, before the plan is moved into the run state a few lines below.
    emit(build_event(AGUIEventType::PLAN_GENERATED, run_id, session_id, plan.to_event_payload()));

    ordered_json messages =
        context.assemble_messages(history, user_message, std::nullopt, "", profile_section, &record,
                                  mode, intent.intent_shifted, cancel);
    auto gateway = skill_gateway();
    AgentRunState state;
    state.config = runtime;
    state.task_plan = std::move(plan);
    state.messages = std::move(messages);
    // Discovery errors thrown inside this lister are caught by extract_explicit_skill_name and
    // count as no explicit skill.
    state.explicit_skill_name = extract_explicit_skill_name(user_message, [&] {
      std::vector<std::string> names;
      if (gateway)
        for (const auto& m : gateway->discover()) names.push_back(m.name);
      return names;
    });
    const long long tokens = context.total_tokens();
    PlanExecutionRequest request{.state = state,
                                 .client = *llm_,
                                 .dispatcher = tool_dispatcher()->for_session(session_id),
                                 .tool_schemas = AGENT_TOOL_SCHEMAS,
                                 .session_context = &record,
                                 .session_id = session_id,
                                 .run_id = run_id,
                                 .user_message = user_message,
                                 .max_iterations = max_iterations,
                                 .session_manager = session_manager_.get(),
                                 .context_manager = &context};
    run_plan_execution(
        std::move(request), [&](const Event& e) { emit(inject_context_tokens(e, tokens)); },
        cancel);
  } catch (const Cancelled&) {
    throw;
  } catch (const ConsumerFailure&) {
    throw;
  } catch (const std::exception& error) {
    QTRACE(log_agent_phase(
        "RUN_ERROR", session_id,
        "error=" + exception_short_name(error) + ": " + utf8_truncate(error.what(), 100)));
    QLOG_ERROR("Agent run failed: {}", error.what());
    log_error_context(error, "reply_stream");
    emit(build_event(AGUIEventType::RUN_ERROR, run_id, session_id, {{"message", error.what()}}));
  }
}

}  // namespace quorvan::agent
