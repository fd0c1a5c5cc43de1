#include "agent/events.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace quorvan::agent {
namespace {

Event ev(std::string_view type, const ordered_json& fields = ordered_json::object(),
         const std::string& run = "r1") {
  return build_event(type, run, "t1", fields);
}

TEST(BuildEvent, CommonKeysFirstThenFieldsInOrder) {
  Event e = build_event(
      AGUIEventType::TOOL_CALL_START, "run", "thread",
      {{"step", 2}, {"toolCallId", "c"}, {"toolName", "x"}, {"arguments", {{"b", 1}, {"a", 2}}}});
  std::vector<std::string> keys;
  for (const auto& [k, v] : e.items()) keys.push_back(k);
  std::vector<std::string> expected = {"type", "runId",      "threadId", "timestamp",
                                       "step", "toolCallId", "toolName", "arguments"};
  EXPECT_EQ(keys, expected);
  std::string line = dump_compact(e);
  EXPECT_EQ(
      line.rfind(R"({"type":"TOOL_CALL_START","runId":"run","threadId":"thread","timestamp":")", 0),
      0u);
  EXPECT_NE(line.find(R"("arguments":{"b":1,"a":2}})"), std::string::npos);
}

TEST(BuildEvent, TimestampAndIdentifierForms) {
  std::regex ts(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{6})?\+00:00)");
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(std::regex_match(utc_now_iso(), ts)) << utc_now_iso();
  std::regex uuid(R"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");
  EXPECT_TRUE(std::regex_match(new_run_id(), uuid));
  EXPECT_NE(new_run_id(), new_run_id());
}

TEST(RunAccumulator, FinalTextRules) {
  RunAccumulator acc;
  acc.consume(ev(AGUIEventType::TEXT_MESSAGE_START, {{"messageId", "m1"}, {"role", "assistant"}}));
  EXPECT_EQ(acc.current_message_id, "m1");
  acc.consume(ev(AGUIEventType::TEXT_MESSAGE_CONTENT, {{"messageId", "m1"}, {"delta", "Hel"}}));
  acc.consume(ev(AGUIEventType::TEXT_MESSAGE_CONTENT, {{"messageId", "m1"}, {"delta", ""}}));
  acc.consume(ev(AGUIEventType::TEXT_MESSAGE_CONTENT, {{"messageId", "m1"}, {"delta", "lo"}}));
  acc.consume(ev(AGUIEventType::TEXT_MESSAGE_END, {{"messageId", "m1"}}));
  EXPECT_EQ(acc.final_text, "Hello");
  EXPECT_FALSE(acc.current_message_id.has_value());
  EXPECT_EQ(acc.fragments.size(), 2u);  // not emptied at the end of a message

  // A later empty message replaces the text with nothing.
  acc.consume(ev(AGUIEventType::TEXT_MESSAGE_START, {{"messageId", "m2"}, {"role", "assistant"}}));
  acc.consume(ev(AGUIEventType::TEXT_MESSAGE_END, {{"messageId", "m2"}}));
  EXPECT_EQ(acc.final_text, "");

  acc.consume(
      ev(AGUIEventType::RUN_FINISHED, {{"outputText", ""}, {"usage", ordered_json::object()}}));
  EXPECT_EQ(acc.status, "finished");
  EXPECT_EQ(acc.final_text, "");
  EXPECT_TRUE(acc.usage.is_null());
  acc.consume(
      ev(AGUIEventType::RUN_FINISHED, {{"outputText", "Fixed"}, {"usage", {{"total_tokens", 9}}}}));
  EXPECT_EQ(acc.final_text, "Fixed");
  EXPECT_EQ(acc.usage["total_tokens"], 9);
  acc.consume(ev(AGUIEventType::RUN_ERROR, {{"message", "x"}}));
  EXPECT_EQ(acc.status, "error");
}

struct Recorded {
  int calls = 0;
  std::string text;
  ordered_json usage = "unset";
};

TEST(PersistenceSink, CallbackRules) {
  const struct {
    const char* name;
    std::vector<Event> events;
    int calls;
    const char* text;
  } cases[] = {
      {"finished with text",
       {ev(AGUIEventType::TEXT_MESSAGE_START, {{"messageId", "m"}}),
        ev(AGUIEventType::TEXT_MESSAGE_CONTENT, {{"delta", "hi"}}),
        ev(AGUIEventType::TEXT_MESSAGE_END, {}),
        ev(AGUIEventType::RUN_FINISHED,
           {{"outputText", ""}, {"reason", "final_answer_generated"}})},
       1,
       "hi"},
      {"empty text", {ev(AGUIEventType::RUN_FINISHED, {{"outputText", ""}})}, 0, ""},
      {"run error",
       {ev(AGUIEventType::TEXT_MESSAGE_CONTENT, {{"delta", "x"}}),
        ev(AGUIEventType::TEXT_MESSAGE_END, {}),
        ev(AGUIEventType::RUN_ERROR, {{"message", "boom"}})},
       0,
       ""},
      {"no run id",
       {build_event(AGUIEventType::RUN_FINISHED, "", "t", {{"outputText", "x"}})},
       0,
       ""},
      {"fixed output", {ev(AGUIEventType::RUN_FINISHED, {{"outputText", "done"}})}, 1, "done"},
  };
  for (const auto& c : cases) {
    Recorded rec;
    PersistenceSink sink(PersistenceSink::TextCallback([&](const std::string& text) {
      ++rec.calls;
      rec.text = text;
    }));
    for (const auto& e : c.events) sink.handle(e);
    EXPECT_EQ(rec.calls, c.calls) << c.name;
    EXPECT_EQ(rec.text, c.text) << c.name;
    EXPECT_EQ(sink.open_runs(), 0u) << c.name;
  }
}

TEST(PersistenceSink, UsageFormAndInterleavedRuns) {
  std::vector<std::pair<std::string, ordered_json>> stored;
  PersistenceSink sink(
      PersistenceSink::TextUsageCallback([&](const std::string& text, const ordered_json& usage) {
        stored.emplace_back(text, usage);
      }));
  sink.handle(ev(AGUIEventType::RUN_STARTED, {{"inputText", "a"}}, "A"));
  sink.handle(ev(AGUIEventType::RUN_STARTED, {{"inputText", "b"}}, "B"));
  EXPECT_EQ(sink.open_runs(), 2u);
  sink.handle(ev(AGUIEventType::RUN_FINISHED, {{"outputText", "second"}, {"usage", nullptr}}, "B"));
  sink.handle(ev(AGUIEventType::RUN_FINISHED,
                 {{"outputText", "first"}, {"usage", {{"total_tokens", 3}}}}, "A"));
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].first, "second");
  EXPECT_TRUE(stored[0].second.is_null());
  EXPECT_EQ(stored[1].second["total_tokens"], 3);
}

class Throwing : public AGUIEventSink {
 public:
  void handle(const Event&) override { throw std::runtime_error("sink failed"); }
};
class Counting : public AGUIEventSink {
 public:
  void handle(const Event&) override { ++seen; }
  int seen = 0;
};

TEST(AGUIEventPipeline, SinksInOrderAndAThrowStopsTheRecord) {
  AGUIEventPipeline pipeline;
  auto first = std::make_shared<Counting>();
  auto last = std::make_shared<Counting>();
  pipeline.add_sink(first);
  pipeline.add_sink(std::make_shared<AGUIEventSink>());
  pipeline.emit(ev(AGUIEventType::RUN_STARTED));
  pipeline.add_sink(std::make_shared<Throwing>());
  pipeline.add_sink(last);
  EXPECT_THROW(pipeline.emit(ev(AGUIEventType::RUN_STARTED)), std::runtime_error);
  EXPECT_EQ(first->seen, 2);
  EXPECT_EQ(last->seen, 0);
}

TEST(InjectContextTokens, OnlyRunFinished) {
  Event finished =
      inject_context_tokens(ev(AGUIEventType::RUN_FINISHED, {{"outputText", "x"}}), 42);
  EXPECT_EQ(finished["contextTokens"], 42);
  Event other = inject_context_tokens(ev(AGUIEventType::RUN_STARTED), 42);
  EXPECT_FALSE(other.contains("contextTokens"));
  Event again = inject_context_tokens(finished, 7);
  EXPECT_EQ(again["contextTokens"], 7);
  EXPECT_EQ(std::distance(again.begin(), again.end()),
            std::distance(finished.begin(), finished.end()));
}

}  // namespace
}  // namespace quorvan::agent
