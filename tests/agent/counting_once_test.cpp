// Each text is tokenized once: whole runs through QuorvanAgent, with the
// tokenizer's counting hook recording every text it is handed, must never
// hand it the same text twice (whatever the trace level, however many model
// calls the run makes, whether the history was just written or loaded).
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/quorvan_agent.hpp"
#include "fake_gateway.hpp"
#include "phase_fixture.hpp"
#include "storage/conversation_service.hpp"
#include "storage/database_manager.hpp"
#include "storage/session_service.hpp"
#include "util/bpe_encoding.hpp"
#include "util/logger.hpp"
#include "util/token_counter.hpp"

namespace quorvan::agent {
namespace {

namespace fake = quorvan::testing::fake;

ordered_json intent(const std::string& mode) {
  return fake::text(ordered_json{{"mode", mode}, {"task", "Write a note"}}.dump());
}

ordered_json skill_call(const std::string& id) {
  return fake::tool_calls({fake::tool_call(
      id, "execute_skill", {{"skill_name", "alpha"}, {"request", "write part " + id}})});
}

// Records how often each (encoding, text) pair reaches the tokenizer.
class CountRecorder {
 public:
  CountRecorder() {
    BpeEncoding::set_observer([this](const BpeEncoding& encoding, std::string_view text) {
      std::lock_guard lock(mutex_);
      ++seen_[{encoding.name(), std::string(text)}];
    });
  }
  ~CountRecorder() { BpeEncoding::set_observer(nullptr); }
  // Texts counted more than once, each cut to 60 bytes for the failure message.
  std::vector<std::string> repeated() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [key, times] : seen_)
      if (times > 1)
        out.push_back(key.first + " x" + std::to_string(times) + ": " + key.second.substr(0, 60));
    return out;
  }
  std::size_t distinct() const {
    std::lock_guard lock(mutex_);
    return seen_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, int> seen_;
};

// One run shape: the replies of its model calls in order, and whether the
// session already holds stored rows that the run loads.
struct Shape {
  const char* name;
  std::vector<ordered_json> replies;
  bool stored_history;
  int runs;  // runs of the same session, each storing its exchange as a front end does
};

std::vector<Shape> shapes() {
  const ordered_json plan = fake::text(
      R"({"goal":"Write a note","steps":[{"step_id":1,"action":"write","expected_output":"note"}]})");
  const ordered_json finalize = fake::text(R"({"decision":"finalize","reason":"done"})");
  return {
      {"direct answer", {intent("direct"), fake::text("Hello there.")}, false, 1},
      {"direct answer over stored history",
       {intent("direct"), fake::text("Your name is Ada.")},
       true,
       1},
      {"plan with one tool call",
       {intent("agentic"), plan, skill_call("c1"), fake::text("written"), finalize,
        fake::text("The note is written.")},
       false,
       1},
      {"plan with three tool calls over stored history",
       // Three tool rounds use up the step's work iterations; reflection follows.
       {intent("agentic"), plan, skill_call("c1"), skill_call("c2"), skill_call("c3"), finalize,
        fake::text("The note is written.")},
       true,
       1},
      {"second run loads the first run's exchange",
       {intent("direct"), fake::text("First answer."), intent("direct"),
        fake::text("Second answer.")},
       false,
       2},
  };
}

class CountingOnce : public quorvan::testing::PhaseTest,
                     public ::testing::WithParamInterface<std::tuple<Shape, bool>> {
 protected:
  void SetUp() override {
    PhaseTest::SetUp();
    clear_token_cache();
    db_.init((home_.path() / "agent.db").string());
    db_.create_tables();
    gateway_->local = {quorvan::testing::manifest("alpha", "local")};
    previous_level_ = get_logger()->level();
    get_logger()->set_level(std::get<1>(GetParam()) ? spdlog::level::debug : spdlog::level::info);
  }
  void TearDown() override {
    get_logger()->set_level(previous_level_);
    clear_token_cache();
    PhaseTest::TearDown();
  }

  std::unique_ptr<QuorvanAgent> make_agent() {
    QuorvanAgentOptions options;
    options.gateway = gateway_;
    options.llm = std::shared_ptr<llm::LLMClient>(client_.get(), [](llm::LLMClient*) {});
    options.config = config_.get();
    options.db = &db_;
    options.context_hooks.config = config_.get();
    options.context_hooks.llm = client_.get();
    options.capture_environment = [] { return EnvironmentSnapshot{}; };
    return std::make_unique<QuorvanAgent>(std::move(options));
  }

  storage::DatabaseManager db_;
  std::shared_ptr<quorvan::testing::FakeGateway> gateway_ =
      std::make_shared<quorvan::testing::FakeGateway>();
  spdlog::level::level_enum previous_level_{};
};

TEST_P(CountingOnce, NoTextIsTokenizedTwice) {
  const Shape& shape = std::get<0>(GetParam());
  for (const auto& reply : shape.replies) server_.enqueue(reply);
  storage::SessionService sessions(&db_);
  storage::ConversationService conversations(&db_);
  const std::string id = sessions.create({.title = "t"}).id;
  if (shape.stored_history) {
    for (int i = 0; i < 6; ++i) {
      conversations.create({.session_id = id,
                            .role = "user",
                            .title = "",
                            .content = "my name is Ada, part " + std::to_string(i)});
      conversations.create({.session_id = id,
                            .role = "assistant",
                            .title = "",
                            .content = "Hello Ada, noted part " + std::to_string(i)});
    }
  }

  CountRecorder recorder;
  auto agent = make_agent();
  for (int run = 0; run < shape.runs; ++run) {
    const std::string message = "please use alpha to write a note, run " + std::to_string(run);
    // As the front ends do: the user's row, then the run, then the answer's row.
    conversations.create({.session_id = id,
                          .role = "user",
                          .title = "",
                          .content = message,
                          .tokens = static_cast<std::int64_t>(estimate_tokens(message))});
    std::vector<Event> events;
    agent->reply_stream(
        id, message, [&](const Event& e) { events.push_back(e); }, {}, std::nullopt);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["type"], "RUN_FINISHED") << events.back().dump();
    const std::string answer = events.back().value("outputText", "");
    conversations.create({.session_id = id,
                          .role = "assistant",
                          .title = "",
                          .content = answer,
                          .tokens = static_cast<std::int64_t>(estimate_tokens(answer))});
  }
  EXPECT_EQ(server_.pending_replies(), 0u);
  EXPECT_GT(recorder.distinct(), 0u);
  EXPECT_EQ(recorder.repeated(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(RunShapes, CountingOnce,
                         ::testing::Combine(::testing::ValuesIn(shapes()), ::testing::Bool()),
                         [](const auto& info) {
                           std::string name = std::get<0>(info.param).name;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name + (std::get<1>(info.param) ? "_traced" : "_untraced");
                         });

}  // namespace
}  // namespace quorvan::agent
