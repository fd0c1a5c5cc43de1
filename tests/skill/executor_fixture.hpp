// A sandbox home whose configuration points the model client at a fake
// model server, with helpers that write skill folders into the library and
// build an executor over the real sandbox.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "llm/llm_client.hpp"
#include "sandbox_fixture.hpp"
#include "skill/executor/skill_executor.hpp"
#include "skill/skill.hpp"
#include "support/fake_llm_server.hpp"

namespace quorvan::skill::testing {

class ExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes <skills dir>/<folder>/SKILL.md (front matter with `name` and a
  // description, then `body`) and `files` (relative path -> text), and
  // loads the folder.
  Skill make_skill(const std::string& folder, const std::string& name, const std::string& body,
                   const std::map<std::string, std::string>& files = {});

  // The executor over the real sandbox (made on first use).
  SkillExecutor& executor();

  // The single user message of the n-th chat request, and its tools.
  std::string prompt_of(std::size_t n) const;
  ordered_json tools_of(std::size_t n) const;

  std::unique_ptr<SandboxHome> home_;
  quorvan::testing::FakeLlmServer server_;
  std::shared_ptr<llm::LLMClient> client_;
  std::unique_ptr<SkillExecutor> executor_;
};

}  // namespace quorvan::skill::testing
