// A message's way through the window: the answer row with its system lines,
// step and tool cards while the run goes on, the final bubble, what is
// stored, and the runs that end early (error, Stop, another session shown).
#include <QLabel>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include "agent/fake_gateway.hpp"
#include "gui/controllers/message_renderer.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/widgets/chat_list.hpp"
#include "gui/widgets/frozen_markdown.hpp"
#include "gui/widgets/run_cards.hpp"
#include "gui_fixture.hpp"
#include "storage/conversation_service.hpp"
#include "storage/sqlite_connection.hpp"
#include "support/turn_rows.hpp"
#include "util/token_counter.hpp"

namespace quorvan::testing {
namespace {
using quorvan::testing::expect_turn_rows;

using gui::MessageRenderer;
using gui::SkillCallWidget;
using gui::StepCard;
using gui::t;

// Builds the fake provider's reply to an intent request: a text whose content is JSON such as
// {"mode":"direct","task":"the task"}, which selects the direct or agentic path of the run.
ordered_json intent(const std::string& mode) {
  return fake::text(ordered_json{{"mode", mode}, {"task", "the task"}}.dump());
}

class MessageFlowTest : public GuiTest {
 protected:
  // Types the text into the input, then Ctrl+Return sends it.
  void send(const std::string& text) {
    QTest::keyClicks(gui_->message_input, QString::fromStdString(text));
    QTest::keyClick(gui_->message_input, Qt::Key_Return, Qt::ControlModifier);
  }
  // The widget of the chat list's row `row` (a live answer row), or null.
  QWidget* row_widget(int row) {
    // indexWidget is non-null only while the row has a live widget; a finished bubble gives null.
    return gui_->chat_list->indexWidget(gui_->chat_list->chat_model()->index(row));
  }
  // A fresh ConversationService on db_ reads what the window stored.
  std::vector<storage::ConversationRead> stored(const std::string& session) {
    storage::ConversationService conversations(&db_);
    return conversations.list_by_session(session);
  }
  // Empty both when the row has no widget and when the widget has no answer label.
  std::string answer_markdown(int row) {
    QWidget* widget = row_widget(row);
    if (widget == nullptr) return {};
    auto* label = widget->findChild<QLabel*>("answer_markdown");
    return label ? label->text().toStdString() : std::string();
  }
};

// Drives a MessageRenderer by hand, without a provider, and checks where each system line, card
// and text lands in the answer column.
TEST_F(MessageFlowTest, RendererPutsLinesAndCardsAboveTheAnswer) {
  ASSERT_TRUE(start());
  // The second argument is the hold-back interval that HeldBackTextIsShownWhenNoMoreArrives sets
  // to 0.05.
  MessageRenderer renderer(*gui_, 0.0);
  renderer.start("question");
  // start puts the live answer row into the chat list; row_in_list reports whether it is still
  // there.
  ASSERT_TRUE(renderer.row_in_list());
  QWidget* bubble = renderer.message_content_column;
  // Assumes the bubble's layout is a QVBoxLayout.
  auto* column = static_cast<QVBoxLayout*>(bubble->layout());

  renderer.add_system_message("🚀 AI 开始思考...", "system");
  renderer.on_step_started(1);
  // The running card shows the arguments as JSON with a space after the colon.
  renderer.on_tool_start("c1", "execute_skill", {{"skill_name", "pdf"}});
  auto cards = bubble->findChildren<SkillCallWidget*>();
  ASSERT_EQ(cards.size(), 1);
  EXPECT_EQ(cards[0]->status(), "running");
  EXPECT_NE(cards[0]->shown_text().find(R"({"skill_name": "pdf"})"), std::string::npos);

  // A result for a call that has no card changes nothing.
  renderer.on_tool_result("other", "execute_skill", R"({"ok":true})");
  // active_tool_widgets is keyed by call id, so the unknown id "other" leaves the "c1" card
  // running.
  EXPECT_EQ(renderer.active_tool_widgets.at("c1")->status(), "running");

  // ok false: a red card in the running card's place, without the arguments.
  renderer.on_tool_result("c1", "execute_skill", R"({"ok":false,"summary":"Boom"})");
  // The running card goes away through a deferred delete; flushing those events first makes the
  // count see only the new error card.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  cards = bubble->findChildren<SkillCallWidget*>();
  ASSERT_EQ(cards.size(), 1);
  EXPECT_EQ(cards[0]->status(), "error");
  EXPECT_EQ(cards[0]->shown_text(), "Using skill: execute_skill\nError: Boom");
  // Index 2: the system line is at 0 and the step card at 1, so the error card sits where the
  // running card was.
  EXPECT_EQ(column->indexOf(cards[0]), 2);

  // step_widgets is keyed by step number; the status "finalize" marks step 1 finalized, while
  // "done" leaves step 2 unfinalized.
  renderer.on_step_finished(1, "finalize");
  renderer.on_step_started(2);
  renderer.on_step_finished(2, "done");
  renderer.on_step_finished(9, "finalize");  // no card: nothing happens
  ASSERT_TRUE(renderer.step_widgets.at(1));
  EXPECT_TRUE(renderer.step_widgets.at(1)->finalized());
  EXPECT_EQ(renderer.step_widgets.at(1)->text().toStdString(),
            t("chat.step_finalize", std::nullopt, {{"step", "1"}, {"status", "finalize"}}));
  EXPECT_FALSE(renderer.step_widgets.at(2)->finalized());
  EXPECT_EQ(renderer.step_widgets.count(9), 0u);

  renderer.on_text_delta("Hello ");
  renderer.on_text_delta("**world**");
  // An empty final text keeps what was streamed.
  renderer.finalize_text("");
  EXPECT_EQ(renderer.shown_text(), "Hello **world**");
  // Everything inserted stands above the answer text, in event order.
  EXPECT_EQ(column->indexOf(renderer.content_area), column->count() - 1);
  EXPECT_NE(qobject_cast<gui::SystemMessageWidget*>(column->itemAt(0)->widget()), nullptr);
  EXPECT_NE(qobject_cast<StepCard*>(column->itemAt(1)->widget()), nullptr);

  // The final text wins over what was streamed.
  renderer.finalize_text("Final words");
  EXPECT_EQ(renderer.shown_text(), "Final words");
  EXPECT_EQ(renderer.full_response, "Final words");

  // Once the list drops the row (another session shown), calls do nothing.
  gui_->chat_list->clear_rows();
  EXPECT_FALSE(renderer.row_in_list());
  renderer.on_step_started(5);
  renderer.show_error("late");
  // After the row is gone, on_step_started creates no card and show_error is simply ignored.
  EXPECT_EQ(renderer.step_widgets.count(5), 0u);
}

TEST(StreamingMarkdown, OnlyFinishedBlocksSettle) {
  struct Case {
    std::string text;
    std::size_t from;
    std::size_t settled;
  };
  // Worked numbers for settled_prefix(text, from): "p\n\n```\ncode\n\nmore\n```\n\nq\n" settles 23
  // characters, through the blank line after the closing fence, because the blank line inside the
  // fence does not split it; an open fence stops at 3; the lone list cases settle 0; "#
  // H\n\ntext\n\n| a |\n" settles only the 5 characters of the heading; scanning from 3 in
  // "a\n\nb\n\nc\n" gives 6.
  const std::vector<Case> cases = {
      {"a\n\nb\n", 0, 3},           {"a\n\nb", 0, 0},  // the last line is still coming
      {"```\nx\n\ny\n```\n", 0, 0}, {"p\n\n```\ncode\n\nmore\n```\n\nq\n", 0, 23},
      {"p\n\n```\ncode\n", 0, 3},   {"1. a\n\n2. b\n", 0, 0},
      {"- a\n\n  more\n", 0, 0},    {"# H\n\ntext\n\n| a |\n", 0, 5},
      {"a\n\nb\n\nc\n", 3, 6},      {"a\n\nb\n", 3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(MessageRenderer::settled_prefix(c.text, c.from), c.settled);
  }
}

TEST_F(MessageFlowTest, StreamedTextKeepsItsFinishedBlocks) {
  ASSERT_TRUE(start());
  MessageRenderer renderer(*gui_, 0.0);
  renderer.start("q");
  const std::string text = "# Title\n\nFirst paragraph.\n\n- one\n- two\n\nLast line\n";
  // The text is fed three characters at a time, so block boundaries fall in the middle of deltas.
  for (std::size_t i = 0; i < text.size(); i += 3) renderer.on_text_delta(text.substr(i, 3));
  renderer.finalize_text("");
  EXPECT_EQ(renderer.shown_text(), text);
  // The finished blocks sit in one document; only the last one is re-rendered.
  auto* frozen = renderer.content_area->findChild<gui::FrozenMarkdown*>();
  ASSERT_NE(frozen, nullptr);
  // Unlike the lone list among the StreamingMarkdown cases, this list settles once the paragraph
  // after it has begun, and "Last line\n" stays outside the frozen document.
  EXPECT_EQ(frozen->source(), "# Title\n\nFirst paragraph.\n\n- one\n- two\n\n");
  // A positive height shows that the frozen document is laid out with its content.
  EXPECT_GT(frozen->heightForWidth(400), 0);
  // A replaced text starts over.
  renderer.finalize_text("Other text");
  EXPECT_EQ(renderer.shown_text(), "Other text");
  frozen = renderer.content_area->findChild<gui::FrozenMarkdown*>();
  ASSERT_NE(frozen, nullptr);
  // The replacing text leaves the frozen document empty.
  EXPECT_EQ(frozen->source(), "");
}

TEST_F(MessageFlowTest, HeldBackTextIsShownWhenNoMoreArrives) {
  ASSERT_TRUE(start());
  // A hold-back interval of 0.05 between shown updates.
  MessageRenderer renderer(*gui_, 0.05);
  renderer.start("q");
  renderer.on_text_delta("ab");  // first text: shown at once
  EXPECT_EQ(renderer.shown_text(), "ab");
  renderer.on_text_delta("cd");  // inside the interval, under 12 characters
  EXPECT_EQ(renderer.shown_text(), "ab");
  // Up to 2000 ms for the held-back "cd" to appear with no further delta.
  EXPECT_TRUE(wait_for([&] { return renderer.shown_text() == "abcd"; }, 2000));
  renderer.on_text_delta("twelve chars!");  // 12 or more: shown at once
  EXPECT_EQ(renderer.shown_text(), "abcdtwelve chars!");
}

// Runs a full agentic turn against the fake provider and fake gateway, then checks the final
// bubble, the stored rows and the chat state.
TEST_F(MessageFlowTest, AgenticRunEndsInOneFinalBubbleStoredInReplyToTheQuestion) {
  auto gateway = std::make_shared<FakeGateway>();
  // The gateway offers one local skill, "alpha".
  gateway->local = {manifest("alpha", "local")};
  auto f = factories();
  // The factory returns the same shared gateway, so its executions can be read after the run.
  f.make_gateway = [gateway] { return gateway; };
  ASSERT_TRUE(start(f));
  // Scripted by request kind, in an order that is not the run's.
  server_.enqueue_for(RequestKind::final_answer,
                      fake::text("The note is written.", fake::usage(50, 7)));
  // A reflect decision of "finalize" ends the steps and leads to the final-answer request.
  server_.enqueue_for(RequestKind::reflect,
                      fake::text(R"({"decision":"finalize","reason":"done"})"));
  // Work requests take their replies in turn: first a call of execute_skill on alpha, then the
  // text "written".
  server_.enqueue_for(
      RequestKind::work,
      fake::tool_calls({fake::tool_call("c1", "execute_skill",
                                        {{"skill_name", "alpha"}, {"request", "write"}})}));
  server_.enqueue_for(RequestKind::work, fake::text("written"));
  server_.enqueue_for(
      RequestKind::plan,
      fake::text(
          R"({"goal":"Write a note","steps":[{"step_id":1,"action":"write","expected_output":"note"}]})"));
  // Intent "agentic" sends the run through planning.
  server_.enqueue_for(RequestKind::intent, intent("agentic"));
  QSignalSpy ended(gui_.get(), &gui::QuorvanGUIImproved::run_ended);
  send("please use alpha to write a note");
  ASSERT_TRUE(ended.wait(15000));

  // Exactly one skill execution reached the gateway.
  ASSERT_EQ(gateway->executions().size(), 1u);
  // The user's row and the answer row.
  ASSERT_EQ(gui_->chat_list->count(), 2);
  const auto& bubble = gui_->chat_list->row(1);
  EXPECT_FALSE(bubble.live);
  EXPECT_EQ(row_widget(1), nullptr);  // the live cards are gone
  EXPECT_FALSE(bubble.is_user);
  EXPECT_EQ(bubble.text, "The note is written.");
  ASSERT_TRUE(bubble.steps.has_value());
  EXPECT_GE(*bubble.steps, 1);
  EXPECT_TRUE(bubble.duration_seconds.has_value());

  const auto rows = stored(*gui_->state().current_session_id());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].role, "assistant");
  EXPECT_EQ(rows[1].content.value_or(""), "The note is written.");
  EXPECT_EQ(rows[1].meta_info["reply_to"], rows[0].id);
  EXPECT_EQ(rows[1].meta_info["steps"], *bubble.steps);
  // 57 is 50 + 7, the two counts passed to fake::usage.
  EXPECT_EQ(rows[1].meta_info["tokens"], 57);  // the provider's usage
  // The same rows as every other front end stores for a turn: the answer's
  // own tokens counted.
  expect_turn_rows(rows, "please use alpha to write a note", "The note is written.");
  ASSERT_EQ(gui_->state().messages().size(), 2u);
  // The in-memory messages carry the ids of the stored rows.
  EXPECT_EQ(gui_->state().messages()[1]["conversation_id"], rows[1].id);
  EXPECT_EQ(gui_->state().messages()[1]["reply_to"], rows[0].id);
  EXPECT_EQ(gui_->status_text->text().toStdString(), t("status.completed"));
  EXPECT_FALSE(gui_->state().is_processing());
}

TEST_F(MessageFlowTest, RunErrorKeepsTheRowWithItsCardsAndStoresNoAnswer) {
  ASSERT_TRUE(start());
  // Without a kind, replies are served in order: the intent first, then the 500 error.
  server_.enqueue(intent("direct"));
  server_.enqueue(fake::error(500, "provider down"));
  QSignalSpy ended(gui_.get(), &gui::QuorvanGUIImproved::run_ended);
  send("hi");
  ASSERT_TRUE(ended.wait(10000));
  ASSERT_EQ(gui_->chat_list->count(), 2);
  QWidget* row = row_widget(1);
  ASSERT_NE(row, nullptr);
  auto* box = row->findChild<gui::ErrorBox*>();
  ASSERT_NE(box, nullptr);
  // Formatting error_line with an empty message gives the fixed prefix the box text must start
  // with.
  EXPECT_TRUE(box->text().startsWith(
      QString::fromStdString(t("chat.error_line", std::nullopt, {{"message", ""}}))));
  // The error is shown once: in its box, not again as a line above it.
  EXPECT_EQ(row->findChildren<gui::ErrorBox*>().size(), 1);
  for (auto* line : row->findChildren<gui::SystemMessageWidget*>())
    EXPECT_NE(line->msg_type(), "error") << line->text().toStdString();
  // The step cards of the failed run are kept.
  EXPECT_FALSE(row->findChildren<StepCard*>().isEmpty());
  // Only the user's message was stored.
  EXPECT_EQ(stored(*gui_->state().current_session_id()).size(), 1u);
  EXPECT_EQ(gui_->state().messages().size(), 1u);
  EXPECT_FALSE(gui_->state().is_processing());
  // The send button is back, ready for the next message.
  EXPECT_TRUE(gui_->send_button->isVisibleTo(gui_->page));
}

// The fake streams two chunks, then stalls for 20000 ms, so Stop is pressed partway through the
// answer.
TEST_F(MessageFlowTest, StopKeepsThePartialTextMarkedAsStopped) {
  ASSERT_TRUE(start());
  server_.enqueue_for(RequestKind::intent, intent("direct"));
  ordered_json slow = fake::text("a long answer that never finishes");
  slow["stall_after_chunks"] = 2;
  slow["stall_ms"] = 20000;
  server_.enqueue_for(RequestKind::final_answer, slow);
  QSignalSpy ended(gui_.get(), &gui::QuorvanGUIImproved::run_ended);
  send("tell me");
  // Waits until part of the answer has reached the live row.
  ASSERT_TRUE(wait_for([&] { return !answer_markdown(1).empty(); }, 10000));
  QTest::mouseClick(gui_->stop_button, Qt::LeftButton);
  // The run ends within 5000 ms, well before the stall would be over.
  ASSERT_TRUE(ended.wait(5000));
  EXPECT_EQ(gui_->status_text->text().toStdString(), t("status.stopped"));
  EXPECT_TRUE(gui_->send_button->isVisibleTo(gui_->page));
  EXPECT_FALSE(gui_->stop_button->isVisibleTo(gui_->page));
  // The partial text stays, as an answer marked stopped, stored so.
  EXPECT_FALSE(gui_->chat_list->row(1).live);
  EXPECT_TRUE(gui_->chat_list->row(1).stopped);
  EXPECT_FALSE(gui_->chat_list->row(1).text.empty());
  const auto rows = stored(*gui_->state().current_session_id());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].meta_info["stopped"], true);
  // The stored answer equals the partial text shown.
  expect_turn_rows(rows, "tell me", gui_->chat_list->row(1).text);
}

// A 150 ms delay between chunks leaves time to switch to a new chat before the answer ends.
TEST_F(MessageFlowTest, AnswerIsStoredInTheSessionItWasAskedIn) {
  ASSERT_TRUE(start());
  server_.enqueue(intent("direct"));
  ordered_json slow = fake::text("the late answer");
  slow["chunk_delay_ms"] = 150;
  server_.enqueue(slow);
  QSignalSpy ended(gui_.get(), &gui::QuorvanGUIImproved::run_ended);
  send("first question");
  ASSERT_TRUE(wait_for([&] { return gui_->state().current_session_id().has_value(); }));
  // The session created by the send, kept for reading its rows later.
  const std::string asked_in = *gui_->state().current_session_id();
  ASSERT_TRUE(wait_for([&] { return !answer_markdown(1).empty(); }, 10000));
  // A new chat clears the current session while the run goes on.
  gui_->_on_new_chat();
  ASSERT_TRUE(wait_for([&] { return !gui_->state().current_session_id().has_value(); }));
  ASSERT_TRUE(ended.wait(10000));

  // Read from the session the question was asked in, not the one on screen.
  const auto rows = stored(asked_in);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].content.value_or(""), "the late answer");
  EXPECT_EQ(rows[1].meta_info["reply_to"], rows[0].id);
  // The chat on screen saw nothing of it.
  EXPECT_TRUE(gui_->state().messages().empty());
  EXPECT_EQ(gui_->chat_list->count(), 0);
  EXPECT_FALSE(gui_->state().current_session_id().has_value());
  EXPECT_FALSE(gui_->state().is_processing());
}

TEST_F(MessageFlowTest, AFailedStoreKeepsTheTypedText) {
  ASSERT_TRUE(start());
  // The trigger makes every insert into conversations abort with 'disk is full', so storing the
  // user's message fails.
  db_.connection()->exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON conversations BEGIN "
      "SELECT RAISE(ABORT, 'disk is full'); END;");
  send("keep me");
  // The failure shows up as an error dialog whose label is named error_message.
  ASSERT_TRUE(wait_for([&] { return gui_->page->findChild<QLabel*>("error_message") != nullptr; }));
  EXPECT_EQ(gui_->message_input->toPlainText().toStdString(), "keep me");
  EXPECT_FALSE(gui_->state().is_processing());
  EXPECT_EQ(gui_->chat_list->count(), 0);
  EXPECT_TRUE(gui_->state().messages().empty());
  auto* dialog_text = gui_->page->findChild<QLabel*>("error_message");
  ASSERT_NE(dialog_text, nullptr);
  EXPECT_NE(dialog_text->text().toStdString().find("disk is full"), std::string::npos);
  // No chat request reached the provider, so the run never started after the failed store.
  EXPECT_TRUE(server_.chat_requests().empty());
}

// After each change to the messages, recount_tokens must give the same total as
// count_tokens_messages over their role and content.
TEST_F(MessageFlowTest, TokenTotalMatchesTheListCounterAsMessagesChange) {
  ASSERT_TRUE(start());
  // Only role and content are passed, as the list counter sees them.
  auto expected = [&] {
    ordered_json list = ordered_json::array();
    for (const auto& m : gui_->state().messages())
      list.push_back({{"role", m["role"]}, {"content", m["content"]}});
    return static_cast<long long>(count_tokens_messages(list));
  };
  gui::ChatState& state = gui_->state();
  std::vector<gui::MessageEntry> messages = {
      {{"role", "user"}, {"content", "hello there"}},
      {{"role", "assistant"}, {"content", "你好，世界！ **bold** text"}},
      {{"role", "user"}, {"content", ""}}};
  state.set_messages(messages);
  state.recount_tokens();
  EXPECT_EQ(state.total_tokens(), expected());
  messages[1]["content"] = "changed";
  messages.push_back({{"role", "assistant"}, {"content", "one more"}});
  state.set_messages(messages);
  state.recount_tokens();
  EXPECT_EQ(state.total_tokens(), expected());
  messages.erase(messages.begin());
  state.set_messages(messages);
  state.recount_tokens();
  EXPECT_EQ(state.total_tokens(), expected());
  // Clearing the messages brings the total to 0.
  state.clear_messages();
  state.recount_tokens();
  EXPECT_EQ(gui_->state().total_tokens(), 0);
}

TEST_F(MessageFlowTest, BlankAndBusySendsLeaveTheFieldAlone) {
  ASSERT_TRUE(start());
  // Blank text is refused while idle, and while processing both plain text and a slash command are
  // refused.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"   ", false}, {"hello", true}, {"/help", true}};
  for (const auto& [text, busy] : cases) {
    SCOPED_TRACE(text);
    gui_->message_input->clear();
    gui_->state().set_processing(busy);
    send(text);
    QTest::qWait(150);  // the send runs from the event loop
    // A refused send leaves the typed text in the field.
    EXPECT_EQ(gui_->message_input->toPlainText().toStdString(), text);
    EXPECT_EQ(gui_->chat_list->count(), 0);
  }
  // Processing is switched off again so the window is not left marked busy.
  gui_->state().set_processing(false);
  EXPECT_TRUE(gui_->state().messages().empty());
  EXPECT_TRUE(server_.chat_requests().empty());
}

}  // namespace
}  // namespace quorvan::testing
