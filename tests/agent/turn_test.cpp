// One turn, every outcome: which rows are stored and what the caller sees.
#include "agent/turn.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "storage/conversation_service.hpp"
#include "storage/database_manager.hpp"
#include "storage/session_service.hpp"
#include "support/temp_dir.hpp"
#include "support/turn_rows.hpp"

namespace quorvan::agent {
namespace {
namespace T = AGUIEventType;
using quorvan::testing::expect_turn_rows;
using quorvan::testing::TempHome;

enum class Outcome { kAnswer, kEmptyAnswer, kRunError, kCancelMidStream, kSinkThrows };

// A scripted run: started, a step, the answer streamed in two pieces, then
// the ending the outcome asks for.
TurnRunner scripted(Outcome outcome, CancelSource* cancel_source) {
  return [outcome, cancel_source](const std::string& session_id, const std::string&,
                                  const EventCallback& emit, const CancelToken& cancel) {
    auto record = [&](std::string_view type, const ordered_json& fields = ordered_json::object()) {
      if (cancel.cancelled()) throw Cancelled();
      emit(build_event(type, "run-1", session_id, fields));
    };
    record(T::RUN_STARTED);
    record(T::STEP_STARTED, {{"step", 2}});
    if (outcome == Outcome::kRunError) {
      record(T::RUN_ERROR, {{"message", "model unavailable"}});
      return;
    }
    const std::string answer = outcome == Outcome::kEmptyAnswer ? "" : "Paris is the capital.";
    record(T::TEXT_MESSAGE_START, {{"messageId", "m1"}});
    if (!answer.empty())
      record(T::TEXT_MESSAGE_CONTENT, {{"messageId", "m1"}, {"delta", "Paris "}});
    if (outcome == Outcome::kCancelMidStream) cancel_source->cancel();
    if (!answer.empty()) {
      record(T::TEXT_MESSAGE_CONTENT, {{"messageId", "m1"}, {"delta", "is the capital."}});
    }
    record(T::TEXT_MESSAGE_END, {{"messageId", "m1"}});
    record(T::RUN_FINISHED, {{"outputText", answer}, {"usage", {{"total_tokens", 77}}}});
  };
}

struct OutcomeCase {
  const char* name;
  Outcome outcome;
  bool answer_stored;
  bool finished;
  bool cancelled;
  bool throws;
  const char* run_error;
};

class TurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.init("sqlite:///" + (home_.path() / "quorvan.db").string());
    db_.create_tables();
    session_ = storage::SessionService(&db_).create({.title = "t"}).id;
  }
  std::vector<storage::ConversationRead> rows() {
    return storage::ConversationService(&db_).list_by_session(session_);
  }

  TempHome home_;
  storage::DatabaseManager db_;
  std::string session_;
};

TEST_F(TurnTest, EachOutcomeStoresItsRows) {
  const OutcomeCase cases[] = {
      {"answer", Outcome::kAnswer, true, true, false, false, ""},
      {"empty answer", Outcome::kEmptyAnswer, false, true, false, false, ""},
      {"RUN_ERROR", Outcome::kRunError, false, false, false, false, "model unavailable"},
      {"cancel mid-stream", Outcome::kCancelMidStream, false, false, true, false, ""},
      {"sink throws", Outcome::kSinkThrows, true, true, false, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session_ = storage::SessionService(&db_).create({.title = c.name}).id;
    CancelSource cancel;
    std::vector<std::string> seen;
    int stored_callbacks = 0;
    TurnOptions options;
    options.db = &db_;
    options.on_answer_stored = [&](const StoredRow& row) {
      ++stored_callbacks;
      EXPECT_FALSE(row.id.empty());
    };
    Turn turn(scripted(c.outcome, &cancel), options);
    auto sink = [&](const Event& event) {
      const std::string type = event["type"];
      seen.push_back(type);
      // The answer is stored before the finishing record reaches the caller.
      if (c.outcome == Outcome::kSinkThrows && type == T::RUN_FINISHED) {
        throw std::runtime_error("terminal closed");
      }
    };
    std::optional<TurnResult> result;
    if (c.throws) {
      EXPECT_THROW(turn.run(session_, "What is the capital of France?", sink, cancel.token()),
                   std::runtime_error);
    } else {
      result = turn.run(session_, "What is the capital of France?", sink, cancel.token());
    }
    expect_turn_rows(
        rows(), "What is the capital of France?",
        c.answer_stored ? std::optional<std::string>("Paris is the capital.") : std::nullopt);
    EXPECT_EQ(stored_callbacks, c.answer_stored ? 1 : 0);
    EXPECT_EQ(seen.front(), T::RUN_STARTED);
    if (!result) continue;
    EXPECT_EQ(result->answer.has_value(), c.answer_stored);
    EXPECT_EQ(result->finished, c.finished);
    EXPECT_EQ(result->cancelled, c.cancelled);
    EXPECT_EQ(result->run_error, c.run_error);
    EXPECT_EQ(result->steps, 2);
    EXPECT_EQ(result->user.id, rows()[0].id);
    if (c.answer_stored) {
      const auto stored = rows()[1];
      EXPECT_EQ(stored.meta_info["steps"], 2);
      EXPECT_EQ(stored.meta_info["tokens"], 77);
      EXPECT_EQ(result->answer->id, stored.id);
    }
  }
}

TEST_F(TurnTest, StoringFirstThenRunningGivesTheSameRows) {
  Turn turn(scripted(Outcome::kAnswer, nullptr), TurnOptions{&db_, nullptr});
  const StoredRow user = turn.store_user_row(session_, "What is the capital of France?");
  EXPECT_EQ(rows().size(), 1u);
  const TurnResult result = turn.run_stored(user, nullptr);
  ASSERT_TRUE(result.answer);
  expect_turn_rows(rows(), "What is the capital of France?", "Paris is the capital.");
}

TEST_F(TurnTest, NothingRunsWhenTheUserRowCannotBeStored) {
  bool ran = false;
  Turn turn([&](const std::string&, const std::string&, const EventCallback&,
                const CancelToken&) { ran = true; },
            TurnOptions{&db_, nullptr});
  EXPECT_ANY_THROW(turn.run("no-such-session", "hello", nullptr));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace quorvan::agent
