// The input box, command hints, shortcuts, token bar, model selector and a
// language switch, driven with real key clicks on the offscreen platform.
#include <QApplication>
#include <QDialog>
#include <QFrame>
#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <filesystem>

#include "gui/controllers/layout_builder.hpp"
#include "gui/controllers/ui_feedback_controller.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/widgets/chat_list.hpp"
#include "gui/widgets/spinner.hpp"
#include "gui/widgets/toolbar.hpp"
#include "gui_fixture.hpp"
#include "llm/llm_client.hpp"

namespace quorvan::gui {
namespace {

// Each test starts the whole window through GuiTest and focuses the message field, so QTest key
// clicks go to it.
class InputTest : public quorvan::testing::GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    // An ASSERT in SetUp ends the test at once if the window fails to start.
    ASSERT_TRUE(start());
    field()->setFocus();
  }
  QPlainTextEdit* field() const { return gui_->message_input; }
  // Visibility is measured relative to the page, so the answer does not depend on whether the page
  // itself is on screen.
  bool hints_shown() const { return gui_->command_hints_container->isVisibleTo(gui_->page); }
  void type(const QString& text) {
    // The field is cleared first, so each typed string replaces the last and the hints are
    // recomputed from the new text alone.
    field()->clear();
    QTest::keyClicks(field(), text);
  }
  void key(Qt::Key k, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QTest::keyClick(field(), k, mods);
  }
  QString snackbar() const {
    // Returns an empty string when there is no snackbar label or it is hidden, so tests can
    // compare the text directly.
    auto* label = gui_->page->findChild<QLabel*>("snackbar");
    return label != nullptr && label->isVisibleTo(gui_->page) ? label->text() : QString();
  }
  // Rows hidden inside the menu are left out, so the count matches what a user sees. With no menu
  // the list is empty.
  std::vector<QPushButton*> model_rows() const {
    auto* menu = gui_->layout_builder->model_menu();
    std::vector<QPushButton*> out;
    if (menu == nullptr) return out;
    for (auto* row : menu->findChildren<QPushButton*>("model_row")) {
      if (!row->isHidden()) out.push_back(row);
    }
    return out;
  }
  // Sums the delete buttons across the visible rows; the model-menu test expects them only in edit
  // mode while two profiles exist.
  int delete_buttons() const {
    int n = 0;
    for (auto* row : model_rows())
      n += static_cast<int>(row->findChildren<QToolButton*>("model_delete").size());
    return n;
  }
};

TEST_F(InputTest, HintsFollowTheTypedPrefix) {
  struct Case {
    const char* typed;
    std::vector<std::string> hints;
  };
  // Hints appear only for text that starts with "/" and has no space yet. Matching is a
  // case-sensitive prefix test, so "/Re" matches nothing. The hints keep the command table's
  // order: "/reset", then "/reload", then "/rename".
  const std::vector<Case> cases = {
      {"/",
       {"/clear", "/context", "/compress", "/reset", "/skills", "/reload", "/history", "/save",
        "/new", "/load", "/rename", "/delete", "/exit", "/feishu", "/help"}},
      {"/re", {"/reset", "/reload", "/rename"}},
      {"/rename x", {}},
      {"/Re", {}},
      {"hello /", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    type(c.typed);
    EXPECT_EQ(gui_->filtered_commands, c.hints);
    EXPECT_EQ(hints_shown(), !c.hints.empty());
    EXPECT_EQ(gui_->command_hints->count(), static_cast<int>(c.hints.size()));
    // Typing always resets the selection to none (-1).
    EXPECT_EQ(gui_->selected_command_index, -1);
  }
}

TEST_F(InputTest, ArrowsWrapAndEnterChoosesWithoutSending) {
  type("/re");
  // With three hints, Up from -1 selects index 2.
  key(Qt::Key_Up);  // from no selection to the last row
  EXPECT_EQ(gui_->selected_command_index, 2);
  EXPECT_TRUE(gui_->command_hint_items[2]->property("selected").toBool());
  // Down from the last row wraps to 0; two more Downs reach 2, and Up returns to 1.
  key(Qt::Key_Down);  // wraps to the first
  EXPECT_EQ(gui_->selected_command_index, 0);
  key(Qt::Key_Down);
  key(Qt::Key_Down);
  EXPECT_EQ(gui_->selected_command_index, 2);
  key(Qt::Key_Up);
  EXPECT_EQ(gui_->selected_command_index, 1);
  // Enter with a selected hint fills the field with that command plus a trailing space, closes the
  // hints and sends nothing.
  key(Qt::Key_Return);
  EXPECT_EQ(field()->toPlainText(), "/reload ");
  EXPECT_FALSE(hints_shown());
  EXPECT_EQ(gui_->selected_command_index, -1);
  EXPECT_EQ(gui_->chat_list->count(), 0);  // nothing sent

  // Down from no selection selects the first row; Escape closes the box.
  type("/re");
  key(Qt::Key_Down);
  EXPECT_EQ(gui_->selected_command_index, 0);
  // Escape closes the hints but keeps the typed text.
  key(Qt::Key_Escape);
  EXPECT_FALSE(hints_shown());
  EXPECT_EQ(field()->toPlainText(), "/re");

  // Ctrl+Enter sends the chosen command.
  type("/help");
  // Ctrl+Enter sends /help even while its hint is shown. The reply in the chat lists the commands,
  // /feishu among them.
  key(Qt::Key_Return, Qt::ControlModifier);
  ASSERT_TRUE(wait_for([&] { return gui_->chat_list->count() == 1; }));
  EXPECT_NE(gui_->chat_list->row(0).text.find("/feishu"), std::string::npos);
  EXPECT_TRUE(field()->toPlainText().isEmpty());
}

TEST_F(InputTest, EnterWithoutAHintBreaksTheLine) {
  type("line one");
  // Under the fixture's send key, plain Enter with no hints inserts a newline.
  key(Qt::Key_Return);
  QTest::keyClicks(field(), "line two");
  EXPECT_EQ(field()->toPlainText(), "line one\nline two");
  EXPECT_EQ(gui_->chat_list->count(), 0);
}

// With each setting of the send key: which of Enter, Ctrl+Enter and
// Shift+Enter sends, and the field's hint naming it.
TEST_F(InputTest, SendKeySettingDecidesWhatSends) {
  // Shift+Enter never sends. With "enter" only the unmodified key sends, and Ctrl+Enter just
  // breaks the line.
  const struct {
    const char* setting;
    Qt::KeyboardModifiers keys;
    bool sends;
  } rows[] = {
      {"ctrl_enter", Qt::ControlModifier, true},
      {"ctrl_enter", Qt::NoModifier, false},
      {"ctrl_enter", Qt::ShiftModifier, false},
      {"enter", Qt::NoModifier, true},
      {"enter", Qt::ControlModifier, false},
      {"enter", Qt::ShiftModifier, false},
      {"enter", Qt::ShiftModifier | Qt::ControlModifier, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.setting) + " keys " + std::to_string(row.keys.toInt()));
    config_->set("desktop.send_key", row.setting);
    // Calling the saved-settings handler directly applies the new send key and placeholder without
    // opening the settings panel.
    gui_->_on_settings_saved();
    EXPECT_EQ(
        field()->placeholderText().toStdString(),
        t(std::string(row.setting) == "enter" ? "input.placeholder_enter" : "input.placeholder"));
    // The chat is cleared on each row, so the count check starts from 0.
    gui_->_on_clear_chat();
    type("/help");
    key(Qt::Key_Return, row.keys);
    if (row.sends) {
      ASSERT_TRUE(wait_for([&] { return gui_->chat_list->count() == 1; }));
      EXPECT_TRUE(field()->toPlainText().isEmpty());
    } else {
      // Pending events are flushed, so a send that had been queued would show up before the count
      // is checked.
      QCoreApplication::processEvents();
      EXPECT_EQ(gui_->chat_list->count(), 0);
      QTest::keyClicks(field(), "more");
      // The Return that did not send became a newline inside the text.
      EXPECT_EQ(field()->toPlainText(), "/help\nmore");
    }
  }
}

TEST_F(InputTest, DoubleEscapeClearsWhenIdleAndStopsWhenBusy) {
  type("draft");
  // Zeroing the recorded time makes the first press count as a single one, not as the second of a
  // pair with an earlier press.
  gui_->_last_esc_time = 0;
  key(Qt::Key_Escape);
  EXPECT_EQ(field()->toPlainText(), "draft");  // a single Escape changes nothing
  key(Qt::Key_Escape);
  EXPECT_TRUE(field()->toPlainText().isEmpty());

  // Two presses further apart than the interval are two single presses.
  gui_->_last_esc_time = 0;
  type("draft");
  key(Qt::Key_Escape);
  // Moving the recorded time back by a whole interval puts the second press outside the window, so
  // it is a new single press.
  gui_->_last_esc_time -= QuorvanGUIImproved::_DOUBLE_ESC_INTERVAL;
  key(Qt::Key_Escape);
  EXPECT_EQ(field()->toPlainText(), "draft");

  // The first queued reply is a JSON text with mode "direct". The second stalls after its first
  // chunk for 20000 ms, so the run is still processing when Escape is pressed twice.
  server_.enqueue(quorvan::testing::fake::text(R"({"mode":"direct","task":"t"})"));
  ordered_json slow = quorvan::testing::fake::text("streaming slowly for a while");
  slow["stall_after_chunks"] = 1;
  slow["stall_ms"] = 20000;
  server_.enqueue(slow);
  // The spy is attached before sending, so the run_ended emission cannot be missed.
  QSignalSpy ended(gui_.get(), &QuorvanGUIImproved::run_ended);
  type("go");
  key(Qt::Key_Return, Qt::ControlModifier);
  ASSERT_TRUE(wait_for([&] { return gui_->state().is_processing(); }));
  EXPECT_TRUE(gui_->stop_button->isVisibleTo(gui_->page));
  key(Qt::Key_Escape);
  key(Qt::Key_Escape);
  // While busy, a double Escape force-stops the run instead of clearing the field. The
  // force-stopped status survives the end of the run.
  EXPECT_EQ(gui_->status_text->text().toStdString(), t("status.force_stopped"));
  ASSERT_TRUE(ended.wait(5000));
  EXPECT_FALSE(gui_->state().is_processing());
  EXPECT_EQ(gui_->status_text->text().toStdString(), t("status.force_stopped"));
}

TEST_F(InputTest, ControlShortcuts) {
  gui_->_add_system_message("note");
  // Ctrl+L clears the chat, Ctrl+N drops the current session id, and Ctrl+Q exits with status 0.
  key(Qt::Key_L, Qt::ControlModifier);
  EXPECT_EQ(gui_->chat_list->count(), 0);
  gui_->state().set_current_session_id("s-1");
  key(Qt::Key_N, Qt::ControlModifier);
  ASSERT_TRUE(wait_for([&] { return !gui_->state().current_session_id().has_value(); }));
  key(Qt::Key_Q, Qt::ControlModifier);
  ASSERT_TRUE(wait_for([&] { return exit_status_.has_value(); }));
  EXPECT_EQ(*exit_status_, 0);
}

TEST_F(InputTest, ABusyOrTokenChangeAloneUpdatesTheControls) {
  auto shown = [&](QWidget* widget) { return widget->isVisibleTo(gui_->page); };
  EXPECT_TRUE(shown(gui_->send_button));
  EXPECT_FALSE(shown(gui_->stop_button));
  EXPECT_FALSE(shown(gui_->loading_indicator));
  // Changing only the state swaps the send and stop buttons and shows the spinner, with no direct
  // call on the widgets.
  gui_->state().set_processing(true);
  EXPECT_FALSE(shown(gui_->send_button));
  EXPECT_TRUE(shown(gui_->stop_button));
  EXPECT_TRUE(shown(gui_->loading_indicator));
  // The field stays open: a message may be written while the run goes on.
  EXPECT_TRUE(field()->isEnabled());
  gui_->state().set_processing(false);
  EXPECT_TRUE(shown(gui_->send_button));
  EXPECT_FALSE(shown(gui_->stop_button));
  EXPECT_FALSE(shown(gui_->loading_indicator));

  // A token change alone rebuilds the token line, with the input budget as the maximum.
  gui_->state().set_total_tokens(1234);
  EXPECT_EQ(gui_->token_text_bottom->text().toStdString(),
            t("input.token_display", std::nullopt,
              {{"current", "1234"}, {"max", std::to_string(gui_->input_budget())}}));
  EXPECT_GT(gui_->token_progress_bottom->value(), 0);
}

TEST_F(InputTest, TokenBarColours) {
  // With a maximum of 1000, up to 700 is blue, 701 through 900 is orange and 950 is red. The bar's
  // value is the raw count.
  const std::vector<std::pair<long long, const char*>> cases = {
      {0, "blue"}, {700, "blue"}, {701, "orange"}, {750, "orange"}, {900, "orange"}, {950, "red"}};
  for (const auto& [current, colour] : cases) {
    SCOPED_TRACE(current);
    gui_->_update_token_display(current, 1000);
    EXPECT_EQ(gui_->token_progress_bottom->property("level").toString().toStdString(), colour);
    EXPECT_EQ(gui_->token_progress_bottom->value(), static_cast<int>(current));
    EXPECT_EQ(gui_->token_text_bottom->text().toStdString(),
              t("input.token_display", std::nullopt,
                {{"current", std::to_string(current)}, {"max", "1000"}}));
  }
  // Without a maximum: the input budget of the active profile.
  gui_->state().set_total_tokens(5);
  // With no arguments, the display reads the total from the state and takes the active profile's
  // input budget as the maximum, which shows as 31000.
  gui_->_update_token_display();
  EXPECT_NE(gui_->token_text_bottom->text().toStdString().find("31000"), std::string::npos);
}

TEST_F(InputTest, ModelMenuSwitchesAndDeletesProfiles) {
  // menu_position depends only on the window size: 1200x800 gives (300, 490), and a 300x200 window
  // gives (240, 20).
  EXPECT_EQ(AppLayoutBuilder::menu_position(1200, 800), QPoint(300, 490));
  EXPECT_EQ(AppLayoutBuilder::menu_position(300, 200), QPoint(240, 20));
  EXPECT_TRUE(gui_->model_selector->text().startsWith("openai/gpt-test"));
  QTest::mouseClick(gui_->model_selector, Qt::LeftButton);
  ASSERT_TRUE(gui_->layout_builder->model_menu_open());
  EXPECT_EQ(gui_->layout_builder->model_menu()->size(), QSize(170, 240));
  ASSERT_EQ(model_rows().size(), 2u);
  // Outside edit mode no row shows a delete button.
  EXPECT_EQ(delete_buttons(), 0);

  // Select "second".
  QToolButton* old_selector = gui_->model_selector;
  for (auto* row : model_rows()) {
    if (row->property("profile") == "second") QTest::mouseClick(row, Qt::LeftButton);
  }
  EXPECT_FALSE(gui_->layout_builder->model_menu_open());
  EXPECT_EQ(config_->llm()->active_profile, "second");
  EXPECT_NE(gui_->model_selector, old_selector);
  EXPECT_TRUE(gui_->model_selector->text().startsWith("openai/gpt-second"));
  // A snackbar confirms the switch by the profile's name.
  EXPECT_EQ(snackbar().toStdString(),
            t("settings.messages.model_changed", std::nullopt, {{"name", "second"}}));
  // The agent's client follows the switch.
  ASSERT_TRUE(wait_for([&] { return gui_->_llm->settings().model == "openai/gpt-second"; }));

  // Edit mode shows delete buttons while two profiles exist.
  gui_->layout_builder->open_model_menu();
  gui_->layout_builder->set_edit_mode(true);
  QCoreApplication::processEvents();  // rows added to a shown menu appear from the loop
  EXPECT_EQ(delete_buttons(), 2);
  // Deleting the active profile makes "default" active, and the selector shows its model again.
  gui_->layout_builder->delete_profile_now("second");
  EXPECT_EQ(config_->llm()->active_profile, "default");
  EXPECT_EQ(snackbar().toStdString(), "模型 'second' 已删除");
  EXPECT_TRUE(gui_->model_selector->text().startsWith("openai/gpt-test"));
  QCoreApplication::processEvents();
  // With one profile left, edit mode shows no delete buttons.
  EXPECT_EQ(model_rows().size(), 1u);
  EXPECT_EQ(delete_buttons(), 0);
  // The last profile cannot be deleted; the profile count stays at 1 and a snackbar says so.
  gui_->layout_builder->delete_profile_now("default");
  EXPECT_EQ(snackbar().toStdString(), "不能删除最后一个模型");
  EXPECT_EQ(config_->llm()->profiles.size(), 1u);
  gui_->layout_builder->close_model_menu();
}

TEST_F(InputTest, FailedSwitchShowsTheErrorAndKeepsTheProfile) {
  namespace fs = std::filesystem;
  // Replacing the configuration file with a directory makes the next save fail.
  fs::remove(config_->config_path());
  fs::create_directories(config_->config_path() / "blocked");
  gui_->layout_builder->open_model_menu();
  gui_->layout_builder->select_profile("second");
  // After the failed save the active profile and the selector stay on default. The error dialog's
  // text starts with the failure message built with an empty error, so the reason follows that
  // prefix.
  EXPECT_EQ(config_->llm()->active_profile, "default");
  EXPECT_TRUE(gui_->model_selector->text().startsWith("openai/gpt-test"));
  auto* dialog = gui_->page->findChild<QDialog*>("error_dialog");
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(dialog->findChild<QLabel*>("error_message")
                  ->text()
                  .startsWith(QString::fromStdString(
                      t("settings.messages.model_change_failed", std::nullopt, {{"error", ""}}))));
}

TEST_F(InputTest, LanguageSwitchRetranslatesTheWindow) {
  ASSERT_EQ(get_current_language(), "en-US");
  gui_->toolbar->update_title("Some chat");
  // Switching to zh-CN retranslates the command table, placeholder, tooltip and ready status. The
  // /feishu description at index 13 stays in English, and the title set above gives way to the
  // new-conversation text.
  ASSERT_TRUE(set_language("zh-CN", false));
  EXPECT_EQ(gui_->COMMANDS.size(), 15u);
  EXPECT_EQ(gui_->COMMANDS[0].second, t("commands.clear"));
  EXPECT_EQ(gui_->COMMANDS[13].second, "Start/stop Feishu WebSocket bridge (start|stop|status)");
  EXPECT_EQ(field()->placeholderText().toStdString(), t("input.placeholder"));
  EXPECT_EQ(gui_->send_button->toolTip().toStdString(), t("input.send"));
  EXPECT_EQ(gui_->status_text->text().toStdString(), t("input.status_ready"));
  EXPECT_EQ(gui_->toolbar->title().toStdString(), t("toolbar.new_conversation"));
  // The hint list is rebuilt from the retranslated table and still has 15 entries.
  type("/");
  EXPECT_EQ(gui_->command_hints->count(), 15);
  // A status other than the ready text stays.
  gui_->_set_status("busy");
  // Only the ready status is retranslated; a custom status such as "busy" is kept.
  ASSERT_TRUE(set_language("en-US", false));
  EXPECT_EQ(gui_->status_text->text(), "busy");
  EXPECT_EQ(gui_->COMMANDS[0].second, "Clear the chat");
}

}  // namespace
}  // namespace quorvan::gui
