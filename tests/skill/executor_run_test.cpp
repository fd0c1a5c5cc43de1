// The executor against the fake model server: each kind of answer, policy
// refusals, path resolution, the retry of an HTTP client error, and a real
// sandbox run of a fenced script.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "config/config_manager.hpp"
#include "executor_fixture.hpp"
#include "llm/llm_errors.hpp"
#include "policy/builtin_policies.hpp"
#include "policy/confinement.hpp"
#include "skill/error_policy.hpp"
#include "skill/sandbox/base_sandbox.hpp"
#include "support/temp_dir.hpp"

namespace quorvan::skill::testing {
namespace {
namespace fs = std::filesystem;
using quorvan::testing::read_file;
namespace fake = quorvan::testing::fake;

// Prints a fixed prefix and its arguments. An entry's result then shows which arguments reached
// the script and, through the tr in the first test, that the pipe after it ran too.
const char* kRunPy = "import sys\nprint('run.py got', ' '.join(sys.argv[1:]))\n";

// Gives the recorded per-call entries as a JSON array, or an empty array when the outcome holds
// none. Tests can then index and count entries the same way whether or not any call was recorded.
ordered_json entries_of(const SkillExecution& run) {
  return run.outcome.operation_results ? ordered_json(*run.outcome.operation_results)
                                       : ordered_json::array();
}

class ExecutorRunTest : public ExecutorTest {
 protected:
  // Each call writes the demo-playbook folder afresh under the configured skills path, with one
  // script and one reference, and loads it; the result's source_dir points at that folder.
  Skill playbook() {
    return make_skill("demo-playbook", "demo_playbook", "Run scripts/run.py with the numbers.\n",
                      {{"scripts/run.py", kRunPy}, {"references/usage.md", "Usage notes.\n"}});
  }
};

TEST_F(ExecutorRunTest, BashCallRunsTheSkillScriptByItsPathInTheSkillFolder) {
  const Skill skill = playbook();
  // The relative script path in this command is rewritten to an absolute path inside the skill
  // folder. The arguments and the pipe after it stay as written, as the recorded args show.
  server_.enqueue(fake::tool_calls(
      {fake::tool_call("c1", "bash", {{"command", "python scripts/run.py 1 2 | tr a-z A-Z"}})}));
  SkillExecution run = executor().execute(skill, "add 1 and 2");
  ASSERT_TRUE(run.outcome.success) << run.outcome.result.dump();
  ordered_json entry = entries_of(run)[0];
  const std::string script = (fs::path(*skill.source_dir) / "scripts" / "run.py").string();
  EXPECT_EQ(entry["args"]["command"], "python " + script + " 1 2 | tr a-z A-Z");
  EXPECT_EQ(entry["result"], "STDOUT:\nRUN.PY GOT 1 2");
  // Entries are numbered from 1, in the order of the model's calls.
  EXPECT_EQ(entry["index"], 1);
  EXPECT_EQ(entry["tool"], "bash");
  // Answers made of tool calls leave generated_code empty; only a fenced script fills it.
  EXPECT_EQ(run.generated_code, "");
  // The result text opens with a header counting the calls, followed by the entries themselves.
  EXPECT_TRUE(run.outcome.result.get<std::string>().starts_with("[Executed 1 tool call(s)]\n["));
}

// Echoes what arrives on stdin and the arguments. A test can then tell whether a quoted payload
// went to stdin or stayed on the command line.
const char* kEchoStdin =
    "import sys\nprint('read', sys.stdin.read().strip(), 'args', ' '.join(sys.argv[1:]))\n";

// Posts to the URL given; an HTTP error is reported the way HTTP client
// libraries word a failed request.
const char* kFetchPy =
    "import sys, urllib.request, urllib.error\n"
    "opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))\n"
    "req = urllib.request.Request(sys.argv[1], data=b'{}', headers={'Content-Type': "
    "'application/json'})\n"
    "try:\n"
    "    with opener.open(req, timeout=10) as r:\n"
    "        print('fetched', r.status)\n"
    "except urllib.error.HTTPError as e:\n"
    "    print(f'HTTP error {e.code}: Client error while fetching')\n"
    "    sys.exit(1)\n";

// A text answer ends the run with that text as the result. The first request carries the filled
// prompt as its one user message.
TEST_F(ExecutorRunTest, PromptIsOneUserMessageWithTheOfferedTools) {
  const Skill skill = playbook();
  server_.enqueue(fake::text("done"));
  SkillExecution run = executor().execute(skill, "sum the numbers", {{"numbers", {1, 2}}});
  EXPECT_TRUE(run.outcome.success);
  EXPECT_EQ(run.outcome.result, "done");
  const std::string prompt = prompt_of(0);
  const std::string script = (fs::path(*skill.source_dir) / "scripts" / "run.py").string();
  EXPECT_NE(prompt.find("## Skill: demo_playbook\nThe demo_playbook test skill.\n"),
            std::string::npos);
  // The skill body from SKILL.md is followed by the scripts section, which lists run.py by its
  // absolute path in the skill folder.
  EXPECT_NE(prompt.find("Run scripts/run.py with the numbers.\n\n\n## Available Scripts "
                        "(absolute paths)\n- `" +
                        script + "`"),
            std::string::npos);
  EXPECT_NE(prompt.find("## References\n\n### usage.md\nUsage notes.\n\n"), std::string::npos);
  // The parameters are dumped as JSON with a two-space indent, so the array's items sit four
  // spaces in.
  EXPECT_NE(prompt.find("\"numbers\": [\n    1,\n    2\n  ]"), std::string::npos);
  // The skill declares no allowed tools, so all eight built-in tool schemas are offered.
  EXPECT_EQ(tools_of(0).size(), 8u);
}

// Naming a built-in tool limits the offered schemas to it. Names that match no built-in tool, here
// Read and Write, limit nothing, and all eight are offered again.
TEST_F(ExecutorRunTest, AllowedToolsChooseTheOfferedSchemas) {
  Skill skill = playbook();
  skill.allowed_tools = {"read_file"};
  server_.enqueue(fake::text("a"));
  executor().execute(skill, "q");
  ASSERT_EQ(tools_of(0).size(), 1u);
  EXPECT_EQ(tools_of(0)[0]["function"]["name"], "read_file");

  skill.allowed_tools = {"Read", "Write"};
  server_.enqueue(fake::text("b"));
  executor().execute(skill, "q");
  // The second execute makes the second recorded request, so tools_of(1) reads its tools.
  EXPECT_EQ(tools_of(1).size(), 8u);
}

// A call to a built-in tool the skill does not allow is skipped and nothing
// runs; the allowed ones in the same answer run.
TEST_F(ExecutorRunTest, AllowedToolsHoldForTheCallsToo) {
  Skill skill = playbook();
  skill.allowed_tools = {"read_file"};
  quorvan::testing::write_file(g_config.get_workspace_dir() / "notes.txt", "hello\n");
  // Of three calls in one answer, only read_file is allowed. The disallowed calls before and after
  // it are skipped without stopping the answer, so read_file still runs between them.
  server_.enqueue(fake::tool_calls(
      {fake::tool_call("c1", "bash", {{"command", "touch ran.txt"}}),
       fake::tool_call("c2", "read_file", {{"path", "notes.txt"}}),
       fake::tool_call("c3", "file_create", {{"path", "made.txt"}, {"content", "x"}})}));
  SkillExecution run = executor().execute(skill, "q");
  const ordered_json entries = entries_of(run);
  ASSERT_EQ(entries.size(), 3u) << entries.dump();
  // A skipped entry holds no args or result, only its index, the tool, the skipped flag and the
  // reason. Skipped calls keep their place in the numbering.
  EXPECT_EQ(
      entries[0],
      (ordered_json{
          {"index", 1}, {"tool", "bash"}, {"skipped", true}, {"reason", "tool_not_allowed"}}));
  EXPECT_EQ(entries[1]["result"], "--- File: notes.txt (Lines 1 to 1 of 1) ---\n    1 | hello");
  EXPECT_EQ(entries[2]["reason"], "tool_not_allowed");
  // The files the skipped calls would have made are absent, so skipping runs nothing.
  EXPECT_FALSE(fs::exists(g_config.get_workspace_dir() / "ran.txt"));
  EXPECT_FALSE(fs::exists(g_config.get_workspace_dir() / "made.txt"));

  // Names that are no built-in tool restrict nothing, as for the offered schemas.
  skill.allowed_tools = {"Read", "Write"};
  server_.enqueue(
      fake::tool_calls({fake::tool_call("c1", "bash", {{"command", "touch ran.txt"}})}));
  // The same skill object runs again after its allowed tools changed, and the bash call now runs
  // and creates the file.
  run = executor().execute(skill, "q");
  EXPECT_TRUE(run.outcome.success) << run.outcome.result.dump();
  EXPECT_TRUE(fs::exists(g_config.get_workspace_dir() / "ran.txt"));
}

// Each case is one text answer. Plain text passes through as a successful result. The not-relevant
// marker at the very start fails the run, with the trimmed reason as the error. The marker after a
// blank is ordinary text, and an empty answer still succeeds.
TEST_F(ExecutorRunTest, TextAnswers) {
  const Skill skill = playbook();
  const struct {
    const char* answer;
    bool success;
    const char* result;
    std::optional<std::string> error;
  } cases[] = {
      {"A direct answer.", true, "A direct answer.", std::nullopt},
      {"[NOT_RELEVANT] this is about images", false, "", "this is about images"},
      {" [NOT_RELEVANT] leading blank", true, " [NOT_RELEVANT] leading blank", std::nullopt},
      {"", true, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    server_.enqueue(fake::text(c.answer));
    SkillExecution run = executor().execute(skill, "q");
    EXPECT_EQ(run.outcome.success, c.success);
    EXPECT_EQ(run.outcome.result, c.result);
    EXPECT_EQ(run.outcome.error, c.error);
    // Not even the not-relevant refusal sets an error type.
    EXPECT_FALSE(run.outcome.error_type);
    EXPECT_EQ(run.generated_code, "");
    EXPECT_EQ(run.outcome.skill_name, "demo_playbook");
  }
}

// The script writes to a relative path, and the file ends up in the session output folder. The
// script's stdout, without a STDOUT header, becomes the result.
TEST_F(ExecutorRunTest, FencedScriptWritesItsFileIntoTheSessionOutputFolder) {
  const Skill skill = make_skill("report-writer", "report_writer",
                                 "Write the requested report to a file with a Python script.\n");
  const std::string code =
      "from pathlib import Path\n"
      "Path('report.txt').write_text('quarterly report', encoding='utf-8')\n"
      "print('report written')";
  // Text around the fence is ignored; only the code inside it is run and reported as
  // generated_code.
  server_.enqueue(fake::text("Here is the script:\n```python\n" + code + "\n```\nDone."));
  SkillExecution run = executor().execute(skill, "write the quarterly report");
  ASSERT_TRUE(run.outcome.success) << run.outcome.error.value_or("");
  EXPECT_EQ(run.generated_code, code);
  EXPECT_EQ(run.outcome.result, "report written");
  ASSERT_EQ(run.outcome.artifacts.size(), 1u);
  const fs::path artifact = run.outcome.artifacts[0];
  EXPECT_EQ(artifact.filename(), "report.txt");
  EXPECT_EQ(read_file(artifact), "quarterly report");
  const fs::path outputs = g_config.get_workspace_dir() / "sessions" / "default" / "outputs";
  // The artifact sits one folder below outputs. The test does not fix that folder's name, only
  // that its parent is the default session's outputs folder.
  EXPECT_EQ(artifact.parent_path().parent_path(), outputs);
}

// The executor keeps the category the sandbox gives a failed script. An import of a module that is
// not installed is a DEPENDENCY_ERROR, and a syntax error is INPUT_INVALID. generated_code is kept
// on failure too.
TEST_F(ExecutorRunTest, FencedScriptFailuresKeepTheSandboxCategories) {
  const Skill skill = make_skill("scripted", "scripted", "Use a script.\n");
  const struct {
    const char* code;
    ErrorType type;
  } cases[] = {
      {"import not_a_real_module_q\nprint(1)", ErrorType::DEPENDENCY_ERROR},
      {"def broken(:\n    pass", ErrorType::INPUT_INVALID},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    server_.enqueue(fake::text(std::string("```python\n") + c.code + "\n```"));
    SkillExecution run = executor().execute(skill, "q");
    EXPECT_FALSE(run.outcome.success);
    EXPECT_EQ(run.outcome.error_type, c.type);
    EXPECT_EQ(run.generated_code, c.code);
  }
}

// Before anything runs, the fenced Python is checked by policy as a bash action with its own code,
// so its os.system call to shutdown is refused by block_dangerous_bash.
TEST_F(ExecutorRunTest, FencedScriptIsCheckedByPolicyWithItsOwnCode) {
  const Skill skill = make_skill("scripted", "scripted", "Use a script.\n");
  server_.enqueue(
      fake::text("```python\nimport os\nos.system('shutdown -h now')\nprint('bye')\n```"));
  SkillExecution run = executor().execute(skill, "q");
  EXPECT_FALSE(run.outcome.success);
  EXPECT_EQ(run.outcome.error,
            "Blocked by policy: Policy 'block_dangerous_bash' denied action 'bash'");
  EXPECT_EQ(run.outcome.error_type, ErrorType::POLICY_BLOCKED);
  // No sessions folder exists afterwards, which shows the sandbox was never reached.
  EXPECT_FALSE(fs::exists(g_config.get_workspace_dir() / "sessions"));  // never ran
}

// A sandbox whose every run fails to start.
class BrokenSandbox : public BaseSandbox {
 public:
  // Returns an interpreter name, but both run methods throw before any interpreter could start.
  fs::path python_executable() const override { return "python3"; }
  SkillExecutionOutcome run_code(const std::string&, const Skill&, const std::vector<std::string>&,
                                 const std::string&, const CancelToken&) override {
    // The same error is thrown from both run entry points, so whichever one the executor uses
    // fails.
    throw SandboxError("interpreter vanished");
  }
  SkillExecutionOutcome run(const std::vector<std::string>&, const RunOptions&) override {
    throw SandboxError("interpreter vanished");
  }
};

// A SandboxError is caught inside execute and turned into a failed outcome. Its error is the
// message prefixed with "Execution failed: ", and the extracted code is still reported.
TEST_F(ExecutorRunTest, SandboxFailureBecomesAFailedOutcome) {
  SkillExecutor broken(std::make_shared<BrokenSandbox>(), client_);
  server_.enqueue(fake::text("```python\nprint(1)\n```"));
  SkillExecution run = broken.execute(make_skill("s", "s", "x\n"), "q");
  EXPECT_FALSE(run.outcome.success);
  EXPECT_EQ(run.outcome.error, "Execution failed: interpreter vanished");
  EXPECT_EQ(run.generated_code, "print(1)");
}

// A model error is not caught. With retries set to 0 by the fixture, the single 503 surfaces from
// execute as an LLMException, and no answer ever reaches the broken sandbox.
TEST_F(ExecutorRunTest, ModelFailureReachesTheCaller) {
  SkillExecutor executor(std::make_shared<BrokenSandbox>(), client_);
  server_.enqueue(fake::error(503, "overloaded"));
  EXPECT_THROW(executor.execute(make_skill("s", "s", "x\n"), "q"), llm::LLMException);
}

// Five calls in one answer show how file tools resolve paths. list_dir with no path lists the
// skill folder, and a relative read_file reads from the skill folder. A relative file_create
// writes into the workspace, even when named SKILL.md. An unknown tool is skipped as not built in.
TEST_F(ExecutorRunTest, FileToolsReadTheSkillFolderAndWriteTheWorkspace) {
  const Skill skill = playbook();
  const fs::path dir = *skill.source_dir;
  const fs::path ws = g_config.get_workspace_dir();
  const std::string manifest_before = read_file(dir / "SKILL.md");
  server_.enqueue(fake::tool_calls({
      fake::tool_call("c1", "list_dir", {{"max_depth", "1"}}),
      fake::tool_call("c2", "read_file", {{"path", "SKILL.md"}}),
      fake::tool_call("c3", "file_create", {{"path", "notes.txt"}, {"content", "n"}}),
      fake::tool_call("c4", "file_create", {{"path", "SKILL.md"}, {"content", "mine"}}),
      fake::tool_call("c5", "mystery_tool", {{"x", 1}}),
  }));
  SkillExecution run = executor().execute(skill, "look around");
  ASSERT_TRUE(run.outcome.success) << run.outcome.result.dump();
  ordered_json entries = entries_of(run);
  ASSERT_EQ(entries.size(), 5u);
  // The executor fills in the call's args before running it: the skill folder as path, max_depth
  // turned from the string "1" into the number 1, and the workspace as base_dir.
  EXPECT_EQ(entries[0]["args"]["path"], dir.string());
  EXPECT_EQ(entries[0]["args"]["max_depth"], 1);
  EXPECT_EQ(entries[0]["args"]["base_dir"], ws.string());
  EXPECT_TRUE(entries[0]["result"].get<std::string>().starts_with(
      "Directory Tree for: " + dir.string() + "\n"));
  EXPECT_NE(entries[1]["result"].get<std::string>().find("name: demo_playbook"), std::string::npos);
  EXPECT_EQ(read_file(ws / "notes.txt"), "n");
  EXPECT_FALSE(fs::exists(dir / "notes.txt"));
  // Creating SKILL.md by a relative path made a new file in the workspace, while the manifest in
  // the skill folder is left unchanged.
  EXPECT_EQ(read_file(ws / "SKILL.md"), "mine");
  EXPECT_EQ(read_file(dir / "SKILL.md"), manifest_before);
  EXPECT_EQ(entries[4], ordered_json({{"index", 5},
                                      {"tool", "mystery_tool"},
                                      {"skipped", true},
                                      {"reason", "not_builtin_tool"}}));
  // The skipped unknown call still counts toward the header's five calls.
  EXPECT_TRUE(run.outcome.result.get<std::string>().starts_with("[Executed 5 tool call(s)]\n"));
}

// The second command is refused by block_dangerous_bash, which ends the answer. The first call's
// entry is kept, the third never runs, and no entry is recorded for the refused call.
TEST_F(ExecutorRunTest, RefusedBashStopsTheAnswerAndKeepsEarlierResults) {
  const Skill skill = playbook();
  server_.enqueue(fake::tool_calls({
      fake::tool_call("c1", "bash", {{"command", "echo first"}}),
      fake::tool_call("c2", "bash", {{"command", "cd /tmp && rm -rf / --no-preserve-root"}}),
      fake::tool_call("c3", "bash", {{"command", "echo third > third.txt"}}),
  }));
  SkillExecution run = executor().execute(skill, "q");
  EXPECT_FALSE(run.outcome.success);
  EXPECT_EQ(run.outcome.error_type, ErrorType::POLICY_BLOCKED);
  EXPECT_EQ(run.outcome.error,
            "Blocked by policy: Policy 'block_dangerous_bash' denied action 'bash'");
  ordered_json entries = entries_of(run);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["result"], "STDOUT:\nfirst");
  // The header counts the three calls the model made, not only the one that ran.
  EXPECT_TRUE(run.outcome.result.get<std::string>().starts_with("[Executed 3 tool call(s)]"));
  EXPECT_FALSE(fs::exists(g_config.get_workspace_dir() / "third.txt"));

  // The refusal names what was refused, for the model to take another way.
  ASSERT_TRUE(run.outcome.error_detail);
  EXPECT_EQ((*run.outcome.error_detail)["message"], *run.outcome.error);
  EXPECT_EQ((*run.outcome.error_detail)["tool"], "bash");
  EXPECT_EQ((*run.outcome.error_detail)["refused"], "cd /tmp && rm -rf / --no-preserve-root");
  EXPECT_TRUE((*run.outcome.error_detail)["hint"].is_string());
  // Given just the policy_blocked category, the error policy decides AUTO_FIX for a refusal,
  // rather than an abort or a prompt to the user.
  const ordered_json diagnostics = {{"error_type", "policy_blocked"}};
  auto decision =
      ErrorPolicy::decide_from_diagnostics(&diagnostics, run.outcome.success, run.outcome.error);
  ASSERT_TRUE(decision);
  EXPECT_EQ(decision->action, ErrorAction::AUTO_FIX);
}

// Each case is one answer with one file-tool call; a refused call fails the run under
// restrict_file_ops. Per these cases, reads and listings pass in the skill folder, the TMPDIR
// folder, the context folder and the workspace. Writes pass only in the workspace. A grep over
// given text passes even with base_dir set to /.
TEST_F(ExecutorRunTest, FileToolsAreConfinedByPolicy) {
  const Skill skill = playbook();
  const fs::path dir = *skill.source_dir;
  // The test home lies in the system's temporary folder; point that folder
  // elsewhere so that only the workspace (and the skill folder for reading)
  // remain allowed.
  const fs::path tmp = home_->path() / "tmp";
  fs::create_directories(tmp);
  // The temporary folder allowed for reading follows TMPDIR. Reading scratch.txt here passes,
  // while /etc stays refused.
  quorvan::testing::ScopedEnv tmpdir("TMPDIR", tmp.string());
  quorvan::testing::write_file(tmp / "scratch.txt", "scratch\n");
  // Places a scratchpad in a dated folder under policy::context_dir. It may be read and its folder
  // listed, but the forged.md write next to it is refused.
  const fs::path scratchpad = policy::context_dir() / "2026-01-02" / "scratchpad_s1.md";
  quorvan::testing::write_file(scratchpad, "## section-1\nearlier turns\n");
  const struct {
    const char* name;
    ordered_json call;
    bool allowed;
  } cases[] = {
      {"read outside", fake::tool_call("c", "read_file", {{"path", "/etc/hostname"}}), false},
      {"list outside", fake::tool_call("c", "list_dir", {{"path", "/"}}), false},
      {"create above the workspace",
       fake::tool_call("c", "file_create", {{"path", "../escaped.txt"}, {"content", "x"}}), false},
      {"edit the skill's manifest",
       fake::tool_call("c", "edit_file_by_lines",
                       {{"path", (dir / "SKILL.md").string()},
                        {"start_line", 1},
                        {"end_line", 1},
                        {"new_content", "x"}}),
       false},
      {"create inside the skill folder",
       fake::tool_call("c", "file_create", {{"path", (dir / "new.py").string()}}), false},
      {"read the skill's manifest by absolute path",
       fake::tool_call("c", "read_file", {{"path", (dir / "SKILL.md").string()}}), true},
      {"read the temporary folder",
       fake::tool_call("c", "read_file", {{"path", (tmp / "scratch.txt").string()}}), true},
      {"create in the workspace", fake::tool_call("c", "file_create", {{"path", "ok.txt"}}), true},
      {"read a scratchpad", fake::tool_call("c", "read_file", {{"path", scratchpad.string()}}),
       true},
      {"list the context folder",
       fake::tool_call("c", "list_dir", {{"path", policy::context_dir().string()}}), true},
      {"write into the context folder",
       fake::tool_call(
           "c", "file_create",
           {{"path", (scratchpad.parent_path() / "forged.md").string()}, {"content", "x"}}),
       false},
      {"search relative to the root folder",
       fake::tool_call("c", "grep", {{"pattern", "root"}, {"dir_path", "etc"}, {"base_dir", "/"}}),
       false},
      {"search a folder outside",
       fake::tool_call("c", "grep", {{"pattern", "root"}, {"dir_path", "/etc"}}), false},
      {"read relative to an outside base folder",
       fake::tool_call("c", "read_file", {{"path", "hostname"}, {"base_dir", "/etc"}}), false},
      {"search the workspace", fake::tool_call("c", "grep", {{"pattern", "x"}}), true},
      {"search the skill folder",
       fake::tool_call("c", "grep", {{"pattern", "Usage"}, {"dir_path", dir.string()}}), true},
      {"search a given text anywhere",
       fake::tool_call("c", "grep", {{"pattern", "a"}, {"text", "a"}, {"base_dir", "/"}}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.enqueue(fake::tool_calls({c.call}));
    SkillExecution run = executor().execute(skill, "q");
    EXPECT_EQ(run.outcome.success, c.allowed) << run.outcome.result.dump();
    if (c.allowed) continue;
    EXPECT_EQ(run.outcome.error_type, ErrorType::POLICY_BLOCKED);
    EXPECT_TRUE(run.outcome.error->starts_with("Blocked by policy: Policy 'restrict_file_ops'"))
        << *run.outcome.error;
    // A refused call leaves no entry at all.
    EXPECT_TRUE(entries_of(run).empty());
  }
  // None of the refused writes left a file behind. The manifest still starts with its front
  // matter, so the refused edit changed nothing.
  EXPECT_FALSE(fs::exists(g_config.get_workspace_dir().parent_path() / "escaped.txt"));
  EXPECT_FALSE(fs::exists(dir / "new.py"));
  EXPECT_FALSE(fs::exists(scratchpad.parent_path() / "forged.md"));
  // rfind from position 0 can only match at the start, which makes this a starts-with check.
  EXPECT_EQ(read_file(dir / "SKILL.md").rfind("---\n", 0), 0u);
}

// Each case is one failing call, and its classification is fed to the error policy as diagnostics.
// The test checks the action the policy chooses and its reason, which is the outcome's error.
TEST_F(ExecutorRunTest, ToolFailuresAreClassifiedForTheErrorPolicy) {
  const Skill skill = playbook();
  // Where the kernel offers a Landlock ABI of at least CONFINEMENT_MIN_ABI, a "Permission denied"
  // from a command counts as a policy refusal. The permission case then expects POLICY_BLOCKED and
  // AUTO_FIX instead of PERMISSION_DENIED and PROMPT_USER.
  const bool confined = policy::landlock_abi() >= policy::CONFINEMENT_MIN_ABI;
  // One second, so the sleep 5 case runs into the bash time-out.
  home_->set("skills.execution.bash_timeout_sec", 1);
  const struct {
    const char* name;
    ordered_json call;
    ErrorType type;
    ErrorAction action;
  } cases[] = {
      {"non-zero exit", fake::tool_call("c", "bash", {{"command", "echo out; exit 3"}}),
       ErrorType::EXECUTION_ERROR, ErrorAction::AUTO_FIX},
      {"unknown command", fake::tool_call("c", "bash", {{"command", "no_such_command_q7 --x"}}),
       ErrorType::RESOURCE_MISSING, ErrorAction::AUTO_FIX},
      {"missing file", fake::tool_call("c", "bash", {{"command", "cat no_such_file_q7.txt"}}),
       ErrorType::RESOURCE_MISSING, ErrorAction::AUTO_FIX},
      // Under confinement a denial is a refusal the model may answer.
      {"permission",
       fake::tool_call("c", "bash", {{"command", "echo 'open: Permission denied' >&2; exit 1"}}),
       confined ? ErrorType::POLICY_BLOCKED : ErrorType::PERMISSION_DENIED,
       confined ? ErrorAction::AUTO_FIX : ErrorAction::PROMPT_USER},
      {"name resolution",
       fake::tool_call("c", "bash",
                       {{"command", "echo 'Temporary failure in name resolution' >&2; exit 6"}}),
       ErrorType::UNAVAILABLE, ErrorAction::RETRY},
      {"time-out", fake::tool_call("c", "bash", {{"command", "sleep 5"}}), ErrorType::TIMEOUT,
       ErrorAction::RETRY},
      {"tool error text", fake::tool_call("c", "read_file", {{"path", "absent_q7.txt"}}),
       ErrorType::EXECUTION_ERROR, ErrorAction::AUTO_FIX},
      {"missing input after a traceback",
       fake::tool_call("c", "bash",
                       {{"command",
                         "echo 'Traceback (most recent call last):'; echo 'Missing required: "
                         "--name'"}}),
       ErrorType::INPUT_REQUIRED, ErrorAction::PROMPT_USER},
      {"invalid input after a traceback",
       fake::tool_call("c", "bash",
                       {{"command",
                         "echo 'Traceback (most recent call last):'; echo 'Invalid input: "
                         "--n=x'"}}),
       ErrorType::INPUT_INVALID, ErrorAction::AUTO_FIX},
      {"tool raised", fake::tool_call("c", "file_create", {{"content", "no path"}}),
       ErrorType::INTERNAL_ERROR, ErrorAction::ABORT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.enqueue(fake::tool_calls({c.call}));
    SkillExecution run = executor().execute(skill, "q");
    EXPECT_FALSE(run.outcome.success);
    ASSERT_EQ(run.outcome.error_type, c.type) << run.outcome.result.dump();
    ASSERT_TRUE(run.outcome.error_detail);
    EXPECT_EQ(run.outcome.error, (*run.outcome.error_detail)["message"]);
    // The diagnostics carry the category's string form and the error detail, and success is passed
    // as false.
    const ordered_json diagnostics = {
        {"error_type", std::string(to_string(*run.outcome.error_type))},
        {"error_detail", *run.outcome.error_detail}};
    auto decision = ErrorPolicy::decide_from_diagnostics(&diagnostics, false, run.outcome.error);
    ASSERT_TRUE(decision);
    EXPECT_EQ(decision->action, c.action);
    EXPECT_EQ(decision->reason, *run.outcome.error);
    ordered_json entry = entries_of(run)[0];
    // A tool that raised, here file_create with no path, leaves an entry with an error and no
    // result. For every other case, the detail names the same tool as the entry.
    if (c.type == ErrorType::INTERNAL_ERROR) {
      EXPECT_TRUE(entry.contains("error"));
      EXPECT_FALSE(entry.contains("result"));
    } else {
      EXPECT_EQ((*run.outcome.error_detail)["tool"], entry["tool"]);
    }
  }
}

// These outputs hold the words the classifier looks for, yet each call succeeds. The bash commands
// exit 0 with no traceback, and read_file and grep return matches, so no error type is set.
TEST_F(ExecutorRunTest, SuccessfulResultsAreNotReadAsFailures) {
  const Skill skill = playbook();
  quorvan::testing::write_file(g_config.get_workspace_dir() / "notes.txt",
                               "error: missing required argument --name\ninvalid input\n");
  const ordered_json calls[] = {
      fake::tool_call("c", "bash", {{"command", "echo 'Missing required: --name'"}}),
      fake::tool_call("c", "bash", {{"command", "echo 'Invalid input: --n=x'"}}),
      fake::tool_call("c", "read_file", {{"path", "notes.txt"}}),
      fake::tool_call("c", "grep", {{"pattern", "required"}, {"dir_path", "."}}),
  };
  for (const auto& call : calls) {
    SCOPED_TRACE(call.dump());
    server_.enqueue(fake::tool_calls({call}));
    SkillExecution run = executor().execute(skill, "q");
    EXPECT_TRUE(run.outcome.success) << run.outcome.result.dump();
    EXPECT_FALSE(run.outcome.error_type);
  }
}

// Only the first failure is classified. The exit 2 gives EXECUTION_ERROR, and the cat failure
// after it, RESOURCE_MISSING on its own, does not replace it. Unlike a policy refusal, a failed
// call does not stop the later ones.
TEST_F(ExecutorRunTest, LaterFailuresDoNotReplaceTheFirstClassification) {
  const Skill skill = playbook();
  server_.enqueue(fake::tool_calls({
      fake::tool_call("c1", "bash", {{"command", "exit 2"}}),
      fake::tool_call("c2", "bash", {{"command", "cat no_such_file_q7.txt"}}),
      fake::tool_call("c3", "bash", {{"command", "echo fine"}}),
  }));
  SkillExecution run = executor().execute(skill, "q");
  EXPECT_EQ(run.outcome.error_type, ErrorType::EXECUTION_ERROR);
  EXPECT_EQ(entries_of(run).size(), 3u);
  // The third call still ran after two failures.
  EXPECT_EQ(entries_of(run)[2]["result"], "STDOUT:\nfine");
}

// The quoted JSON after --input is taken out of the command, replaced by "-" and passed to the
// call as stdin. The relative script path is made absolute as usual.
TEST_F(ExecutorRunTest, QuotedInputPayloadIsFedOnStandardInput) {
  const Skill skill = make_skill("stdin-skill", "stdin_skill", "Pipe JSON into the tool.\n",
                                 {{"scripts/echo_stdin.py", kEchoStdin}});
  server_.enqueue(fake::tool_calls({fake::tool_call(
      "c1", "bash",
      {{"command", "python scripts/echo_stdin.py --input '{\"a\": [1, 2]}' --pretty"}})}));
  SkillExecution run = executor().execute(skill, "q");
  ASSERT_TRUE(run.outcome.success) << run.outcome.result.dump();
  ordered_json entry = entries_of(run)[0];
  const std::string script = (fs::path(*skill.source_dir) / "scripts" / "echo_stdin.py").string();
  EXPECT_EQ(entry["args"]["command"], "python " + script + " --input - --pretty");
  EXPECT_EQ(entry["args"]["stdin"], "{\"a\": [1, 2]}");
  EXPECT_EQ(entry["result"], "STDOUT:\nread {\"a\": [1, 2]} args --input - --pretty");
}

// The script posts to the fake server's chat endpoint, so its requests share one queue with the
// model. The queue serves the model's tool call first. Next comes a 503 for the script's first
// POST, which it reports as an HTTP client error. Last is a 200 for the repeated call.
TEST_F(ExecutorRunTest, HttpClientErrorIsRetriedOnce) {
  const Skill skill =
      make_skill("web-fetch", "web_fetch", "Fetch the page.\n", {{"scripts/fetch.py", kFetchPy}});
  const std::string url = server_.base_url() + "/chat/completions";
  server_.enqueue(fake::tool_calls(
      {fake::tool_call("c1", "bash", {{"command", "python scripts/fetch.py " + url}})}));
  // Served to the script's first POST, not to the model.
  server_.enqueue(fake::error(503, "busy"));
  // Served to the retried POST. The entry's result is the retry's output, and no warning remains.
  server_.enqueue(fake::text("served"));
  SkillExecution run = executor().execute(skill, "fetch it");
  ASSERT_TRUE(run.outcome.success) << run.outcome.result.dump();
  ordered_json entry = entries_of(run)[0];
  EXPECT_EQ(entry["result"], "STDOUT:\nfetched 200");
  EXPECT_FALSE(entry.contains("warning"));
  EXPECT_EQ(server_.chat_requests().size(), 3u);  // the model call, the failure, the retry
}

// With __http_retry__=1 in the command's environment, the call is not repeated. The failed output
// is kept with a warning, and only two requests reach the server.
TEST_F(ExecutorRunTest, HttpClientErrorWithoutRetryCarriesAWarning) {
  const Skill skill =
      make_skill("web-fetch", "web_fetch", "Fetch the page.\n", {{"scripts/fetch.py", kFetchPy}});
  const std::string script = (fs::path(*skill.source_dir) / "scripts" / "fetch.py").string();
  const std::string url = server_.base_url() + "/chat/completions";
  server_.enqueue(fake::tool_calls({fake::tool_call(
      "c1", "bash", {{"command", "__http_retry__=1 python " + script + " " + url}})}));
  server_.enqueue(fake::error(503, "busy"));
  SkillExecution run = executor().execute(skill, "fetch it");
  ordered_json entry = entries_of(run)[0];
  EXPECT_EQ(entry["warning"], "Non-fatal HTTP error detected (request failure).");
  EXPECT_TRUE(
      entry["result"].get<std::string>().starts_with("EXIT CODE: 1\nSTDOUT:\nHTTP error 503"));
  EXPECT_TRUE(run.outcome.success);  // a warned result is not classified
  EXPECT_EQ(server_.chat_requests().size(), 2u);
}

// A declared key counts as found when it has a non-empty value in the environment, or a non-empty
// value under its lower-case name in the configuration's env section. The missing list keeps the
// declared order.
TEST_F(ExecutorRunTest, RequiredKeysAreFoundInTheEnvironmentOrTheConfiguration) {
  Skill skill = playbook();
  EXPECT_TRUE(check_skill_keys(skill).ok);  // declares none

  skill.required_keys = {"SERPER_API_KEY", "OTHER_KEY", "TOKEN_SECRET"};
  // nullopt clears the variable for this scope, so nothing from the surrounding environment
  // satisfies the check.
  quorvan::testing::ScopedEnv unset_serper("SERPER_API_KEY", std::nullopt);
  quorvan::testing::ScopedEnv unset_other("OTHER_KEY", std::nullopt);
  SkillKeyCheck none = check_skill_keys(skill);
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.missing,
            (std::vector<std::string>{"SERPER_API_KEY", "OTHER_KEY", "TOKEN_SECRET"}));

  {
    quorvan::testing::ScopedEnv serper("SERPER_API_KEY", "s3cret");
    quorvan::testing::ScopedEnv empty("OTHER_KEY", "");
    // An empty value does not count, so OTHER_KEY stays missing while SERPER_API_KEY is found.
    EXPECT_EQ(check_skill_keys(skill).missing,
              (std::vector<std::string>{"OTHER_KEY", "TOKEN_SECRET"}));
  }
  // After the inner scope ends, the lower-case serper_api_key entry satisfies SERPER_API_KEY. The
  // empty other_key and the upper-case TOKEN_SECRET entry leave their keys missing.
  home_->set("env", {{"serper_api_key", "from-config"}, {"other_key", ""}, {"TOKEN_SECRET", "x"}});
  EXPECT_EQ(check_skill_keys(skill).missing,
            (std::vector<std::string>{"OTHER_KEY", "TOKEN_SECRET"}));
  // The configured key appears among the available keys under its upper-case name.
  EXPECT_TRUE(get_available_keys().contains("SERPER_API_KEY"));
}

// Four executions run at once on one executor. Which thread takes which queued answer is not
// fixed, so the test checks that all four files exist rather than pairing threads with files.
TEST_F(ExecutorRunTest, ExecutionsOnSeveralThreadsShareOneExecutor) {
  const Skill skill = playbook();
  SkillExecutor& shared = executor();
  constexpr int kThreads = 4;
  for (int i = 0; i < kThreads; ++i) {
    server_.enqueue(fake::tool_calls(
        {fake::tool_call("c", "file_create",
                         {{"path", "thread_" + std::to_string(i) + ".txt"}, {"content", "t"}})}));
  }
  std::vector<SkillExecution> runs(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // Each thread writes only its own slot of runs, which was sized beforehand, and every thread
    // is joined before any slot is read.
    threads.emplace_back([&, i] { runs[i] = shared.execute(skill, "q"); });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& run : runs) EXPECT_TRUE(run.outcome.success) << run.outcome.result.dump();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_TRUE(
        fs::exists(g_config.get_workspace_dir() / ("thread_" + std::to_string(i) + ".txt")));
  }
}

}  // namespace
}  // namespace quorvan::skill::testing
