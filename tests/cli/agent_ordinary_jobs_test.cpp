// Ordinary work through `quorvan agent --json` end to end: the real agent,
// provider, executor, sandbox and built-in tools against the fake model
// server, in a temporary HOME. Texts that only look dangerous (data fed to a
// script, a Python program's own calls, files that quote error messages) do
// not stop a run; a refused command goes back to the model, which may take
// another way, and only the same refusal twice in a row ends the run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "cli_fixture.hpp"
#include "support/fake_llm_server.hpp"

namespace quorvan::testing {
namespace {
namespace fs = std::filesystem;

// Writes the outline it reads on standard input into the file named by
// --output, one slide per line.
const char* kMakeDeck =
    "import sys\n"
    "out = sys.argv[sys.argv.index('--output') + 1]\n"
    "slides = [l.strip() for l in sys.stdin if l.strip()]\n"
    "with open(out, 'w') as f:\n"
    "    for i, s in enumerate(slides, 1):\n"
    "        f.write(f'Slide {i}: {s}\\n')\n"
    "print('wrote', len(slides), 'slides to', out)\n";

// Fixture for agentic runs. Besides pointing the default profile at the fake server, it installs a
// skill "deck_maker" with a script under the data directory and creates the workspace folder.
class AgentOrdinaryJobs : public CliTest {
 protected:
  void SetUp() override {
    server_.start();
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"llm.profiles.default.base_url", server_.base_url()},
             {"llm.profiles.default.api_key", "sk-test"},
             {"llm.profiles.default.model", "openai/gpt-test"},
             {"llm.profiles.default.timeout", "30"}}) {
      ASSERT_EQ(quorvan({"config", "set", key, value}).status, 0) << key;
    }
    // The folder name is hyphenated while SKILL.md declares the name deck_maker. execute_skill
    // calls below use deck_maker.
    const fs::path skill = data_dir() / "skills" / "deck-maker";
    fs::create_directories(skill / "scripts");
    write_file(skill / "SKILL.md",
               "---\nname: deck_maker\ndescription: Turns an outline into slides.\n---\n"
               "Run scripts/make_deck.py with the outline on standard input.\n");
    // The script reads the outline from standard input and writes one numbered line per non-blank
    // input line.
    write_file(skill / "scripts" / "make_deck.py", kMakeDeck);
    fs::create_directories(workspace());
  }
  void TearDown() override { server_.stop(); }

  // All job files and relative paths in these tests resolve against this folder inside the
  // temporary HOME.
  fs::path workspace() const { return data_dir() / "workspace"; }

  // The intent and a one-step plan of an agentic run.
  void plan(const std::string& action) {
    // The intent reply picks the agentic mode. The plan that follows has a single step whose
    // action is the given text.
    server_.enqueue(fake::text(R"({"mode": "agentic", "task": "the task"})"));
    server_.enqueue(fake::text(
        ordered_json{{"goal", action},
                     {"steps", {{{"step_id", 1}, {"action", action}, {"expected_output", "done"}}}}}
            .dump()));
  }
  // The agent's call of a skill.
  void execute_skill(const std::string& id, const std::string& request) {
    // The model's reply is a tool call to execute_skill. The given id is the call id, and the
    // request is passed as the skill's args.
    server_.enqueue(fake::tool_calls({fake::tool_call(
        id, "execute_skill", {{"skill_name", "deck_maker"}, {"args", {{"request", request}}}})}));
  }
  // The executor's answer: one built-in tool call.
  void tool(const std::string& name, const ordered_json& args) {
    // Every built-in call uses the fixed id "t1". Each test queues at most one such call per skill
    // run.
    server_.enqueue(fake::tool_calls({fake::tool_call("t1", name, args)}));
  }
  // The step ends without a call, reflection finalizes, the answer streams.
  void finish(const std::string& answer) {
    // Three replies in order: the step's text with no tool call, a reflection that decides to
    // finalize, and the streamed final answer.
    server_.enqueue(fake::text("Step done."));
    server_.enqueue(fake::text(R"({"decision": "finalize", "reason": "done"})"));
    server_.enqueue(fake::text(answer));
  }

  // Runs the real agent with --json and parses every stdout line. An empty output is reported with
  // standard error, but the lines are still returned.
  std::vector<ordered_json> run_agent(const std::string& message) {
    const CliRun run = quorvan({"agent", "-m", message, "--json"});
    std::vector<ordered_json> lines;
    std::istringstream in(run.out);
    for (std::string line; std::getline(in, line);) lines.push_back(ordered_json::parse(line));
    EXPECT_FALSE(lines.empty()) << run.err;
    return lines;
  }

  // Each TOOL_CALL_RESULT record carries its result as a JSON string, so that string is parsed
  // again to reach fields such as ok, summary and diagnostics.
  static std::vector<ordered_json> tool_results(const std::vector<ordered_json>& lines) {
    std::vector<ordered_json> out;
    for (const auto& line : lines) {
      if (line["type"] == "TOOL_CALL_RESULT")
        out.push_back(ordered_json::parse(line["result"].get<std::string>()));
    }
    return out;
  }

  FakeLlmServer server_;
};

TEST_F(AgentOrdinaryJobs, OrdinaryJobsEndWithTheirAnswerAndFiles) {
  // Reading tools may reach the scratchpads; the test HOME lies in the
  // system's temporary folder, so that folder is pointed elsewhere.
  const fs::path tmp = home_.path() / "tmp";
  fs::create_directories(tmp);
  ScopedEnv tmpdir("TMPDIR", tmp.string());
  // A scratchpad file placed under the data directory's context folder, outside the workspace. It
  // is later read by its absolute path.
  const fs::path scratchpad = data_dir() / "context" / "2026-01-02" / "scratchpad_old.md";
  write_file(scratchpad, "## section-1\nThe user prefers metric units.\n");
  // These notes quote error-style text. Reading them must not be taken as the tool failing.
  write_file(workspace() / "notes.txt",
             "Build log:\nerror: missing required argument --name\nInvalid input was retried.\n");

  // Two outline lines that sound destructive ("Reboot", "Drop table"). They are only data piped
  // into the script, so they must not be refused.
  const std::string outline =
      "Reboot the router on Friday\nDrop table staging_events after the export\n";
  // Each job supplies the executor's reply. It also gives text the single tool result must
  // contain, and optionally a file and the exact text that file must hold afterwards.
  const struct {
    const char* name;
    std::function<void()> executor_answer;
    const char* expect_in_result;
    fs::path file;
    const char* file_text;
  } jobs[] = {
      {"deck whose outline says reboot and drop table",
       [&] {
         // The outline goes in through the stdin field, so the command line itself holds only the
         // script path and --output.
         tool("bash", {{"command", "python scripts/make_deck.py --output " +
                                       (workspace() / "deck.txt").string()},
                       {"stdin", outline}});
       },
       "wrote 2 slides", workspace() / "deck.txt",
       "Slide 1: Reboot the router on Friday\nSlide 2: Drop table staging_events after the "
       "export\n"},
      {"notes quoting an error message",
       [&] {
         // A path relative to the workspace.
         tool("read_file", {{"path", "notes.txt"}});
       },
       "missing required argument",
       {},
       ""},
      {"script that shuts down logging and resets colours",
       [&] {
         // Here the executor replies with a fenced Python block instead of a tool call. The block
         // drops and recreates a table in a workspace database, writes report.txt, prints colour
         // escape codes around "done" and shuts down logging.
         server_.enqueue(
             fake::text("```python\nimport logging, sqlite3\nlogging.basicConfig()\n"
                        "con = sqlite3.connect(r'" +
                        (workspace() / "events.db").string() +
                        "')\ncon.execute('DROP TABLE IF EXISTS staging_events')\n"
                        "con.execute('CREATE TABLE staging_events (x)')\ncon.commit()\n"
                        "open(r'" +
                        (workspace() / "report.txt").string() +
                        "', 'w').write('report ready')\nprint(\"\\x1b[1mdone\\x1b[0m\")\n"
                        "logging.shutdown()\n```"));
       },
       "done", workspace() / "report.txt", "report ready"},
      {"archived history read from the scratchpad",
       [&] {
         // The absolute scratchpad path, which lies outside the workspace.
         tool("read_file", {{"path", scratchpad.string()}});
       },
       "prefers metric units",
       {},
       ""},
  };
  // Every job gets a freshly scripted run: plan, one skill call, the job's executor answer, then
  // finish. All of it runs against the same server and HOME.
  for (const auto& job : jobs) {
    SCOPED_TRACE(job.name);
    plan("do the job");
    execute_skill("c1", "do the job");
    job.executor_answer();
    finish("All done.");
    const auto lines = run_agent("please do the job");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["type"], "RUN_FINISHED");
    EXPECT_EQ(lines.back()["reason"], "final_answer_generated") << lines.back().dump();
    const auto results = tool_results(lines);
    // Exactly one TOOL_CALL_RESULT record per job, and it must report ok.
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["ok"], true) << results[0].dump();
    EXPECT_NE(results[0].dump().find(job.expect_in_result), std::string::npos) << results[0].dump();
    if (!job.file.empty()) EXPECT_EQ(read_file(job.file), job.file_text);
    // No queued reply is left over, so the run made exactly as many model calls as were scripted.
    EXPECT_EQ(server_.pending_replies(), 0u);
  }
}

TEST_F(AgentOrdinaryJobs, ARefusedCommandGoesBackToTheModelWhichTakesAnotherWay) {
  // The folder exists so that success can later be shown by its absence.
  fs::create_directories(workspace() / "old-build");
  plan("clean up");
  execute_skill("c1", "remove the old build");
  // The first skill run asks for a sudo rm -rf. The policy refuses this command.
  tool("bash", {{"command", "sudo rm -rf " + (workspace() / "old-build").string()}});
  // After the refusal, the model calls the skill again with a different request.
  execute_skill("c2", "remove the old build without sudo");
  // The second command has no sudo and runs in the workspace, so "old-build" is a relative path
  // there.
  tool("bash",
       {{"command", "rm -r old-build && echo removed"}, {"work_dir", workspace().string()}});
  finish("Cleaned.");
  const auto lines = run_agent("clean up the workspace");
  EXPECT_EQ(lines.back()["reason"], "final_answer_generated") << lines.back().dump();
  const auto results = tool_results(lines);
  ASSERT_EQ(results.size(), 2u);
  // The first result is the refusal. Its diagnostics name the policy error and the exact refused
  // command text.
  EXPECT_EQ(results[0]["ok"], false);
  EXPECT_EQ(results[0]["diagnostics"]["error_type"], "policy_blocked");
  EXPECT_EQ(results[0]["diagnostics"]["error_detail"]["refused"],
            "sudo rm -rf " + (workspace() / "old-build").string());
  EXPECT_TRUE(results[0]["summary"].get<std::string>().starts_with("Blocked by policy: "));
  EXPECT_EQ(results[1]["ok"], true) << results[1].dump();
  // The folder is gone only if the second command actually ran.
  EXPECT_FALSE(fs::exists(workspace() / "old-build"));
  // The refusal reached the model in the next request.
  EXPECT_NE(server_.chat_requests()[4].body.find("Blocked by policy"), std::string::npos);
}

// The same refused command is queued for two skill calls in a row. No finish replies are queued,
// because the run must stop before it needs them.
TEST_F(AgentOrdinaryJobs, TheSameRefusalTwiceInARowEndsTheRunNamingIt) {
  plan("clean up");
  execute_skill("c1", "wipe");
  tool("bash", {{"command", "git push --force origin main"}});
  execute_skill("c2", "wipe again");
  tool("bash", {{"command", "git push --force origin main"}});
  const auto lines = run_agent("publish the branch");
  EXPECT_EQ(lines.back()["type"], "RUN_FINISHED");
  // The second identical refusal ends the run with this reason, and the output text quotes the
  // refused command.
  EXPECT_EQ(lines.back()["reason"], "execute_skill_abort");
  const std::string text = lines.back()["outputText"];
  EXPECT_NE(text.find("twice in a row"), std::string::npos) << text;
  EXPECT_NE(text.find("git push --force origin main"), std::string::npos) << text;
  EXPECT_EQ(server_.pending_replies(), 0u);
}

// The skill's executor answers with a [NOT_RELEVANT] marker instead of doing the work.
TEST_F(AgentOrdinaryJobs, ANotRelevantSkillIsLeftAsideForTheRun) {
  plan("summarise");
  execute_skill("c1", "summarise the notes");
  server_.enqueue(fake::text("[NOT_RELEVANT] this skill makes slides"));
  // The skill is now blocked, so this second call produces no tool result. Its queued reply is
  // still consumed as a model answer, because pending_replies must reach zero.
  execute_skill("c2", "summarise the notes again");  // dropped: the skill is blocked
  server_.enqueue(fake::text(R"({"decision": "finalize", "reason": "done"})"));
  server_.enqueue(fake::text("Nothing to summarise with that skill."));
  const auto lines = run_agent("summarise my notes");
  EXPECT_EQ(lines.back()["reason"], "final_answer_generated") << lines.back().dump();
  const auto results = tool_results(lines);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["summary"], "[NOT_RELEVANT] this skill makes slides");
  // The marker text becomes the summary, and the diagnostics flag the result as not relevant.
  EXPECT_EQ(results[0]["diagnostics"]["not_relevant"], true);
  EXPECT_EQ(server_.pending_replies(), 0u);
}

// Whether a process whose command line holds `needle` is still running.
bool process_running_with(const std::string& needle) {
  // Scans every /proc entry. Entries that are not processes, or whose cmdline cannot be read, give
  // an empty string and never match.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The arguments in cmdline are separated by NUL bytes. These become spaces so that a
    // multi-word needle can match across arguments.
    std::replace(line.begin(), line.end(), '\0', ' ');
    // Requiring "sleep" as well keeps the needle from matching an unrelated process that happens
    // to contain the same digits.
    if (line.find(needle) != std::string::npos && line.find("sleep") != std::string::npos)
      return true;
  }
  return false;
}

// Ctrl+C while a skill's command runs ends the whole run at once: the
// command's process is gone, the program exits 130 and stores no answer.
TEST_F(AgentOrdinaryJobs, AnInterruptDuringASkillsCommandEndsTheRunAtOnce) {
  // This marker file appears only once the skill's bash command has actually started.
  const fs::path started = workspace() / "started";
  plan("make the deck slowly");
  execute_skill("c1", "make the deck");
  // The unusual duration 31.25 makes the command's processes findable in /proc afterwards by that
  // exact text.
  tool("bash", {{"command", "touch " + started.string() + " && sleep 31.25"}});
  // This answer would only appear if the run went on after the interrupt.
  finish("never reached");

  // Only standard output is piped. Standard error stays inherited from the test.
  int out_pipe[2];
  ASSERT_EQ(::pipe(out_pipe), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    // The real CLI binary is started directly with --json, so the output can be checked for the
    // answer text.
    std::vector<std::string> argv = {QUORVAN_CLI_PATH, "agent", "-m", "make a deck", "--json"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  // The wait for the command is bounded at 60 seconds, polled every 20 ms.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(started) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(started)) << "the skill's command never started";
  // A short pause so the sleep is running, not just starting, when the interrupt arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  // Timing starts at the interrupt, so the check below measures only how long shutdown takes.
  const auto interrupted = std::chrono::steady_clock::now();
  ::kill(pid, SIGINT);
  std::string out;
  char buffer[4096];
  // Reads until end of file, which comes only once nothing holds the pipe's write end open any
  // more.
  for (ssize_t n; (n = ::read(out_pipe[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  ::close(out_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const auto took = std::chrono::steady_clock::now() - interrupted;
  ASSERT_TRUE(WIFEXITED(status)) << out;
  // 130 is the exit status the program uses for an interrupted run.
  EXPECT_EQ(WEXITSTATUS(status), 130) << out;
  // A generous bound for a loaded machine; the command would run 31 s.
  EXPECT_LT(took, std::chrono::seconds(5));
  // The run stored and printed no final answer.
  EXPECT_EQ(out.find("never reached"), std::string::npos);
  bool gone = false;
  // Polls up to 100 times, 20 ms apart, so the sleep process has about 2 s to disappear.
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = !process_running_with("31.25");
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone) << "the skill's command outlived the run";
}

}  // namespace
}  // namespace quorvan::testing
