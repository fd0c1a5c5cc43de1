// Sessions and stored messages in the real window: paging the sidebar,
// opening a session with its newest messages, scrolling back, renaming,
// deleting, storing messages from worker threads and naming sessions.
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTimeZone>
#include <thread>

#include "agent/events.hpp"
#include "agent/turn.hpp"
#include "gui/controllers/conversation_controller.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/widgets/chat_list.hpp"
#include "gui/widgets/session_list_item.hpp"
#include "gui/widgets/session_sidebar.hpp"
#include "gui/widgets/toolbar.hpp"
#include "gui_fixture.hpp"
#include "storage/conversation_service.hpp"
#include "storage/session_service.hpp"
#include "util/token_counter.hpp"

namespace quorvan::gui {
namespace {

using quorvan::testing::fake::text;

// Fixture that seeds sessions and messages through its own services into the same database the
// window opens, then checks the window's widgets and state against them.
class ConversationsTest : public quorvan::testing::GuiTest {
 protected:
  storage::SessionService& sessions() { return sessions_; }
  // Dereferences the window's controller, so it may only be called after start() has built gui_.
  ConversationController& controller() { return *gui_->conversation_controller; }

  // A session with `count` messages "message 1" .. "message <count>",
  // alternating user and assistant.
  std::string make_session(const std::string& title, int count) {
    // The session is created first so each message can carry its id; messages are stored in loop
    // order, which the selection test relies on when it expects message 151 to have sequence 151.
    const std::string id = sessions_.create({.title = title}).id;
    for (int i = 1; i <= count; ++i) {
      // Odd numbers are user rows and even numbers assistant rows, so message 151 is a user row
      // and 152 an assistant row.
      conversations_.create({.session_id = id,
                             .role = i % 2 == 1 ? "user" : "assistant",
                             .title = "",
                             .content = "message " + std::to_string(i)});
    }
    return id;
  }
  // Status label text as std::string, so it compares directly with the t(...) results.
  std::string status() const { return gui_->status_text->text().toStdString(); }
  // A hidden or absent snackbar reads as empty, so a message that has already been hidden does not
  // count as shown.
  std::string snackbar() const {
    auto* label = gui_->page->findChild<QLabel*>("snackbar");
    return label != nullptr && label->isVisibleTo(gui_->page) ? label->text().toStdString()
                                                              : std::string();
  }
  // Several dialogs with the same object name can be children of the page at once, so only a
  // visible one is returned; nullptr when none is shown.
  QDialog* dialog(const char* name) const {
    for (auto* d : gui_->page->findChildren<QDialog*>(name))
      if (d->isVisible()) return d;
    return nullptr;
  }
  // ASSERT_NE returns only from this helper on failure, so the calling test goes on running after
  // a missing button.
  void click(QDialog* d, const char* button) {
    auto* b = d->findChild<QPushButton*>(button);
    ASSERT_NE(b, nullptr) << button;
    QTest::mouseClick(b, Qt::LeftButton);
  }
  // Items loaded into the sidebar so far, not the number of sessions in the database.
  std::size_t listed() { return gui_->sidebar->items().size(); }
  // Checks the row count and the first and last texts only; rows_are(151, 250) needs exactly 100
  // rows, from "message 151" to "message 250".
  bool rows_are(int first, int last) const {
    const int n = last - first + 1;
    if (gui_->chat_list->count() != n) return false;
    return gui_->chat_list->row(0).text == "message " + std::to_string(first) &&
           gui_->chat_list->row(n - 1).text == "message " + std::to_string(last);
  }

  // The base class is constructed first, so db_ already exists when these services take its
  // address.
  storage::SessionService sessions_{&db_};
  storage::ConversationService conversations_{&db_};
};

// The first page holds 20, one click loads the remaining 5, and a further click adds nothing and
// only shows a snackbar.
TEST_F(ConversationsTest, TwentyFiveSessionsPageByTwenty) {
  // Created in order, so "session 24" is the newest, which is why it is the one open at start-up.
  for (int i = 0; i < 25; ++i) sessions_.create({.title = "session " + std::to_string(i)});
  ASSERT_TRUE(start());
  // The sidebar fills after start() returns, hence the wait for the first page.
  ASSERT_TRUE(wait_for([&] { return listed() == 20; }));
  EXPECT_EQ(gui_->sidebar->total_sessions, 25);
  EXPECT_EQ(gui_->sidebar->loaded_sessions, 20);
  EXPECT_EQ(status(),
            t("status.sessions_partial", std::nullopt, {{"loaded", "20"}, {"total", "25"}}));
  // The most recently updated one is open and highlighted.
  ASSERT_TRUE(gui_->state().current_session_id().has_value());
  EXPECT_EQ(gui_->sidebar->active_session_id(), gui_->state().current_session_id());
  EXPECT_TRUE(gui_->sidebar->item(*gui_->state().current_session_id())->is_active());
  EXPECT_EQ(gui_->toolbar->title(), "session 24");

  QTest::mouseClick(gui_->sidebar->load_more_button(), Qt::LeftButton);
  EXPECT_EQ(listed(), 25u);
  EXPECT_EQ(gui_->sidebar->loaded_sessions, 25);
  EXPECT_EQ(status(), t("status.all_loaded", std::nullopt, {{"total", "25"}}));

  // Clicking past the end keeps 25 items and reports through the snackbar instead of the status
  // text.
  QTest::mouseClick(gui_->sidebar->load_more_button(), Qt::LeftButton);
  EXPECT_EQ(listed(), 25u);
  EXPECT_EQ(snackbar(), t("status.no_more_sessions"));
}

// The sidebar stops at 100 of the 104 sessions: the first page of 20 plus four calls of 20 each
// make 100, and a fifth call adds none. The status text then reports 100 as the total, not 104.
TEST_F(ConversationsTest, PagingStopsAtOneHundredSessions) {
  for (int i = 0; i < 104; ++i) sessions_.create({.title = "s" + std::to_string(i)});
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_for([&] { return listed() == 20; }));
  // Called on the controller directly; listed() is checked right after with no wait, so each call
  // takes effect before returning.
  for (int page = 0; page < 4; ++page) controller().load_more_sessions();
  EXPECT_EQ(listed(), 100u);
  EXPECT_EQ(status(), t("status.all_loaded", std::nullopt, {{"total", "100"}}));
  controller().load_more_sessions();
  EXPECT_EQ(listed(), 100u);
  EXPECT_EQ(snackbar(), t("status.no_more_sessions"));
}

TEST_F(ConversationsTest, SelectingASessionShowsItsNewestHundredMessages) {
  // The newer two-message session is the one opened at start-up, so opening this one takes a
  // click.
  const std::string long_one = make_session("Long one", 250);
  make_session("Recent", 2);
  ASSERT_TRUE(start());
  // Waiting for the recent session's two rows as well makes sure start-up loading has finished
  // before the click.
  ASSERT_TRUE(wait_for([&] { return listed() == 2 && gui_->chat_list->count() == 2; }));

  // Gives the sidebar time to lay out its items so the click lands on the right one.
  QTest::qWait(20);  // rows laid out
  QTest::mouseClick(gui_->sidebar->item(long_one), Qt::LeftButton);
  ASSERT_TRUE(wait_for([&] { return gui_->state().current_session_id() == long_one; }));
  // Only the newest 100 of 250 are loaded: 250 - 100 + 1 = 151 is the first row.
  EXPECT_TRUE(rows_are(151, 250));
  ASSERT_EQ(gui_->state().messages().size(), 100u);
  EXPECT_EQ(gui_->state().messages().front()["content"], "message 151");
  EXPECT_EQ(gui_->state().messages().front()["sequence"], 151);
  // Message 151 is odd, so a user row; 152 is an assistant row.
  EXPECT_TRUE(gui_->chat_list->row(0).is_user);
  EXPECT_FALSE(gui_->chat_list->row(1).is_user);
  EXPECT_EQ(gui_->toolbar->title(), "Long one");
  EXPECT_EQ(status(),
            t("status.session_loaded", std::nullopt, {{"title", "Long one"}, {"count", "100"}}));
  EXPECT_TRUE(gui_->sidebar->item(long_one)->is_active());
  EXPECT_GT(gui_->state().total_tokens(), 0);
  // Messages 1 to 150 are still in storage, so older ones remain.
  EXPECT_TRUE(controller().has_older_messages());

  // The session on screen is not loaded again.
  gui_->_set_status("unchanged");
  // Selecting the open session again must do nothing: the status keeps the set sentinel instead of
  // a session_loaded message, and the rows stay at 100.
  controller().on_select_session(long_one);
  EXPECT_EQ(status(), "unchanged");
  EXPECT_EQ(gui_->chat_list->count(), 100);
}

TEST_F(ConversationsTest, StoredTimesAreShownInLocalTime) {
  const std::string id = make_session("Timed", 1);
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_for([&] { return gui_->chat_list->count() == 1; }));
  // Read from storage rather than the window, to derive the expected display string independently.
  const auto stored = conversations_.list_by_session(id).front().created_at;
  // Stored as UTC+8 wall-clock time "YYYY-MM-DD HH:MM:SS.ffffff".
  const QDateTime east8(
      QDate::fromString(QString::fromStdString(stored.substr(0, 10)), Qt::ISODate),
      QTime::fromString(QString::fromStdString(stored.substr(11, 8)), "HH:mm:ss"),
      QTimeZone(8 * 3600));
  // Converts that moment into the machine's time zone. Seconds are the finest unit parsed, so the
  // ISO string has no fraction, and both the chat row and the state's message must show exactly
  // this string.
  const std::string local = east8.toLocalTime().toString(Qt::ISODate).toStdString();
  EXPECT_EQ(gui_->chat_list->row(0).timestamp, local);
  EXPECT_EQ(gui_->state().messages()[0]["timestamp"], local);
}

// Opening shows 151..250; each scroll to the very top prepends the previous page: first 51..150,
// then the last 50, and after that nothing.
TEST_F(ConversationsTest, ScrollingToTheTopLoadsThePreviousHundred) {
  make_session("Long one", 250);
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_for([&] { return gui_->chat_list->count() == 100; }));
  QScrollBar* bar = gui_->chat_list->verticalScrollBar();
  // After loading, the list scrolls to its bottom; waiting for that ensures layout is done before
  // the scroll bar is moved.
  ASSERT_TRUE(wait_for([&] { return bar->maximum() > 0 && bar->value() == bar->maximum(); }));
  const long long tokens_before = gui_->state().total_tokens();

  // Just below the top: nothing is loaded yet.
  bar->setValue(1);
  // Value 1 sits just below the top, and after 50 ms no page has been added, so loading starts
  // only at value 0.
  QTest::qWait(50);
  EXPECT_EQ(gui_->chat_list->count(), 100);

  bar->setValue(0);
  // Top edge of a row in viewport coordinates, used to see whether a row moved on screen.
  const auto first_row = [&](int row) {
    return gui_->chat_list->visualRect(gui_->chat_list->chat_model()->index(row)).top();
  };
  // Taken before the older page arrives, while row 0 is still message 151.
  const int top_before = first_row(0);
  ASSERT_TRUE(wait_for([&] { return gui_->chat_list->count() == 200; }));
  // 200 rows from 51 to 250, so message 151 has moved to index 100.
  EXPECT_TRUE(rows_are(51, 250));
  ASSERT_EQ(gui_->state().messages().size(), 200u);
  EXPECT_EQ(gui_->state().messages().front()["content"], "message 51");
  EXPECT_EQ(gui_->state().messages()[100]["content"], "message 151");
  // The row that was at the top of the view stays where it was, also once
  // the rows around it are painted with their real heights.
  EXPECT_GT(bar->value(), 0);
  // Message 151 must keep its on-screen position after 100 rows were inserted above it, so the
  // scroll value was pushed down by their height.
  EXPECT_EQ(first_row(100), top_before);
  // Waits for rows to be repainted at their real heights, then checks the position again.
  QTest::qWait(100);
  EXPECT_EQ(first_row(100), top_before);
  // The older messages' tokens were added to the count.
  EXPECT_GT(gui_->state().total_tokens(), tokens_before);
  const long long added_up = gui_->state().total_tokens();
  // recount_tokens recomputes the total from the loaded messages; an equal result means the amount
  // added for the older page matches a full recount.
  gui_->state().recount_tokens();
  EXPECT_EQ(gui_->state().total_tokens(), added_up);
  // The next scroll to the top is issued only after the previous load has finished.
  ASSERT_TRUE(wait_for([&] { return !controller().loading_older_messages(); }));

  bar->setValue(0);
  // Only 50 older messages remain, so this page is smaller and the list ends at 250 rows.
  ASSERT_TRUE(wait_for([&] { return gui_->chat_list->count() == 250; }));
  EXPECT_TRUE(rows_are(1, 250));
  EXPECT_FALSE(controller().has_older_messages());

  bar->setValue(0);
  // With nothing older left, another scroll to the top adds no rows.
  QTest::qWait(50);
  EXPECT_EQ(gui_->chat_list->count(), 250);
}

// A whitespace-only title is refused with the dialog left open and storage unchanged; a padded
// title is stored trimmed.
TEST_F(ConversationsTest, RenameRefusesAnEmptyTitle) {
  const std::string id = make_session("Before", 1);
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_for([&] { return listed() == 1; }));

  SessionListItem* item = gui_->sidebar->item(id);
  ASSERT_NE(item->menu(), nullptr);
  // The first action of the item's menu opens the rename dialog.
  item->menu()->actions()[0]->trigger();  // rename
  ASSERT_TRUE(wait_for([&] { return dialog("rename_dialog") != nullptr; }));
  QDialog* rename = dialog("rename_dialog");
  auto* field = rename->findChild<QLineEdit*>("rename_field");
  EXPECT_EQ(field->text(), "Before");

  field->setText("   ");
  // Three spaces count as empty: a snackbar appears and the dialog stays open.
  click(rename, "dialog_save");
  EXPECT_TRUE(rename->isVisible());
  EXPECT_EQ(snackbar(), t("dialog.title_empty"));
  // Gives any save time to complete before checking that the stored title did not change.
  QTest::qWait(20);
  EXPECT_EQ(sessions_.get(id)->title, "Before");

  field->setText("  After  ");
  // The surrounding spaces are removed, so "After" is what gets stored.
  click(rename, "dialog_save");
  ASSERT_TRUE(wait_for([&] { return sessions_.get(id)->title == "After"; }));
  // Storage and sidebar update separately, so each is waited for on its own.
  ASSERT_TRUE(wait_for([&] { return gui_->sidebar->item(id)->title_text() == "After"; }));
  EXPECT_EQ(snackbar(), t("status.session_renamed"));
  EXPECT_EQ(gui_->toolbar->title(), "After");
}

TEST_F(ConversationsTest, RenamingAMissingSessionSaysNotFound) {
  ASSERT_TRUE(start());
  // An unknown id shows a not-found snackbar and opens no rename dialog.
  controller().on_rename_session("no-such-session");
  EXPECT_EQ(snackbar(), t("dialog.not_found", std::nullopt, {{"type", t("sidebar.title")}}));
  EXPECT_EQ(dialog("rename_dialog"), nullptr);
}

TEST_F(ConversationsTest, DeletingTheCurrentSessionLeavesACleanNewChat) {
  const std::string other = make_session("Other", 1);
  // Created last, so "Current" is the session opened at start-up.
  const std::string current = make_session("Current", 4);
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_for([&] { return gui_->chat_list->count() == 4; }));
  ASSERT_EQ(gui_->state().current_session_id(), current);

  controller().on_delete_session(current);
  // The dialog is looked up with no wait, so the confirmation is already shown when
  // on_delete_session returns.
  QDialog* confirm = dialog("confirm_dialog");
  ASSERT_NE(confirm, nullptr);
  click(confirm, "dialog_cancel");
  // After cancelling, a short wait shows that no deletion happened late.
  QTest::qWait(20);
  EXPECT_TRUE(sessions_.exists(current));

  controller().on_delete_session(current);
  // A new confirmation is asked for; dialog() picks the one that is visible.
  click(dialog("confirm_dialog"), "dialog_delete");
  ASSERT_TRUE(wait_for([&] { return !sessions_.exists(current); }));
  EXPECT_FALSE(gui_->sidebar->contains(current));
  EXPECT_TRUE(gui_->sidebar->contains(other));
  // Deleting the open session clears every part of the view: no current or active session, no
  // rows, no messages, zero tokens, and the new-session title.
  EXPECT_FALSE(gui_->state().current_session_id().has_value());
  EXPECT_FALSE(gui_->sidebar->active_session_id().has_value());
  EXPECT_EQ(gui_->chat_list->count(), 0);
  EXPECT_TRUE(gui_->state().messages().empty());
  EXPECT_EQ(gui_->state().total_tokens(), 0);
  EXPECT_EQ(gui_->toolbar->title().toStdString(), t("sidebar.new_session"));
  EXPECT_EQ(snackbar(), t("status.session_deleted"));

  // The next message starts a new session.
  const ordered_json stored = controller().create_user_conversation("hello again");
  const std::string fresh = stored["session_id"];
  EXPECT_NE(fresh, current);
  EXPECT_EQ(gui_->state().current_session_id(), fresh);
  EXPECT_TRUE(gui_->sidebar->contains(fresh));
  EXPECT_EQ(gui_->sidebar->active_session_id(), fresh);
}

// The session is removed behind the window's back while still listed in the sidebar.
TEST_F(ConversationsTest, SelectingADeletedSessionShowsAnError) {
  const std::string gone = make_session("Gone", 1);
  make_session("Recent", 1);
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_for([&] { return listed() == 2; }));
  // Kept to show that the failed selection leaves the open session as it was.
  const auto open = gui_->state().current_session_id();
  sessions_.remove(gone);
  // Selecting it shows an error dialog naming the id, leaves the current session in place and
  // removes the stale entry from the sidebar.
  controller().on_select_session(gone);
  QDialog* error = dialog("error_dialog");
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->findChild<QLabel*>("error_message")->text().toStdString(),
            t("error.session_not_exist", std::nullopt, {{"id", gone}}));
  EXPECT_EQ(gui_->state().current_session_id(), open);
  EXPECT_FALSE(gui_->sidebar->contains(gone));
}

// A finished run of three steps whose provider reported 42 tokens in all.
agent::TurnRunner answering(const std::string& answer) {
  // Events go to on_event in order: run started, a step event, then run finished with the answer
  // text and usage. The worker test expects those values back as meta_info "steps" and "tokens".
  return [answer](const std::string& session_id, const std::string&,
                  const agent::EventCallback& on_event, const CancelToken&) {
    namespace T = agent::AGUIEventType;
    on_event(agent::build_event(T::RUN_STARTED, "r1", session_id));
    on_event(agent::build_event(T::STEP_STARTED, "r1", session_id, {{"step", 3}}));
    on_event(agent::build_event(T::RUN_FINISHED, "r1", session_id,
                                {{"outputText", answer}, {"usage", {{"total_tokens", 42}}}}));
  };
}

// Runs a turn for a stored user row the way the window's worker does.
agent::TurnResult answer_on_worker(QuorvanGUIImproved& gui, const ordered_json& user,
                                   const std::string& answer) {
  // Only the database and the stored-answer callback are set; the callback is how the window is
  // told of the answer in the tests below.
  agent::TurnOptions options;
  options.db = gui.database();
  ConversationController* controller = gui.conversation_controller.get();
  options.on_answer_stored = [controller](const agent::StoredRow& row) {
    controller->answer_stored(row);
  };
  // The turn's input row is built from the stored user row's JSON id, session id and content.
  agent::StoredRow row;
  row.id = user["id"];
  row.session_id = user["session_id"];
  row.content = user["content"];
  return agent::Turn(answering(answer), options).run_stored(row, nullptr);
}

TEST_F(ConversationsTest, MessagesAreStoredFromWorkerThreads) {
  ASSERT_TRUE(start());
  ordered_json user;
  agent::TurnResult result;
  // Both the user row and the answer are stored off the GUI thread; user and result are read only
  // after join.
  std::thread worker([&] {
    user = controller().create_user_conversation(std::string(60, 'q'));
    result = answer_on_worker(*gui_, user, "the answer");
  });
  worker.join();
  const std::string id = user["session_id"];
  EXPECT_EQ(user["role"], "user");
  ASSERT_TRUE(result.answer);
  // The window catches up through its event loop, so the session becoming current, listed and
  // counted with two rows is waited for.
  ASSERT_TRUE(wait_for([&] {
    return gui_->state().current_session_id() == id && gui_->sidebar->contains(id) &&
           gui_->sidebar->sessions().front().conversation_count == 2;
  }));
  EXPECT_EQ(gui_->sidebar->active_session_id(), id);
  const auto session = *sessions_.get(id);
  // Titles from the model are off in the fixture, so the session keeps the new-session title.
  EXPECT_EQ(session.title, t("sidebar.new_session"));
  // The model recorded is that of the active profile, "default".
  EXPECT_EQ(session.meta_info["model"], "openai/gpt-test");

  const auto rows = conversations_.list_by_session(id);
  ASSERT_EQ(rows.size(), 2u);
  // A 60-character message gets the first 50 characters plus "..." as its title.
  EXPECT_EQ(rows[0].title, std::string(50, 'q') + "...");
  EXPECT_GT(rows[0].tokens, 0);
  EXPECT_TRUE(rows[0].meta_info.contains("timestamp"));
  // The row's own token count is the local estimate of the answer text; the provider's reported 42
  // is kept apart in meta_info.
  EXPECT_EQ(rows[1].tokens, static_cast<std::int64_t>(estimate_tokens("the answer")));
  EXPECT_EQ(rows[1].meta_info["tokens"], 42);
  EXPECT_EQ(rows[1].meta_info["steps"], 3);
  EXPECT_TRUE(rows[1].meta_info["duration_seconds"].is_number());
  EXPECT_EQ(rows[1].meta_info["reply_to"], user["id"]);
}

// An answer stored while another session is open goes to the session it was asked in, and the
// screen keeps showing the other one.
TEST_F(ConversationsTest, AnAnswerGoesToTheSessionItWasAskedIn) {
  const std::string other = make_session("Other", 1);
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_for([&] { return gui_->state().current_session_id() == other; }));
  // New chat, then a first message, creates a fresh session for the question.
  controller().on_new_chat();
  const ordered_json user = controller().create_user_conversation("question");
  const std::string asked_in = user["session_id"];
  ASSERT_NE(asked_in, other);
  // Switching away before the answer arrives is the case under test.
  controller().on_select_session(other);
  ASSERT_EQ(gui_->state().current_session_id(), other);

  std::thread worker([&] { answer_on_worker(*gui_, user, "answer"); });
  worker.join();
  // Lets queued updates run before checking that the screen still shows the other session with its
  // one row.
  QTest::qWait(20);
  EXPECT_EQ(gui_->state().current_session_id(), other);
  EXPECT_EQ(conversations_.list_by_session(asked_in).size(), 2u);
  EXPECT_EQ(conversations_.list_by_session(other).size(), 1u);
  EXPECT_EQ(gui_->chat_list->count(), 1);
}

// New chat only clears the view; no session is stored until a first message is sent.
TEST_F(ConversationsTest, NewChatClearsTheScreenUntilTheFirstMessage) {
  make_session("Open", 3);
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_for([&] { return gui_->chat_list->count() == 3; }));
  gui_->_on_new_chat();
  ASSERT_TRUE(wait_for([&] { return gui_->chat_list->count() == 0; }));
  EXPECT_FALSE(gui_->state().current_session_id().has_value());
  EXPECT_TRUE(gui_->state().messages().empty());
  EXPECT_EQ(gui_->state().total_tokens(), 0);
  EXPECT_FALSE(gui_->sidebar->active_session_id().has_value());
  EXPECT_EQ(gui_->toolbar->title().toStdString(), t("sidebar.new_session"));
  EXPECT_EQ(status(), t("status.new_session"));
  // Only the seeded session exists.
  EXPECT_EQ(sessions_.list_recent(10).size(), 1u);  // nothing created yet
}

TEST_F(ConversationsTest, DeletingAMessageRebuildsTheChat) {
  const std::string id = make_session("Three", 3);
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_for([&] { return gui_->chat_list->count() == 3; }));
  // Index 1 of the loaded messages is "message 2", the middle one.
  const std::string middle = gui_->state().messages()[1]["conversation_id"];
  controller().on_delete_conversation(middle);
  click(dialog("confirm_dialog"), "dialog_delete");
  ASSERT_TRUE(wait_for([&] { return gui_->chat_list->count() == 2; }));
  // After the rebuild, row 1 holds what was row 2.
  EXPECT_EQ(gui_->chat_list->row(1).text, "message 3");
  EXPECT_EQ(gui_->state().messages().size(), 2u);
  EXPECT_EQ(conversations_.list_by_session(id).size(), 2u);
  EXPECT_EQ(snackbar(), t("status.conversation_deleted"));
  // The sidebar's count of messages updates after the deletion, so it is waited for.
  ASSERT_TRUE(wait_for([&] { return gui_->sidebar->sessions().front().conversation_count == 2; }));
}

TEST_F(ConversationsTest, TheModelNamesTheSessionWithoutQuotes) {
  // Overrides the fixture's default of titles off; it must be set before start() reads it.
  adjust_options = [](GuiOptions& options) { options.titles_from_model = true; };
  ASSERT_TRUE(start());
  const ordered_json user = controller().create_user_conversation("please plan my weekend trip");
  const std::string id = user["session_id"];
  // The queued reply is consumed by the title request, which is the only chat request expected.
  server_.enqueue(text("\"Weekend trip\""));
  controller().generate_conversation_title("please plan my weekend trip");
  ASSERT_TRUE(wait_for([&] { return sessions_.get(id)->title == "Weekend trip"; }));
  ASSERT_TRUE(wait_for([&] { return gui_->toolbar->title() == "Weekend trip"; }));
  EXPECT_EQ(gui_->sidebar->item(id)->title_text(), "Weekend trip");
  const auto requests = server_.chat_requests();
  ASSERT_EQ(requests.size(), 1u);
  const ordered_json body = requests[0].json();
  // The title request asks for at most 50 tokens at temperature 0.3 and sends one message that
  // ends with the user's text.
  EXPECT_EQ(body["max_tokens"], 50);
  EXPECT_EQ(body["temperature"], 0.3);
  ASSERT_EQ(body["messages"].size(), 1u);
  EXPECT_TRUE(body["messages"][0]["content"].get<std::string>().ends_with(
      "User message: please plan my weekend trip"));

  // A reply too long for a title leaves the content's first 30 characters.
  const std::string content = "a question that is longer than thirty characters";
  // A 51-character reply is rejected; passing the id names the session to rename directly.
  server_.enqueue(text(std::string(51, 't')));
  controller().generate_conversation_title(content, id);
  ASSERT_TRUE(wait_for([&] { return sessions_.get(id)->title == content.substr(0, 30) + "..."; }));
}

}  // namespace
}  // namespace quorvan::gui
