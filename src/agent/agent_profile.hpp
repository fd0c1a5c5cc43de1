// The agent's identity as it appears in the system prompt.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace quorvan::skill {
class SkillGateway;
}

namespace quorvan::agent {

struct AgentProfile {
  std::string name = "Quorvan";
  std::string role = "AI assistant with skill-based task execution";
  std::vector<std::string> core_truths;
  std::string vibe;
  std::vector<std::pair<std::string, std::string>> tone_examples;  // flat, alive
  std::vector<std::string> boundaries;

  // The fixed profile; it does not depend on its argument.
  static AgentProfile build_from_context(skill::SkillGateway* gateway = nullptr);

  // "## Agent Soul" with name, role, core truths, vibe, tone examples and
  // boundaries (empty sections left out).
  std::string to_prompt_section() const;
};

}  // namespace quorvan::agent
