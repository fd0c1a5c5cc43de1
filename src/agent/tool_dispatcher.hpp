// ToolDispatcher routes the agent model's tool calls (search_skill,
// execute_skill) to the skill gateway and answers every call with the JSON
// text the model reads as the tool result.
//
// A skill that is not local may only be executed in a session after a search
// was made in it. Each call is attributed to a session: either the one passed
// with the call (execute with a session identifier, or a SessionToolDispatcher
// view held by one run), or the current session set by set_session_id. Runs on
// different threads may share one dispatcher; its state is guarded by a mutex.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "skill/gateway.hpp"
#include "util/cancel.hpp"
#include "util/clock.hpp"
#include "util/json_util.hpp"

namespace quorvan::agent {

class SessionToolDispatcher;

class ToolDispatcher {
 public:
  // `clock` times the skill refresh interval.
  explicit ToolDispatcher(std::shared_ptr<skill::SkillGateway> gateway, std::string session_id = "",
                          MonotonicClock clock = monotonic_seconds);

  // Makes `session_id` the current session (searched flag false when new).
  void set_session_id(const std::string& session_id);
  std::string session_id() const;
  void set_skill_gateway(std::shared_ptr<skill::SkillGateway> gateway);
  void mark_session_searched(const std::string& session_id);
  bool session_searched(const std::string& session_id) const;

  // Runs one tool call for the current session and returns its result text.
  // Model input errors (empty query, missing skill name, execution before a
  // search) are results with "ok" false. Throws for an unknown tool name
  // ("Unknown tool: <name>"), a non-numeric "k", a skill name that is not a
  // text and errors thrown by the gateway's execute.
  std::string execute(const std::string& tool_name, const ordered_json& arguments,
                      const CancelToken& cancel = {});
  // The same for a given session.
  std::string execute_for(const std::string& session_id, const std::string& tool_name,
                          const ordered_json& arguments, const CancelToken& cancel = {});

  // A view bound to one session, for one run.
  SessionToolDispatcher for_session(std::string session_id);

  static constexpr double kRefreshIntervalSecs = 1.0;

 private:
  std::string run_search(const std::string& session_id, const ordered_json& arguments,
                         const CancelToken& cancel);
  std::string run_execute(const std::string& session_id, const ordered_json& arguments,
                          const CancelToken& cancel);
  // Picks up new skill folders at most once per refresh interval.
  void refresh_skills();
  std::shared_ptr<skill::SkillGateway> gateway() const;

  MonotonicClock clock_;
  mutable std::mutex mutex_;
  std::shared_ptr<skill::SkillGateway> gateway_;
  std::string session_id_;
  std::map<std::string, bool> session_searched_;
  std::optional<double> last_refresh_;
};

// One run's handle on a shared dispatcher: every call is made for its session.
class SessionToolDispatcher {
 public:
  SessionToolDispatcher(ToolDispatcher& dispatcher, std::string session_id)
      : dispatcher_(&dispatcher), session_id_(std::move(session_id)) {}

  std::string execute(const std::string& tool_name, const ordered_json& arguments,
                      const CancelToken& cancel = {}) {
    return dispatcher_->execute_for(session_id_, tool_name, arguments, cancel);
  }
  void mark_searched() { dispatcher_->mark_session_searched(session_id_); }
  const std::string& session_id() const { return session_id_; }
  ToolDispatcher& dispatcher() const { return *dispatcher_; }

 private:
  ToolDispatcher* dispatcher_;
  std::string session_id_;
};

}  // namespace quorvan::agent
