// A skill gateway for agent tests: fixed local and cloud skill lists, a
// scripted execution response, and a record of every call. Safe from several
// threads.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "skill/gateway.hpp"
#include "skill/refreshable_gateway.hpp"

namespace quorvan::testing {

// One recorded execute call, holding the skill name and the params as they were passed.
struct ExecuteCall {
  std::string skill_name;
  ordered_json params;
};

class FakeGateway : public skill::SkillGateway, public skill::RefreshableGateway {
 public:
  std::vector<skill::SkillManifest> local;
  std::vector<skill::SkillManifest> cloud;
  bool search_throws = false;
  bool execute_throws = false;
  bool refresh_throws = false;
  // Copied for every execute call, with skill_name overwritten by the name asked for, so tests can
  // script one answer for all skills.
  skill::SkillExecutionResponse response{
      .ok = true, .status = skill::SkillStatus::SUCCESS, .summary = "done", .output = "result"};

  std::vector<skill::SkillManifest> discover() override { return local; }

  // The call is recorded under the lock before the throw check, so a failing search is still
  // counted. The cloud list is returned whatever query, k or cloud_only were given.
  std::vector<skill::SkillManifest> search(const std::string& query, int k, bool cloud_only,
                                           const CancelToken&) override {
    {
      std::lock_guard lock(mutex_);
      searches_.push_back({query, k, cloud_only});
    }
    if (search_throws) throw std::runtime_error("catalog unreachable");
    return cloud;
  }

  skill::SkillExecutionResponse execute(const std::string& skill_name, const ordered_json& params,
                                        const std::optional<skill::SkillExecOptions>&,
                                        const CancelToken&) override {
    {
      std::lock_guard lock(mutex_);
      executions_.push_back({skill_name, params});
    }
    // As with search, the failing call has already been logged in executions().
    if (execute_throws) throw std::runtime_error("gateway broke");
    skill::SkillExecutionResponse out = response;
    out.skill_name = skill_name;
    return out;
  }

  // Counted with the atomic instead of the mutex. The count rises before the throw check, and a
  // success always reports 0 refreshed skills.
  int refresh_from_disk() override {
    ++refreshes;
    if (refresh_throws) throw std::runtime_error("disk gone");
    return 0;
  }

  struct SearchCall {
    std::string query;
    int k;
    bool cloud_only;
  };
  // Returns a copy made under the lock, so a test can read the log while other threads keep
  // recording.
  std::vector<SearchCall> searches() const {
    std::lock_guard lock(mutex_);
    return searches_;
  }
  std::vector<ExecuteCall> executions() const {
    std::lock_guard lock(mutex_);
    return executions_;
  }

  std::atomic<int> refreshes{0};

 private:
  // Mutable so the const accessors can still lock it.
  mutable std::mutex mutex_;
  std::vector<SearchCall> searches_;
  std::vector<ExecuteCall> executions_;
};

// Builds a manifest whose description is derived from the name, for example "alpha" gives "alpha
// skill", with source stored under governance.
inline skill::SkillManifest manifest(const std::string& name, const std::string& source) {
  skill::SkillManifest m;
  m.name = name;
  m.description = name + " skill";
  m.governance.source = source;
  return m;
}

}  // namespace quorvan::testing
