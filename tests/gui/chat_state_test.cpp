// The window's chat state on its own: each setter signals once per real
// change and never for a value it already holds, the token recount counts
// only messages it has not counted yet, and the running run's cancel source.
#include <QSignalSpy>
#include <functional>

#include "gui/app/chat_state.hpp"
#include "gui_fixture.hpp"
#include "util/token_counter.hpp"

namespace quorvan::testing {
namespace {

using gui::ChatState;
using gui::MessageEntry;

// Builds one message as the state stores it; conversation_id is the key remove_message matches.
MessageEntry entry(const std::string& role, const std::string& content, const std::string& id) {
  return {{"role", role}, {"content", content}, {"conversation_id", id}};
}

// The expected total: the whole list counted at once on role and content alone. An empty list
// gives 0 without calling the counter.
long long list_count(const std::vector<MessageEntry>& messages) {
  ordered_json list = ordered_json::array();
  for (const auto& m : messages) list.push_back({{"role", m["role"]}, {"content", m["content"]}});
  return messages.empty() ? 0 : static_cast<long long>(count_tokens_messages(list));
}

// Steps run in order on one state, so each repeat is checked against the value the step before it
// set. A setter must stay silent when its value is unchanged.
TEST(ChatState, SignalsFireOncePerRealChange) {
  gui_app();
  ChatState state;
  QSignalSpy session(&state, &ChatState::session_changed);
  QSignalSpy messages(&state, &ChatState::messages_changed);
  QSignalSpy tokens(&state, &ChatState::tokens_changed);
  QSignalSpy busy(&state, &ChatState::busy_changed);
  struct Step {
    const char* what;
    std::function<void()> act;
    // Expected number of emissions of each signal for this step.
    int session, messages, tokens, busy;
  };
  const std::vector<MessageEntry> two = {entry("user", "hi", "q1"),
                                         entry("assistant", "hello", "a1")};
  // In order, on the one state: each change, then the same value again.
  const std::vector<Step> steps = {
      {"open a session", [&] { state.set_current_session_id("s1"); }, 1, 0, 0, 0},
      {"the same session", [&] { state.set_current_session_id("s1"); }, 0, 0, 0, 0},
      {"another session", [&] { state.set_current_session_id("s2"); }, 1, 0, 0, 0},
      {"no session", [&] { state.set_current_session_id(std::nullopt); }, 1, 0, 0, 0},
      {"no session again", [&] { state.set_current_session_id(std::nullopt); }, 0, 0, 0, 0},
      {"tokens", [&] { state.set_total_tokens(42); }, 0, 0, 1, 0},
      {"the same tokens", [&] { state.set_total_tokens(42); }, 0, 0, 0, 0},
      {"busy", [&] { state.set_processing(true); }, 0, 0, 0, 1},
      {"busy again", [&] { state.set_processing(true); }, 0, 0, 0, 0},
      {"idle", [&] { state.set_processing(false); }, 0, 0, 0, 1},
      {"messages", [&] { state.set_messages(two); }, 0, 1, 0, 0},
      {"equal messages", [&] { state.set_messages(two); }, 0, 0, 0, 0},
      {"nothing older", [&] { state.prepend_messages({}); }, 0, 0, 0, 0},
      {"remove a missing one", [&] { state.remove_message("nope"); }, 0, 0, 0, 0},
      {"remove one", [&] { state.remove_message("a1"); }, 0, 1, 0, 0},
      {"append one", [&] { state.append_message(entry("assistant", "x", "a2")); }, 0, 1, 0, 0},
      {"older ones", [&] { state.prepend_messages({entry("user", "old", "q0")}); }, 0, 1, 0, 0},
      {"clear", [&] { state.clear_messages(); }, 0, 1, 0, 0},
      {"clear an empty chat", [&] { state.clear_messages(); }, 0, 0, 0, 0},
      {"recount nothing (42 -> 0)", [&] { state.recount_tokens(); }, 0, 0, 1, 0},
      {"recount nothing again", [&] { state.recount_tokens(); }, 0, 0, 0, 0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    // Spies are emptied before each step, so the counts belong to that step alone.
    session.clear();
    messages.clear();
    tokens.clear();
    busy.clear();
    step.act();
    EXPECT_EQ(session.count(), step.session);
    EXPECT_EQ(messages.count(), step.messages);
    EXPECT_EQ(tokens.count(), step.tokens);
    EXPECT_EQ(busy.count(), step.busy);
  }
  // The signals carry the new values.
  state.set_processing(true);
  ASSERT_EQ(busy.count(), 1);
  // takeFirst gives the signal's arguments; the first one is the new value.
  EXPECT_TRUE(busy.takeFirst().at(0).toBool());
  state.set_total_tokens(7);
  ASSERT_EQ(tokens.count(), 1);
  EXPECT_EQ(tokens.takeFirst().at(0).toLongLong(), 7);
}

// recounted() is how many messages the last recount tokenized: only new or changed ones, judged on
// role and content. Even so, the total must always equal a full count of the list.
TEST(ChatState, RecountCountsOnlyNewOrChangedMessages) {
  gui_app();
  ChatState state;
  std::vector<MessageEntry> shown = {entry("user", "hello there", "q1"),
                                     entry("assistant", "你好，世界！ **bold** text", "a1"),
                                     entry("user", "", "q2")};
  // Shown and counted once before the table, so the steps start from a full count.
  state.set_messages(shown);
  state.recount_tokens();
  // The first recount counts all three messages, the empty one too.
  EXPECT_EQ(state.recounted(), 3u);
  EXPECT_EQ(state.total_tokens(), list_count(state.messages()));
  struct Step {
    const char* what;
    std::function<void()> act;
    std::size_t counted;
  };
  const std::vector<Step> steps = {
      {"nothing changed", [] {}, 0},
      {"the same chat shown again", [&] { state.set_messages(shown); }, 0},
      {"one appended", [&] { state.append_message(entry("assistant", "one more", "a2")); }, 1},
      {"one text changed",
       [&] {
         // Copy, edit one field, set back: the other messages stay as already counted.
         auto changed = state.messages();
         changed[1]["content"] = "changed";
         state.set_messages(changed);
       },
       1},
      // Look-alike: the same text under another role is another message.
      {"one role changed",
       [&] {
         auto changed = state.messages();
         changed[0]["role"] = "assistant";
         state.set_messages(changed);
       },
       1},
      {"two older ones",
       [&] {
         // Two prepended messages are two new ones to count.
         state.prepend_messages({entry("user", "old", "q0"), entry("assistant", "a", "a0")});
       },
       2},
      {"one removed", [&] { state.remove_message("a1"); }, 0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    // Each step is followed by its own recount, so recounted() reflects that step only.
    state.recount_tokens();
    EXPECT_EQ(state.recounted(), step.counted);
    // Whatever number was tokenized, the total matches the reference count of the current list; a
    // removal needs no new counting.
    EXPECT_EQ(state.total_tokens(), list_count(state.messages()));
  }
  state.clear_messages();
  state.recount_tokens();
  EXPECT_EQ(state.total_tokens(), 0);
}

// cancel_current_task reports whether it cancelled a set source: false with none, true the first
// time, false on a second call.
TEST(ChatState, CancelsTheRunningRunOnce) {
  gui_app();
  ChatState state;
  EXPECT_FALSE(state.cancel_current_task());
  auto source = std::make_shared<CancelSource>();
  state.set_current_task(source);
  EXPECT_TRUE(state.cancel_current_task());
  // The cancel reaches the source the test still shares.
  EXPECT_TRUE(source->cancelled());
  EXPECT_FALSE(state.cancel_current_task());
  state.set_current_task(nullptr);
  EXPECT_EQ(state.current_task(), nullptr);
}

}  // namespace
}  // namespace quorvan::testing
