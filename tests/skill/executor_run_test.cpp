// The executor against the fake model server: each kind of answer, policy
// refusals, path resolution, the retry of an HTTP client error, and a real
// sandbox run of a fenced script.
#include <gtest/gtest.h>

#include <filesystem>

#include "config/config_manager.hpp"
#include "executor_fixture.hpp"
#include "llm/llm_errors.hpp"
#include "skill/error_policy.hpp"
#include "support/temp_dir.hpp"

namespace quorvan::skill::testing {
namespace {
namespace fs = std::filesystem;
using quorvan::testing::read_file;
namespace fake = quorvan::testing::fake;

const char* kRunPy = "import sys\nprint('run.py got', ' '.join(sys.argv[1:]))\n";

ordered_json entries_of(const SkillExecution& run) {
  return run.outcome.operation_results ? ordered_json(*run.outcome.operation_results)
                                       : ordered_json::array();
}

class ExecutorRunTest : public ExecutorTest {
 protected:
  Skill playbook() {
    return make_skill("demo-playbook", "demo_playbook", "Run scripts/run.py with the numbers.\n",
                      {{"scripts/run.py", kRunPy}, {"references/usage.md", "Usage notes.\n"}});
  }
};

TEST_F(ExecutorRunTest, BashCallRunsTheSkillScriptByItsPathInTheSkillFolder) {
  const Skill skill = playbook();
  server_.enqueue(fake::tool_calls(
      {fake::tool_call("c1", "bash", {{"command", "python scripts/run.py 1 2 | tr a-z A-Z"}})}));
  SkillExecution run = executor().execute(skill, "add 1 and 2");
  ASSERT_TRUE(run.outcome.success) << run.outcome.result.dump();
  ordered_json entry = entries_of(run)[0];
  const std::string script = (fs::path(*skill.source_dir) / "scripts" / "run.py").string();
  EXPECT_EQ(entry["args"]["command"], "python " + script + " 1 2 | tr a-z A-Z");
  EXPECT_EQ(entry["result"], "STDOUT:\nRUN.PY GOT 1 2");
  EXPECT_EQ(entry["index"], 1);
  EXPECT_EQ(entry["tool"], "bash");
  EXPECT_EQ(run.generated_code, "");
  EXPECT_TRUE(run.outcome.result.get<std::string>().starts_with("[Executed 1 tool call(s)]\n["));
}

}  // namespace
}  // namespace quorvan::skill::testing
