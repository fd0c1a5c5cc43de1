// `quorvan agent` end to end: the real program, the real agent and skill
// gateway, against the fake model server, in a temporary HOME.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "cli_fixture.hpp"
#include "support/fake_llm_server.hpp"
#include "support/temp_dir.hpp"

namespace quorvan::testing {
namespace {

// Fixture that runs the real program against a fake model server. Each test starts with the
// default profile pointed at that server, and the server is stopped after the test.
class AgentEndToEnd : public CliTest {
 protected:
  void SetUp() override {
    // The server must be listening before its base_url is written into the configuration below.
    server_.start();
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"llm.profiles.default.base_url", server_.base_url()},
             {"llm.profiles.default.api_key", "sk-test"},
             {"llm.profiles.default.model", "openai/gpt-test"},
             {"llm.profiles.default.timeout", "10"}}) {
      // Each setting is written through the program's own `config set`. A failure stops SetUp at
      // once and names the key that failed.
      ASSERT_EQ(quorvan({"config", "set", key, value}).status, 0) << key;
    }
  }
  void TearDown() override { server_.stop(); }

  // A direct run costs two model calls: the intent reply, which picks mode "direct", and then the
  // answer text. Both are queued in that order.
  void answer_directly(const std::string& text) {
    server_.enqueue(fake::text(R"({"mode": "direct", "task": "answer"})"));
    server_.enqueue(fake::text(text));
  }

  // Each line of output is parsed as a separate JSON value. A line that is not JSON throws, which
  // fails the test.
  static std::vector<ordered_json> records(const std::string& out) {
    std::vector<ordered_json> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(ordered_json::parse(line));
    return lines;
  }

  FakeLlmServer server_;
};

TEST_F(AgentEndToEnd, JsonLinesAndTheStoredExchangeContinue) {
  answer_directly("Hello from the model.");
  const CliRun first = quorvan({"agent", "-m", "my name is Ada", "--json"});
  ASSERT_EQ(first.status, 0) << first.err;
  const auto lines = records(first.out);  // every line is one record
  // At least four records are expected: a start, a finish and some records between them.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines.front()["type"], "RUN_STARTED");
  EXPECT_EQ(lines.back()["type"], "RUN_FINISHED");
  EXPECT_EQ(lines.back()["outputText"], "Hello from the model.");

  answer_directly("You are Ada.");
  // `--last` resumes the session the first run stored. The second answer can only name Ada if that
  // history reaches the model.
  const CliRun second = quorvan({"agent", "--last", "-m", "what is my name?", "--no-markdown"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.out.find("You are Ada."), std::string::npos) << second.out;
  // The continued run sent the stored exchange to the model.
  const std::string body = server_.chat_requests().back().body;
  EXPECT_NE(body.find("my name is Ada"), std::string::npos);
  EXPECT_NE(body.find("Hello from the model."), std::string::npos);

  // Listing sessions must still succeed after two stored runs.
  const CliRun sessions = quorvan({"sessions", "list"});
  ASSERT_EQ(sessions.status, 0) << sessions.err;
}

TEST_F(AgentEndToEnd, StartUpInstallsTheBuiltInSkills) {
  const CliRun skills = quorvan({"skills", "list"});
  ASSERT_EQ(skills.status, 0) << skills.err;
  // Folder names use hyphens, such as "image-analysis", while the listed names use underscores,
  // such as "image_analysis".
  for (const char* folder : {"docx", "filesystem", "image-analysis", "pdf", "pptx", "skill-creator",
                             "uv-pip-install", "web-search", "xlsx"}) {
    std::string name = folder;
    std::replace(name.begin(), name.end(), '-', '_');  // skill names are snake case
    EXPECT_NE(skills.out.find(name), std::string::npos) << name;
    // Installation copies each built-in skill into the data directory of the temporary HOME, with
    // its SKILL.md.
    EXPECT_TRUE(std::filesystem::exists(data_dir() / "skills" / folder / "SKILL.md")) << folder;
  }
}

// Only the intent call gets a queued reply. Every later request falls back to the default 500
// reply, so the next model call fails.
TEST_F(AgentEndToEnd, AModelFailureEndsTheRunWithOneError) {
  server_.enqueue(fake::text(R"({"mode": "direct", "task": "answer"})"));
  server_.set_default_reply(fake::error(500, "provider down"));
  const CliRun run = quorvan({"agent", "-m", "hi", "--json"});
  EXPECT_NE(run.status, 0);
  const auto lines = records(run.out);
  ASSERT_FALSE(lines.empty());
  // However many records came before it, the run ends with exactly this error record rather than
  // RUN_FINISHED.
  EXPECT_EQ(lines.back()["type"], "RUN_ERROR");
}

// A model that answers the intent and plan questions in prose is only noted
// in the log file; a model that fails is still reported on the terminal.
TEST_F(AgentEndToEnd, ProseInsteadOfJsonStaysInTheLogFile) {
  // Joins every file in the logs folder into one string. Passing an error_code means a missing
  // folder yields an empty string instead of throwing.
  const auto log_text = [this] {
    std::string all;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(data_dir() / "logs", ec)) {
      all += read_file(entry.path());
    }
    return all;
  };
  // Both replies are prose rather than the JSON the intent and plan steps read.
  server_.enqueue(fake::text("You want a greeting, I think."));  // intent
  server_.enqueue(fake::text("First greet, then wave."));        // plan
  // The step, the reflection and the final answer all get this default prose. The reflection
  // therefore also sees non-JSON, and the test expects that to be logged too.
  server_.set_default_reply(fake::text("Hello there."));
  const CliRun prose = quorvan({"agent", "-m", "hi", "--no-markdown"});
  EXPECT_EQ(prose.status, 0) << prose.err;
  EXPECT_NE(prose.out.find("Hello there."), std::string::npos) << prose.out;
  // None of the three JSON complaints may reach standard error; they appear only in the log.
  EXPECT_EQ(prose.err.find("JSON"), std::string::npos) << prose.err;
  EXPECT_EQ(prose.err.find("Intent recognition"), std::string::npos) << prose.err;
  EXPECT_EQ(prose.err.find("Plan generation"), std::string::npos) << prose.err;
  EXPECT_EQ(prose.err.find("Reflection"), std::string::npos) << prose.err;
  const std::string logged = log_text();
  EXPECT_NE(logged.find("Intent recognition: the model did not answer in JSON"), std::string::npos);
  EXPECT_NE(logged.find("Plan generation: the model did not answer in JSON"), std::string::npos);
  EXPECT_NE(logged.find("Reflection: the model did not answer in JSON"), std::string::npos);

  // The look-alike that is a real failure: a model call fails, which the
  // terminal still shows.
  server_.set_default_reply(std::nullopt);
  // The queued 400 is served first, to the intent call. All later calls get "Answered anyway."
  // from the new default. The exit status is left unchecked; only the message on standard error
  // counts.
  server_.enqueue(fake::error(400, "bad request from the provider"));
  server_.set_default_reply(fake::text("Answered anyway."));
  const CliRun failed = quorvan({"agent", "-m", "hi again", "--no-markdown"});
  EXPECT_NE(failed.err.find("bad request from the provider"), std::string::npos) << failed.err;
}

TEST_F(AgentEndToEnd, UnusableEmbeddingSettingsDegradeSkillSearchOnly) {
  // The two URLs below name two kinds of unusable embedding endpoint.
  const struct {
    const char* url;
    const char* warning;  // on standard error, once; nullptr: none required
  } settings[] = {
      {"localhost:8000/v1", "skills.retrieval.embedding_base_url is not usable"},
      {"http://127.0.0.1:9/v1", nullptr},  // nothing listens there
  };
  // Both settings are tried on the same HOME, one after the other. The second setting replaces the
  // first.
  for (const auto& setting : settings) {
    SCOPED_TRACE(setting.url);
    ASSERT_EQ(quorvan({"config", "set", "skills.retrieval.embedding_base_url", setting.url}).status,
              0);
    answer_directly("Still here.");
    const CliRun run = quorvan({"agent", "-m", "hi", "--no-markdown"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("Still here."), std::string::npos) << run.out;
    // Neither setting may turn into a skill sync failure. The chat answer must still arrive.
    EXPECT_EQ(run.err.find("skill sync failed"), std::string::npos) << run.err;
    if (setting.warning) {
      const std::size_t at = run.err.find(setting.warning);
      EXPECT_NE(at, std::string::npos) << run.err;
      // The first and last occurrence being at the same position means the warning appears exactly
      // once.
      EXPECT_EQ(at, run.err.rfind(setting.warning)) << "one warning";
      // The warning names the setting but must not print the configured URL.
      EXPECT_EQ(run.err.find(setting.url), std::string::npos) << "the value is not repeated";
    }
  }
}

}  // namespace
}  // namespace quorvan::testing
