// The window's start-up under its overlay, a run streamed into the chat and
// the shutdown, with real widgets on the offscreen platform.
#include <QDialog>
#include <QElapsedTimer>
#include <QLabel>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include "agent/quorvan_agent.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/widgets/chat_list.hpp"
#include "gui/widgets/startup_overlay.hpp"
#include "gui/widgets/toolbar.hpp"
#include "gui_fixture.hpp"
#include "storage/conversation_service.hpp"
#include "storage/session_service.hpp"

namespace quorvan::gui {
namespace {

using quorvan::testing::RequestKind;
using quorvan::testing::fake::text;

// Fixture for the shell tests; each test builds the window through start(), which returns false
// when initialisation fails, as the LLM-client test shows.
class ShellTest : public quorvan::testing::GuiTest {
 protected:
  // Scripted model reply for the intent step, a JSON text asking for the direct mode; the tests
  // pair it with one queued answer.
  ordered_json intent_direct() {
    return text(ordered_json{{"mode", "direct"}, {"task", "t"}}.dump());
  }
  // Found by object name under the page, so it is null until an error dialog has been created
  // there.
  QDialog* error_dialog() const { return gui_->page->findChild<QDialog*>("error_dialog"); }
};

// An empty database: the window starts with no session, the new-conversation title, the ready
// status and a token display of 0 against the active profile's budget.
TEST_F(ShellTest, StartsWithNoSessions) {
  ASSERT_TRUE(start());
  EXPECT_FALSE(gui_->startup_overlay->isVisible());
  EXPECT_TRUE(gui_->main_area->isEnabled());
  EXPECT_EQ(gui_->chat_list->count(), 0);
  EXPECT_FALSE(gui_->state().current_session_id().has_value());
  EXPECT_EQ(gui_->toolbar->title().toStdString(), t("toolbar.new_conversation"));
  // The budget of the active profile from the start.
  EXPECT_EQ(gui_->token_text_bottom->text().toStdString(),
            t("input.token_display", std::nullopt,
              {{"current", "0"}, {"max", std::to_string(gui_->input_budget())}}));
  EXPECT_EQ(gui_->status_text->text().toStdString(), t("input.status_ready"));
  EXPECT_NE(gui_->_agent, nullptr);
  EXPECT_EQ(gui_->_get_current_model(), "openai/gpt-test");
  // The command table must hold fifteen entries, and entry 13 is checked by its help text, so
  // reordering or rewording commands breaks this test.
  EXPECT_EQ(gui_->COMMANDS.size(), 15u);
  EXPECT_EQ(gui_->COMMANDS[13].second, "Start/stop Feishu WebSocket bridge (start|stop|status)");
}

// Two sessions exist and the one created later must be opened, with its two stored messages shown
// in the chat.
TEST_F(ShellTest, LoadsTheMostRecentSession) {
  storage::SessionService sessions(&db_);
  storage::ConversationService conversations(&db_);
  sessions.create({.title = "Older"});
  const std::string recent = sessions.create({.title = "Recent"}).id;
  conversations.create(
      {.session_id = recent, .role = "user", .title = "", .content = "hello **there**"});
  conversations.create(
      {.session_id = recent, .role = "assistant", .title = "", .content = "# Answer\nbody"});
  ASSERT_TRUE(start());
  // The chat may fill after start() returns, so the row count is polled rather than read at once.
  ASSERT_TRUE(wait_for([&] { return gui_->chat_list->count() == 2; }));
  EXPECT_EQ(gui_->state().current_session_id(), recent);
  EXPECT_EQ(gui_->toolbar->title(), "Recent");
  // The token total is counted from the loaded messages, so it is above zero even though nothing
  // was sent.
  EXPECT_GT(gui_->state().total_tokens(), 0);
  EXPECT_TRUE(gui_->chat_list->row(0).is_user);
  // The bubbles follow the content rules.
  auto& answer = gui_->chat_list->chat_delegate()->message(1);
  // Each message is laid out at a width of 800 before its parts are read.
  answer.layout(800);
  // The assistant's heading and body form a single markdown part, while the user's "hello
  // **there**" yields two parts.
  ASSERT_EQ(answer.parts().size(), 1u);
  EXPECT_EQ(answer.parts()[0].kind, ContentPart::Kind::markdown);
  auto& question = gui_->chat_list->chat_delegate()->message(0);
  question.layout(800);
  EXPECT_EQ(question.parts().size(), 2u);
}

// A throwing gateway factory must not stop start-up: the gateway stays null but the agent is built
// and the overlay goes away.
TEST_F(ShellTest, FailingGatewayLeavesTheWindowUsable) {
  auto f = factories();
  f.make_gateway = []() -> std::shared_ptr<skill::SkillGateway> {
    throw std::runtime_error("catalog offline");
  };
  ASSERT_TRUE(start(f));
  EXPECT_EQ(gui_->_skill_gateway, nullptr);
  EXPECT_NE(gui_->_agent, nullptr);
  EXPECT_FALSE(gui_->startup_overlay->isVisible());
}

// A throwing LLM factory makes start() fail; the overlay stays up with the init_failed text, the
// main area stays disabled, and the error dialog shows the same text.
TEST_F(ShellTest, FailingLlmClientKeepsTheOverlay) {
  auto f = factories();
  f.make_llm = []() -> std::shared_ptr<llm::LLMClient> { throw std::runtime_error("no provider"); };
  EXPECT_FALSE(start(f));
  const std::string expected = t("error.init_failed", std::nullopt, {{"error", "no provider"}});
  EXPECT_TRUE(gui_->startup_overlay->isVisible());
  EXPECT_EQ(gui_->startup_overlay->status().toStdString(), expected);
  EXPECT_FALSE(gui_->main_area->isEnabled());
  ASSERT_NE(error_dialog(), nullptr);
  EXPECT_EQ(error_dialog()->findChild<QLabel*>("error_message")->text().toStdString(), expected);
  EXPECT_EQ(gui_->_agent, nullptr);
}

// The configuration is replaced by an unloaded manager at the same path, so start() must call the
// bootstrap hook exactly once, and that hook loads the file.
TEST_F(ShellTest, UnloadedConfigurationRunsTheStartUpSequence) {
  config_ = std::make_unique<config::ConfigManager>(config_->config_path());  // not loaded
  auto f = factories();
  int runs = 0;
  f.bootstrap = [&runs, cfg = config_.get()] {
    ++runs;
    cfg->load();
  };
  EXPECT_TRUE(start(f));
  EXPECT_EQ(runs, 1);
}

TEST_F(ShellTest, SendStreamsTheAnswerAndStoresBoth) {
  ASSERT_TRUE(start());
  server_.enqueue_for(RequestKind::intent, intent_direct());
  server_.enqueue_for(RequestKind::final_answer, text("Hello from the model."));
  // The spy is attached before sending so that run_ended cannot fire unseen.
  QSignalSpy ended(gui_.get(), &QuorvanGUIImproved::run_ended);
  QTest::keyClicks(gui_->message_input, "hi there");
  // Ctrl+Return sends the typed text.
  QTest::keyClick(gui_->message_input, Qt::Key_Return, Qt::ControlModifier);
  ASSERT_TRUE(ended.wait(10000));
  EXPECT_FALSE(gui_->state().is_processing());
  // Once the run ends, the send button is back and the stop button is hidden.
  EXPECT_TRUE(gui_->send_button->isVisibleTo(gui_->page));
  EXPECT_FALSE(gui_->stop_button->isVisibleTo(gui_->page));
  ASSERT_EQ(gui_->chat_list->count(), 2);
  EXPECT_EQ(gui_->chat_list->row(1).text, "Hello from the model.");
  ASSERT_EQ(gui_->state().messages().size(), 2u);
  EXPECT_EQ(gui_->state().messages()[1]["role"], "assistant");
  ASSERT_TRUE(gui_->state().current_session_id().has_value());
  storage::ConversationService conversations(&db_);
  const auto stored = conversations.list_by_session(*gui_->state().current_session_id());
  ASSERT_EQ(stored.size(), 2u);
  // Both messages are stored in order, user first, and the input box is cleared.
  EXPECT_EQ(stored[0].content.value_or(""), "hi there");
  EXPECT_EQ(stored[1].content.value_or(""), "Hello from the model.");
  EXPECT_TRUE(gui_->message_input->toPlainText().isEmpty());
}

TEST_F(ShellTest, ClosingMidRunExitsWithZeroInAboutASecond) {
  ASSERT_TRUE(start());
  server_.enqueue(intent_direct());
  ordered_json slow = text("a long answer that never finishes");
  // After two chunks the server pauses for 20000 ms, so the run is still going when the window
  // closes.
  slow["stall_after_chunks"] = 2;
  slow["stall_ms"] = 20000;
  server_.enqueue(slow);
  QTest::keyClicks(gui_->message_input, "tell me");
  QTest::keyClick(gui_->message_input, Qt::Key_Return, Qt::ControlModifier);
  // The answer row shows streamed text.
  ASSERT_TRUE(wait_for(
      [&] {
        if (gui_->chat_list->count() != 2) return false;
        QWidget* row = gui_->chat_list->indexWidget(gui_->chat_list->chat_model()->index(1));
        auto* text = row ? row->findChild<QLabel*>("answer_markdown") : nullptr;
        return text != nullptr && !text->text().isEmpty();
      },
      10000));
  EXPECT_TRUE(gui_->state().is_processing());
  QElapsedTimer timer;
  timer.start();
  gui_->page->close();
  ASSERT_TRUE(wait_for([&] { return exit_status_.has_value(); }, 5000));
  EXPECT_EQ(*exit_status_, 0);
  EXPECT_FALSE(gui_->page->isVisible());
  // A bound of 2500 ms, against a 20000 ms stall, shows that closing cancelled the run instead of
  // waiting for it.
  EXPECT_LT(timer.elapsed(), 2500);
  gui_.reset();  // destroying the window with the run cancelled is safe
}

// Export only adds one note row to the chat; clearing removes that row again.
TEST_F(ShellTest, ExportOnlyAddsANote) {
  ASSERT_TRUE(start());
  gui_->_on_export_chat();
  ASSERT_EQ(gui_->chat_list->count(), 1);
  EXPECT_EQ(gui_->chat_list->row(0).text, t("status.export_not_implemented"));
  gui_->_on_clear_chat();
  EXPECT_EQ(gui_->chat_list->count(), 0);
}

}  // namespace
}  // namespace quorvan::gui
