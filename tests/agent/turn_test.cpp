// One turn, every outcome: which rows are stored and what the caller sees.
#include "agent/turn.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "agent/run_activity.hpp"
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

// The endings a scripted run can take; kSinkThrows runs like kAnswer, and the test's sink throws
// instead.
enum class Outcome { kAnswer, kEmptyAnswer, kRunError, kCancelMidStream, kSinkThrows };

// A scripted run: started, a step, the answer streamed in two pieces, then
// the ending the outcome asks for.
TurnRunner scripted(Outcome outcome, CancelSource* cancel_source) {
  return [outcome, cancel_source](const std::string& session_id, const std::string&,
                                  const EventCallback& emit, const CancelToken& cancel) {
    // Each record checks the token before emitting and throws Cancelled, so a cancel takes effect
    // at the next record, not where cancel() is called.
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
    // Cancelling after the first delta "Paris " makes the second delta throw. The stored row then
    // holds "Paris", without the trailing space.
    if (outcome == Outcome::kCancelMidStream) cancel_source->cancel();
    if (!answer.empty()) {
      record(T::TEXT_MESSAGE_CONTENT, {{"messageId", "m1"}, {"delta", "is the capital."}});
    }
    record(T::TEXT_MESSAGE_END, {{"messageId", "m1"}});
    // The usage total_tokens of 77 is what the stored answer's meta keeps as tokens.
    record(T::RUN_FINISHED, {{"outputText", answer}, {"usage", {{"total_tokens", 77}}}});
  };
}

// One row of the outcome table gives the expected answer content and the expected finished,
// cancelled and run_error values. A case with throws set expects run() to throw, leaving no result
// to check.
struct OutcomeCase {
  const char* name;
  Outcome outcome;
  const char* answer;  // the stored answer row's content; null: none
  bool finished;
  bool cancelled;
  bool throws;
  const char* run_error;
};

class TurnTest : public ::testing::Test {
 protected:
  // Each test gets a fresh SQLite file in a temporary home, with the tables created and a session
  // to store rows in.
  void SetUp() override {
    db_.init("sqlite:///" + (home_.path() / "quorvan.db").string());
    db_.create_tables();
    session_ = storage::SessionService(&db_).create({.title = "t"}).id;
  }
  // The checks below take the user row as the first entry and the answer as the second.
  std::vector<storage::ConversationRead> rows() {
    return storage::ConversationService(&db_).list_by_session(session_);
  }

  TempHome home_;
  storage::DatabaseManager db_;
  std::string session_;
};

TEST_F(TurnTest, EachOutcomeStoresItsRows) {
  const OutcomeCase cases[] = {
      {"answer", Outcome::kAnswer, "Paris is the capital.", true, false, false, ""},
      {"empty answer", Outcome::kEmptyAnswer, nullptr, true, false, false, ""},
      {"RUN_ERROR", Outcome::kRunError, nullptr, false, false, false, "model unavailable"},
      // A stopped run keeps what it had said, marked as stopped.
      {"cancel mid-stream", Outcome::kCancelMidStream, "Paris", false, true, false, ""},
      {"sink throws", Outcome::kSinkThrows, "Paris is the capital.", true, false, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new session per case keeps one case's rows out of the next case's checks.
    session_ = storage::SessionService(&db_).create({.title = c.name}).id;
    CancelSource cancel;
    std::vector<std::string> seen;
    int stored_callbacks = 0;
    TurnOptions options;
    options.db = &db_;
    // The callback must fire exactly once for each stored answer row, and only with a non-empty
    // id.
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
    // When the sink throws, the answer row is already stored, so rows are still checked even
    // though run() gave no result.
    if (c.throws) {
      EXPECT_THROW(turn.run(session_, "What is the capital of France?", sink, cancel.token()),
                   std::runtime_error);
    } else {
      result = turn.run(session_, "What is the capital of France?", sink, cancel.token());
    }
    const bool answer_stored = c.answer != nullptr;
    expect_turn_rows(rows(), "What is the capital of France?",
                     answer_stored ? std::optional<std::string>(c.answer) : std::nullopt);
    EXPECT_EQ(stored_callbacks, answer_stored ? 1 : 0);
    EXPECT_EQ(seen.front(), T::RUN_STARTED);
    if (!result) continue;
    EXPECT_EQ(result->answer.has_value(), answer_stored);
    EXPECT_EQ(result->stopped_row, c.cancelled);
    EXPECT_EQ(result->finished, c.finished);
    EXPECT_EQ(result->cancelled, c.cancelled);
    EXPECT_EQ(result->run_error, c.run_error);
    // steps is 2 for every outcome because each script starts step 2 before it ends.
    EXPECT_EQ(result->steps, 2);
    EXPECT_EQ(result->user.id, rows()[0].id);
    if (answer_stored) {
      const auto stored = rows()[1];
      EXPECT_EQ(stored.meta_info["steps"], 2);
      EXPECT_EQ(stored.meta_info.contains("stopped"), c.cancelled);
      // The provider's usage comes with the finishing record only.
      EXPECT_EQ(stored.meta_info.contains("tokens"), !c.cancelled);
      if (!c.cancelled) EXPECT_EQ(stored.meta_info["tokens"], 77);
      EXPECT_EQ(result->answer->id, stored.id);
    }
  }
}

// An agentic run: a step that says something and calls two tools (one of an
// MCP server, one failing), then the final answer.
TurnRunner agentic(bool stop_in_tool, CancelSource* cancel_source) {
  return [stop_in_tool, cancel_source](const std::string& session_id, const std::string&,
                                       const EventCallback& emit, const CancelToken& cancel) {
    auto record = [&](std::string_view type, const ordered_json& fields = ordered_json::object()) {
      if (cancel.cancelled()) throw Cancelled();
      emit(build_event(type, "run-2", session_id, fields));
    };
    auto message = [&](const std::string& id, const std::string& text) {
      record(T::TEXT_MESSAGE_START, {{"messageId", id}});
      record(T::TEXT_MESSAGE_CONTENT, {{"messageId", id}, {"delta", text}});
      record(T::TEXT_MESSAGE_END, {{"messageId", id}});
    };
    record(T::RUN_STARTED);
    record(T::STEP_STARTED, {{"step", 1}});
    message("m1", "I'll list the files in data.csv.");
    // The MCP server and tool names given here appear in the stored activity as server and tool.
    record(T::TOOL_CALL_START, {{"step", 1},
                                {"toolCallId", "c1"},
                                {"toolName", "files/list"},
                                {"mcpServer", "files"},
                                {"mcpTool", "list"}});
    // Cancelling once the first tool has started makes its result record throw, so that tool stays
    // running in the stored activity.
    if (stop_in_tool) cancel_source->cancel();
    record(T::TOOL_CALL_RESULT,
           {{"step", 1}, {"toolCallId", "c1"}, {"toolName", "files/list"}, {"result", "a.txt"}});
    record(T::TOOL_CALL_START, {{"step", 1}, {"toolCallId", "c2"}, {"toolName", "shell"}});
    record(T::TOOL_CALL_RESULT, {{"step", 1},
                                 {"toolCallId", "c2"},
                                 {"toolName", "shell"},
                                 {"result", R"({"ok":false,"summary":"denied"})"}});
    record(T::STEP_FINISHED, {{"step", 1}, {"status", "done"}});
    // Step 2 has no text and no tools, so the expected activity lists step 1 alone.
    record(T::STEP_STARTED, {{"step", 2}});
    record(T::STEP_FINISHED, {{"step", 2}, {"status", "finalize"}});
    message("m2", "I listed the files.");
    record(T::RUN_FINISHED, {{"outputText", "I listed the files."}, {"contextTokens", 1234}});
  };
}

TEST_F(TurnTest, TheAnswerKeepsWhatTheRunDidAndItsContextSize) {
  // With no sink and no cancel token, run() still stores both rows, and contextTokens ends up in
  // meta as context_tokens.
  Turn turn(agentic(false, nullptr), TurnOptions{&db_, nullptr});
  const TurnResult result = turn.run(session_, "list my files", nullptr);
  ASSERT_TRUE(result.answer);
  expect_turn_rows(rows(), "list my files", "I listed the files.");
  const ordered_json meta = rows()[1].meta_info;
  EXPECT_EQ(meta["context_tokens"], 1234);
  // The shell result parses to ok:false and is stored with status error, while the listing is
  // success. Both keep their raw result text.
  const ordered_json expected = ordered_json::parse(R"([
    {"step": 1, "status": "done", "text": "I'll list the files in data.csv.",
     "tools": [{"name": "files/list", "server": "files", "tool": "list", "status": "success",
                "result": "a.txt"},
               {"name": "shell", "status": "error",
                "result": "{\"ok\":false,\"summary\":\"denied\"}"}]}])");
  // The final answer is the row's content, not a step's text again.
  EXPECT_EQ(meta["activity"], expected);
}

TEST_F(TurnTest, AStopDuringAToolCallKeepsTheStepsSoFar) {
  CancelSource cancel;
  Turn turn(agentic(true, &cancel), TurnOptions{&db_, nullptr});
  const TurnResult result = turn.run(session_, "list my files", nullptr, cancel.token());
  EXPECT_TRUE(result.cancelled);
  ASSERT_TRUE(result.answer);
  EXPECT_TRUE(result.stopped_row);
  // Nothing was under way as text: the row is empty and marked stopped.
  expect_turn_rows(rows(), "list my files", "");
  const ordered_json meta = rows()[1].meta_info;
  EXPECT_EQ(meta["stopped"], true);
  EXPECT_FALSE(meta.contains("context_tokens"));
  ASSERT_EQ(meta["activity"].size(), 1u);
  EXPECT_EQ(meta["activity"][0]["tools"][0]["status"], "running");
}

// A result counts as failed when it is a string starting exactly with "Error:", or a JSON object,
// given directly or as text, whose ok is boolean false. It also fails when the object's status is
// timeout, failed or blocked, compared trimmed and case-insensitively, even with ok true. String
// ok values, arrays, invalid JSON and a status like failed_over do not count.
TEST(ToolResultFailed, ReadsTheResultsOfEveryKind) {
  const std::vector<std::pair<ordered_json, bool>> cases = {
      {"Error: boom", true},
      {"error: lower case is a plain text", false},
      {R"({"ok":false})", true},
      {R"({"ok":true,"status":"done"})", false},
      {R"({"status":" Timeout "})", true},
      {R"({"status":"failed_over"})", false},
      {ordered_json{{"status", "blocked"}}, true},
      {"[1,2]", false},
      {"not json {", false},
      {R"({"ok":"false"})", false},
      {R"({"status":"FAILED"})", true},
      {R"({"ok":true,"status":"Timeout"})", true},
      {"[false]", false},
      {ordered_json{{"ok", false}}, true},
  };
  for (const auto& [result, failed] : cases) {
    SCOPED_TRACE(result.dump());
    EXPECT_EQ(tool_result_failed(result), failed);
  }
}

// store_user_row and run_stored split run() in two. The user row exists before the runner starts,
// and the final rows match a single run().
TEST_F(TurnTest, StoringFirstThenRunningGivesTheSameRows) {
  Turn turn(scripted(Outcome::kAnswer, nullptr), TurnOptions{&db_, nullptr});
  const StoredRow user = turn.store_user_row(session_, "What is the capital of France?");
  EXPECT_EQ(rows().size(), 1u);
  const TurnResult result = turn.run_stored(user, nullptr);
  ASSERT_TRUE(result.answer);
  expect_turn_rows(rows(), "What is the capital of France?", "Paris is the capital.");
}

// Storing the user row fails for an unknown session, and the exception escapes before the runner
// is ever called.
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
