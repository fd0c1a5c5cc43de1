// A finished answer as text: part of it selected with the mouse and copied,
// a step's own words apart from the answer, the run's "what was done" list
// (closed, opened by a click, kept with the stored answer), a stopped run's
// mark, asking the last question again, the MCP server on a tool's card and
// the token counter's one meaning (the context size).
#include <QAbstractTextDocumentLayout>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QMainWindow>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>
#include <QToolButton>

#include "agent/fake_gateway.hpp"
#include "agent/session_titles.hpp"
#include "gui/controllers/conversation_controller.hpp"
#include "gui/controllers/message_controller.hpp"
#include "gui/controllers/message_renderer.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/widgets/chat_list.hpp"
#include "gui/widgets/run_cards.hpp"
#include "gui_fixture.hpp"
#include "prompts/prompts.hpp"
#include "storage/conversation_service.hpp"

namespace quorvan::testing {
namespace {

using gui::ChatRow;
using gui::t;

class AnswerViewTest : public GuiTest {
 protected:
  void send(const std::string& text) {
    QTest::keyClicks(gui_->message_input, QString::fromStdString(text));
    QTest::keyClick(gui_->message_input, Qt::Key_Return, Qt::ControlModifier);
  }
  std::vector<storage::ConversationRead> stored(const std::string& session) {
    return storage::ConversationService(&db_).list_by_session(session);
  }
  QWidget* viewport() { return gui_->chat_list->viewport(); }

  // The viewport point over document position `at` of row `row`'s bubble
  // (a little right of the character's left edge, on its line's middle).
  QPoint point_of(int row, int at) {
    gui::ChatList& list = *gui_->chat_list;
    gui::ChatMessage& bubble = list.chat_delegate()->message(row);
    bubble.layout(list.viewport()->width());
    const QTextBlock block = bubble.document().findBlock(at);
    const QRectF box = bubble.document().documentLayout()->blockBoundingRect(block);
    const QTextLine line = block.layout()->lineForTextPosition(at - block.position());
    const QPointF inner(box.left() + line.cursorToX(at - block.position()) + 1,
                        box.top() + line.y() + line.height() / 2);
    const QPoint in_row = bubble.bubble_rect().topLeft() +
                          QPoint(gui::ChatMessage::PADDING, gui::ChatMessage::PADDING) +
                          inner.toPoint();
    return list.visualRect(list.chat_model()->index(row)).topLeft() + in_row;
  }
  void mouse(QEvent::Type type, QPoint at, Qt::MouseButtons held) {
    QMouseEvent event(type, at, viewport()->mapToGlobal(at),
                      type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, held,
                      Qt::NoModifier);
    QApplication::sendEvent(viewport(), &event);
  }
  void drag(QPoint from, QPoint to) {
    mouse(QEvent::MouseButtonPress, from, Qt::LeftButton);
    mouse(QEvent::MouseMove, (from + to) / 2, Qt::LeftButton);
    mouse(QEvent::MouseMove, to, Qt::LeftButton);
    mouse(QEvent::MouseButtonRelease, to, Qt::NoButton);
  }
  // Shows `row` as the only row of the chat and waits until it is laid out.
  void show_only(ChatRow row) {
    gui_->chat_list->clear_rows();
    gui_->chat_list->add_row(std::move(row));
    ASSERT_TRUE(wait_for([&] {
      return gui_->chat_list->visualRect(gui_->chat_list->chat_model()->index(0)).height() > 40;
    }));
  }
  // Row `row`'s bubble as laid out now, its whole text (run details too).
  std::string document_text(int row) {
    gui::ChatMessage& bubble = gui_->chat_list->chat_delegate()->message(row);
    bubble.layout(gui_->chat_list->viewport()->width());
    return bubble.document().toPlainText().toStdString();
  }
  // The position of `text` in row `row`'s document.
  int position_of(int row, const std::string& text) {
    return static_cast<int>(
        QString::fromStdString(document_text(row)).indexOf(QString::fromStdString(text)));
  }

  // Scripts an agentic run, answer by request kind: a step that says what it
  // does and calls the MCP tool "files/list", then the final answer.
  std::shared_ptr<FakeGateway> agentic_run() {
    auto gateway = std::make_shared<FakeGateway>();
    gateway->local = {manifest("files/list", "local")};
    server_.enqueue_for(RequestKind::intent,
                        fake::text(R"({"mode":"agentic","task":"list the files"})"));
    server_.enqueue_for(
        RequestKind::plan,
        fake::text(
            R"({"goal":"List","steps":[{"step_id":1,"action":"list","expected_output":"names"}]})"));
    server_.enqueue_for(
        RequestKind::work,
        fake::tool_calls(
            {fake::tool_call("c1", "execute_skill",
                             {{"skill_name", "files/list"}, {"request", "list data"}})},
            "I'll look into data.csv."));
    server_.enqueue_for(RequestKind::work, fake::text("Listed."));
    server_.enqueue_for(RequestKind::reflect,
                        fake::text(R"({"decision":"finalize","reason":"done"})"));
    server_.enqueue_for(RequestKind::final_answer, fake::text("I listed the files."));
    server_.enqueue_for(RequestKind::title, fake::text("Files"));
    return gateway;
  }
  bool start_with(const std::shared_ptr<FakeGateway>& gateway) {
    auto f = factories();
    f.make_gateway = [gateway] { return gateway; };
    // Titles from the model run next to the run: each request gets the
    // reply scripted for its kind.
    adjust_options = [](gui::GuiOptions& options) { options.titles_from_model = true; };
    return start(f);
  }
};

TEST_F(AnswerViewTest, PartOfAFinishedAnswerIsSelectedAndCopied) {
  ASSERT_TRUE(start());
  ChatRow row;
  row.text = "# Notes\n\nThe first paragraph is here.\n\nThe [second](https://example.org) one.";
  show_only(row);
  struct Case {
    const char* name;
    std::string from, to;  // the drag runs from the start of one to the start of the other
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"inside a line", "first", " is here", "first paragraph"},
      {"backwards", " is here", "first", "first paragraph"},
      {"across paragraphs", "paragraph", " one.", "paragraph is here.\nThe second"},
  };
  QGuiApplication::clipboard()->clear();
  gui_->message_input->setFocus();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    drag(point_of(0, position_of(0, c.from)), point_of(0, position_of(0, c.to)));
    EXPECT_EQ(gui_->chat_list->selected_text(), c.expected);
    const auto choices = gui_->chat_list->copy_choices(0);
    ASSERT_EQ(choices.size(), 3u);
    EXPECT_EQ(choices[0], std::make_pair(t("chat.copy_selection"), c.expected));
    // Ctrl+C copies it while the message field has no selection of its own.
    QTest::keyClick(gui_->message_input, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), c.expected);
  }
  // Look-alike: a plain click on a link selects nothing and opens the link.
  std::string opened;
  gui_->chat_list->chat_delegate()->on_link_clicked = [&](const std::string& url) { opened = url; };
  const QPoint link = point_of(0, position_of(0, "second") + 2);
  mouse(QEvent::MouseButtonPress, link, Qt::LeftButton);
  mouse(QEvent::MouseButtonRelease, link, Qt::NoButton);
  EXPECT_EQ(gui_->chat_list->selected_text(), "");
  EXPECT_EQ(opened, "https://example.org");
  EXPECT_EQ(gui_->chat_list->copy_choices(0).size(), 2u);
  // And the field's own selection wins over Ctrl+C.
  drag(point_of(0, position_of(0, "first")), point_of(0, position_of(0, " is here")));
  gui_->message_input->setPlainText("typed text");
  gui_->message_input->selectAll();
  QTest::keyClick(gui_->message_input, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "typed text");
}

TEST_F(AnswerViewTest, AStepsOwnTextStandsApartFromTheAnswer) {
  ASSERT_TRUE(start());
  gui::MessageRenderer renderer(*gui_, 0.0);
  renderer.start("q");
  renderer.on_text_message_start();  // the first message: nothing moves
  renderer.on_text_delta("I'll read data.csv.");
  renderer.on_step_started(2);
  renderer.on_text_message_start();
  renderer.on_text_delta("I listed the files.");
  renderer.finalize_text("");
  auto said = renderer.message_content_column->findChildren<QLabel*>("step_text");
  ASSERT_EQ(said.size(), 1);
  EXPECT_EQ(said[0]->text().toStdString(), "I'll read data.csv.");
  EXPECT_EQ(renderer.shown_text(), "I listed the files.");
  EXPECT_EQ(renderer.full_response, "I listed the files.");
}

TEST_F(AnswerViewTest, TheRunsListIsClosedOpensOnClickAndComesBackWithTheSession) {
  const auto gateway = agentic_run();
  ASSERT_TRUE(start_with(gateway));
  QSignalSpy ended(gui_.get(), &gui::QuorvanGUIImproved::run_ended);
  send("list my files");
  ASSERT_TRUE(ended.wait(15000));
  ASSERT_EQ(gateway->executions().size(), 1u);
  ASSERT_EQ(gui_->chat_list->count(), 2);
  const ChatRow answer = gui_->chat_list->row(1);
  EXPECT_EQ(answer.text, "I listed the files.");
  EXPECT_FALSE(answer.stopped);
  ASSERT_TRUE(answer.activity.is_array());
  // Step 1 said what it does and called the tool; step 2 said it was done.
  ASSERT_EQ(answer.activity.size(), 2u);
  EXPECT_EQ(answer.activity[0]["text"], "I'll look into data.csv.");
  EXPECT_EQ(answer.activity[0]["tools"][0]["server"], "files");
  EXPECT_EQ(answer.activity[0]["tools"][0]["status"], "success");
  EXPECT_EQ(answer.activity[1]["text"], "Listed.");
  EXPECT_FALSE(answer.activity[1].contains("tools"));
  EXPECT_FALSE(answer.activity_open);

  // Closed: one line under the answer; the answer's own text stays apart.
  gui::ChatMessage& bubble = gui_->chat_list->chat_delegate()->message(1);
  EXPECT_EQ(bubble.plain_text(), "I listed the files.");
  const std::string closed = bubble.document().toPlainText().toStdString();
  EXPECT_NE(closed.find(t("chat.what_was_done")), std::string::npos);
  EXPECT_EQ(closed.find("data.csv"), std::string::npos);

  // A click on that line opens it, another closes it.
  ASSERT_TRUE(wait_for([&] {
    return gui_->chat_list->visualRect(gui_->chat_list->chat_model()->index(1)).height() > 40;
  }));
  const int header = position_of(1, t("chat.what_was_done"));
  ASSERT_GE(header, 0);
  QTest::mouseClick(viewport(), Qt::LeftButton, {}, point_of(1, header + 1));
  ASSERT_TRUE(gui_->chat_list->row(1).activity_open);
  QTest::qWait(50);  // the taller row is laid out from the event loop
  const std::string open = document_text(1);
  EXPECT_NE(open.find("I'll look into data.csv."), std::string::npos);
  EXPECT_NE(open.find(t("chat.mcp_server", std::nullopt, {{"server", "files"}})),
            std::string::npos);
  QTest::mouseClick(viewport(), Qt::LeftButton, {},
                    point_of(1, position_of(1, t("chat.what_was_done")) + 1));
  EXPECT_FALSE(gui_->chat_list->row(1).activity_open);

  // Stored with the answer: the session opened again shows the same list.
  const std::string session = *gui_->state().current_session_id();
  const auto rows = stored(session);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].meta_info["activity"], answer.activity);
  gui_->_on_new_chat();
  ASSERT_TRUE(wait_for([&] { return gui_->chat_list->count() == 0; }));
  gui_->_on_select_session(session);
  ASSERT_TRUE(wait_for([&] { return gui_->chat_list->count() == 2; }));
  EXPECT_EQ(gui_->chat_list->row(1).activity, answer.activity);
  EXPECT_FALSE(gui_->chat_list->row(1).activity_open);
  // The title came from its own reply, not from one meant for the run.
  EXPECT_TRUE(wait_for([&] { return server_.pending_replies_for(RequestKind::title) == 0; }));
}

TEST_F(AnswerViewTest, TheTokenCounterShowsTheContextSizeStoredWithTheAnswer) {
  const auto gateway = agentic_run();
  ASSERT_TRUE(start_with(gateway));
  QSignalSpy ended(gui_.get(), &gui::QuorvanGUIImproved::run_ended);
  send("list my files");
  ASSERT_TRUE(ended.wait(15000));
  const std::string session = *gui_->state().current_session_id();
  const auto rows = stored(session);
  ASSERT_EQ(rows.size(), 2u);
  ASSERT_TRUE(rows[1].meta_info["context_tokens"].is_number_integer());
  const long long context = rows[1].meta_info["context_tokens"].get<long long>();
  EXPECT_GT(context, 0);
  ASSERT_TRUE(wait_for([&] { return gui_->state().total_tokens() == context; }));
  // Reopened, the counter shows the same number, not a count of the messages.
  gui_->_on_new_chat();
  ASSERT_TRUE(wait_for([&] { return gui_->chat_list->count() == 0; }));
  EXPECT_EQ(gui_->state().total_tokens(), 0);
  gui_->_on_select_session(session);
  ASSERT_TRUE(wait_for([&] { return gui_->chat_list->count() == 2; }));
  QTest::qWait(50);  // statistics are applied from the event loop
  EXPECT_EQ(gui_->state().total_tokens(), context);
}

TEST_F(AnswerViewTest, AStoppedRunIsMarkedOnScreenAndInItsStoredRow) {
  ASSERT_TRUE(start());
  server_.enqueue_for(RequestKind::intent, fake::text(R"({"mode":"direct","task":"t"})"));
  ordered_json slow = fake::text("a long answer that never finishes");
  slow["stall_after_chunks"] = 2;
  slow["stall_ms"] = 20000;
  server_.enqueue_for(RequestKind::final_answer, slow);
  QSignalSpy ended(gui_.get(), &gui::QuorvanGUIImproved::run_ended);
  send("tell me");
  ASSERT_TRUE(wait_for(
      [&] {
        QWidget* row = gui_->chat_list->indexWidget(gui_->chat_list->chat_model()->index(1));
        auto* label = row ? row->findChild<QLabel*>("answer_markdown") : nullptr;
        return label != nullptr && !label->text().isEmpty();
      },
      10000));
  QTest::mouseClick(gui_->stop_button, Qt::LeftButton);
  ASSERT_TRUE(ended.wait(5000));
  ASSERT_EQ(gui_->chat_list->count(), 2);
  const ChatRow shown = gui_->chat_list->row(1);
  EXPECT_FALSE(shown.live);
  EXPECT_TRUE(shown.stopped);
  EXPECT_FALSE(shown.text.empty());
  EXPECT_TRUE(std::string("a long answer that never finishes").starts_with(shown.text));
  EXPECT_NE(document_text(1).find(t("chat.stopped")), std::string::npos);
  const std::string session = *gui_->state().current_session_id();
  const auto rows = stored(session);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].meta_info["stopped"], true);
  EXPECT_EQ(rows[1].content.value_or(""), shown.text);
  // Reopened, the answer is there with its mark.
  gui_->_on_new_chat();
  ASSERT_TRUE(wait_for([&] { return gui_->chat_list->count() == 0; }));
  gui_->_on_select_session(session);
  ASSERT_TRUE(wait_for([&] { return gui_->chat_list->count() == 2; }));
  EXPECT_TRUE(gui_->chat_list->row(1).stopped);
  EXPECT_EQ(gui_->chat_list->row(1).text, shown.text);
  // Look-alike: a finished answer carries no mark.
  ChatRow finished;
  finished.text = "done";
  gui_->chat_list->add_row(finished);
  EXPECT_EQ(document_text(2), "done");
}

TEST_F(AnswerViewTest, RegenerateAsksTheSameQuestionAndTheNewAnswerTakesThePlace) {
  ASSERT_TRUE(start());
  server_.enqueue_for(RequestKind::intent, fake::text(R"({"mode":"direct","task":"t"})"));
  server_.enqueue_for(RequestKind::final_answer, fake::text("The first answer."));
  QSignalSpy ended(gui_.get(), &gui::QuorvanGUIImproved::run_ended);
  send("what is new?");
  ASSERT_TRUE(ended.wait(10000));
  const std::string session = *gui_->state().current_session_id();
  ASSERT_EQ(stored(session).size(), 2u);
  const std::string question_id = stored(session)[0].id;
  EXPECT_TRUE(gui_->message_controller->can_regenerate());

  server_.clear_requests();
  server_.enqueue_for(RequestKind::intent, fake::text(R"({"mode":"direct","task":"t"})"));
  server_.enqueue_for(RequestKind::final_answer, fake::text("The second answer."));
  ASSERT_TRUE(gui_->chat_list->on_regenerate);
  gui_->chat_list->on_regenerate();
  // Busy: a second request waits.
  EXPECT_FALSE(gui_->message_controller->can_regenerate());
  EXPECT_FALSE(gui_->message_controller->regenerate_last());
  ASSERT_TRUE(ended.wait(10000));

  const auto rows = stored(session);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, question_id);
  EXPECT_EQ(rows[0].content.value_or(""), "what is new?");
  EXPECT_EQ(rows[1].content.value_or(""), "The second answer.");
  EXPECT_EQ(rows[1].meta_info["reply_to"], question_id);
  // The model was asked the same question, once, as the last message.
  const auto requests = server_.chat_requests();
  ASSERT_FALSE(requests.empty());
  const ordered_json messages = requests.back().json()["messages"];
  EXPECT_EQ(messages.back()["content"], "what is new?");
  int asked = 0;
  for (const auto& message : messages)
    if (message["role"] == "user" && message["content"] == "what is new?") ++asked;
  EXPECT_EQ(asked, 1);
  ASSERT_EQ(gui_->chat_list->count(), 2);
  EXPECT_EQ(gui_->chat_list->row(1).text, "The second answer.");
  ASSERT_EQ(gui_->state().messages().size(), 2u);
  EXPECT_EQ(gui_->state().messages()[1]["content"], "The second answer.");
}

TEST_F(AnswerViewTest, TheLastAnswersRegenerateButtonStartsTheSameRunAsTheMenu) {
  ASSERT_TRUE(start());
  server_.enqueue_for(RequestKind::intent, fake::text(R"({"mode":"direct","task":"t"})"));
  server_.enqueue_for(RequestKind::final_answer, fake::text("The first answer."));
  QSignalSpy ended(gui_.get(), &gui::QuorvanGUIImproved::run_ended);
  send("what is new?");
  ASSERT_TRUE(ended.wait(10000));
  gui::ChatList& list = *gui_->chat_list;
  ASSERT_EQ(list.count(), 2);
  EXPECT_EQ(list.last_answer_row(), 1);
  ASSERT_TRUE(wait_for([&] { return !list.regenerate_button_rect().isEmpty(); }));
  // Under the answer's bubble, inside its row.
  const QRect answer_row = list.visualRect(list.chat_model()->index(1));
  EXPECT_TRUE(answer_row.contains(list.regenerate_button_rect()));
  // Look-alike: a note after the answer (a command's reply) gets no button;
  // the answer keeps it.
  send("/help");
  ASSERT_TRUE(wait_for([&] { return list.count() == 3; }));
  EXPECT_TRUE(list.row(2).note);
  EXPECT_EQ(list.last_answer_row(), 1);
  list.scroll_to_end();
  const std::string session = *gui_->state().current_session_id();
  const std::string question_id = stored(session)[0].id;

  server_.clear_requests();
  server_.enqueue_for(RequestKind::intent, fake::text(R"({"mode":"direct","task":"t"})"));
  server_.enqueue_for(RequestKind::final_answer, fake::text("The second answer."));
  list.scrollTo(list.chat_model()->index(1));
  ASSERT_TRUE(wait_for([&] { return !list.regenerate_button_rect().isEmpty(); }));
  QTest::mouseClick(viewport(), Qt::LeftButton, Qt::NoModifier,
                    list.regenerate_button_rect().center());
  // The run has started: busy, and the button is gone until it ends.
  EXPECT_TRUE(gui_->state().is_processing());
  EXPECT_FALSE(list.shows_regenerate());
  EXPECT_TRUE(list.regenerate_button_rect().isEmpty());
  ASSERT_TRUE(ended.wait(10000));

  // What the menu's Regenerate does: the same stored question asked once
  // more, the new answer stored in the old one's place; on screen the old
  // answer's row is gone and the new one comes last.
  const auto rows = stored(session);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, question_id);
  EXPECT_EQ(rows[1].content.value_or(""), "The second answer.");
  EXPECT_EQ(rows[1].meta_info["reply_to"], question_id);
  const auto requests = server_.chat_requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().json()["messages"].back()["content"], "what is new?");
  ASSERT_EQ(list.count(), 3);
  EXPECT_TRUE(list.row(1).note);
  EXPECT_EQ(list.row(2).text, "The second answer.");
  EXPECT_EQ(list.last_answer_row(), 2);
  ASSERT_EQ(gui_->state().messages().size(), 2u);
  // The new answer is the last one again, with its button.
  EXPECT_TRUE(list.shows_regenerate());
}

TEST_F(AnswerViewTest, RegenerateIsOfferedOnlyWhenTheLastQuestionHasItsAnswer) {
  ASSERT_TRUE(start());
  struct Case {
    const char* shown;  // q: question, a: answer, n: note of the window
    bool offered;
    int answer_row;
  };
  // The last case leaves an answered chat for the look-alike below.
  const std::vector<Case> cases = {
      {"", false, -1},   {"q", false, -1}, {"qaq", false, -1}, {"qaqn", false, -1},
      {"qaqa", true, 3}, {"qan", true, 1}, {"qa", true, 1},
  };
  gui::ChatState& state = gui_->state();
  state.set_current_session_id("s-1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    std::vector<gui::MessageEntry> messages;
    std::vector<ChatRow> rows;
    int n = 0;
    for (const char* kind = c.shown; *kind != '\0'; ++kind) {
      ChatRow row;
      row.text = std::string(1, *kind) + std::to_string(++n);
      row.is_user = *kind == 'q';
      row.note = *kind == 'n';
      if (*kind != 'n') {
        messages.push_back({{"role", row.is_user ? "user" : "assistant"},
                            {"content", row.text},
                            {"conversation_id", row.text}});
      }
      rows.push_back(std::move(row));
    }
    state.set_messages(messages);
    gui_->chat_list->clear_rows();
    gui_->chat_list->add_rows(std::move(rows));
    EXPECT_EQ(gui_->message_controller->can_regenerate(), c.offered);
    EXPECT_EQ(gui_->chat_list->last_answer_row(), c.answer_row);
    EXPECT_EQ(gui_->chat_list->shows_regenerate(), c.offered);
  }
  // Look-alike: an answered chat while a request runs offers nothing.
  ASSERT_TRUE(gui_->message_controller->can_regenerate());
  state.set_processing(true);
  EXPECT_FALSE(gui_->message_controller->can_regenerate());
  EXPECT_FALSE(gui_->chat_list->shows_regenerate());
  state.set_processing(false);
}

TEST_F(AnswerViewTest, AnMcpToolsCardNamesItsServer) {
  ASSERT_TRUE(start());
  gui::MessageRenderer renderer(*gui_, 0.0);
  renderer.start("q");
  struct Case {
    const char* id;
    const char* name;
    const char* server;
  };
  const std::vector<Case> cases = {{"c1", "files/list", "files"}, {"c2", "shell", ""}};
  const std::string named = t("chat.mcp_server", std::nullopt, {{"server", "files"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    renderer.on_tool_start(c.id, c.name, ordered_json(), c.server);
    auto card = renderer.active_tool_widgets.at(c.id);
    EXPECT_EQ(card->shown_text().find(named) != std::string::npos, *c.server != '\0');
    renderer.on_tool_result(c.id, c.name, "done");
    card = renderer.active_tool_widgets.at(c.id);
    EXPECT_EQ(card->status(), "success");
    // The result card keeps the server's name.
    EXPECT_EQ(card->shown_text().find(named) != std::string::npos, *c.server != '\0');
  }
}

TEST(FakeServerKinds, RequestsAreToldApartByTheirMessages) {
  struct Case {
    ordered_json body;
    RequestKind kind;
  };
  auto user = [](const std::string& text) {
    return ordered_json{{"messages", {{{"role", "user"}, {"content", text}}}}};
  };
  ordered_json streamed = user("hello");
  streamed["stream"] = true;
  const std::vector<Case> cases = {
      {user(agent::session_title_prompt("hi")), RequestKind::title},
      {user(std::string(prompts::INTENT_PROMPT)), RequestKind::intent},
      {user(std::string(prompts::PLAN_GENERATION_PROMPT)), RequestKind::plan},
      {user(std::string(prompts::REFLECTION_PROMPT)), RequestKind::reflect},
      {user("hello"), RequestKind::work},
      {streamed, RequestKind::final_answer},
      // Look-alike: a user who writes about plans is still a plain request.
      {user("Based on the user's request, what plan?"), RequestKind::work},
  };
  for (const auto& c : cases) {
    RecordedRequest request;
    request.body = c.body.dump();
    SCOPED_TRACE(request.body.substr(0, 60));
    EXPECT_EQ(kind_name(request.kind()), std::string(kind_name(c.kind)));
  }
}

}  // namespace
}  // namespace quorvan::testing
