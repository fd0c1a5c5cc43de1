// SkillExecutor carries out one skill for one request with a single model
// call: the model gets the skill's manifest, selected reference files, the
// request and the environment, is offered the built-in tools the skill
// allows, and answers with tool calls (run here, one after the other), a
// fenced Python script (run in the sandbox) or plain text (the result).
//
// Tool calls are checked by the executor's own policy manager before they
// run: shell commands against the dangerous-command patterns, file tools
// against the workspace confinement (reads may also reach the skill's own
// folder). Failures are classified into ErrorType categories with a detail
// map that the execution error policy reads.
//
// Calls block the calling thread. One executor may serve several threads at
// once; they share only the policy manager's rate-limit windows.
#pragma once

#include <memory>
#include <string>

#include "skill/executor/skill_keys.hpp"
#include "skill/sandbox/base_sandbox.hpp"
#include "skill/skill.hpp"
#include "util/cancel.hpp"
#include "util/json_util.hpp"

namespace quorvan::llm {
class LLMClient;
}
namespace quorvan::policy {
class PolicyManager;
}

namespace quorvan::skill {

// What one execution produced: the outcome, and the code of a fallback
// script when the model answered with one (otherwise empty).
struct SkillExecution {
  SkillExecutionOutcome outcome;
  std::string generated_code;
};

class SkillExecutor {
 public:
  // Without a sandbox one is made at once (get_sandbox(cancel); throws
  // SandboxError when uv is missing, Cancelled when `cancel` fires while the
  // environment is made); without a client a new one reads the configuration.
  explicit SkillExecutor(std::shared_ptr<BaseSandbox> sandbox = nullptr,
                         std::shared_ptr<llm::LLMClient> llm = nullptr,
                         const CancelToken& cancel = {});
  ~SkillExecutor();
  SkillExecutor(const SkillExecutor&) = delete;
  SkillExecutor& operator=(const SkillExecutor&) = delete;

  // Runs `skill` for `query`. `params` (an object; empty or null for none)
  // is shown to the model as the structured skill parameters. Failures of
  // the model call leave as the LLMException family (and Cancelled); every
  // other failure is inside the outcome.
  SkillExecution execute(const Skill& skill, const std::string& query,
                         const ordered_json& params = ordered_json::object(),
                         const CancelToken& cancel = {});

  const std::shared_ptr<BaseSandbox>& sandbox() const { return sandbox_; }
  const std::shared_ptr<llm::LLMClient>& llm_client() const { return llm_; }

 private:
  std::shared_ptr<BaseSandbox> sandbox_;
  std::shared_ptr<llm::LLMClient> llm_;
  std::unique_ptr<policy::PolicyManager> policy_;
};

}  // namespace quorvan::skill
