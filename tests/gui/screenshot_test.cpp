// Pictures of the window for a person to look at: written only when
// QUORVAN_SCREENSHOT_DIR names a folder (run under a real display server,
// e.g. xvfb-run with QT_QPA_PLATFORM=xcb); skipped otherwise.
#include <QDialog>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include "agent/fake_gateway.hpp"
#include "gui/settings/settings_launch.hpp"
#include "gui/settings/settings_panel.hpp"
#include "gui/widgets/chat_list.hpp"
#include "gui/widgets/toolbar.hpp"
#include "gui/widgets/ui_support.hpp"
#include "gui_fixture.hpp"

namespace quorvan::testing {
namespace {

// Fixture over GuiTest that skips unless QUORVAN_SCREENSHOT_DIR is set and saves each picture as a
// PNG file in that folder.
class ScreenshotTest : public GuiTest {
 protected:
  void SetUp() override {
    const char* dir = std::getenv("QUORVAN_SCREENSHOT_DIR");
    // GTEST_SKIP returns from SetUp, so GuiTest::SetUp never runs and no window is built when no
    // folder is given.
    if (dir == nullptr || *dir == '\0') GTEST_SKIP() << "QUORVAN_SCREENSHOT_DIR not set";
    dir_ = dir;
    GuiTest::SetUp();
  }
  void shoot(QWidget* widget, const std::string& name) {
    // Five rounds of event processing, each up to 30 ms, let pending layout and paint events run
    // before the grab, so the picture shows the settled widget.
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 30);
    // grab renders the widget to a pixmap, saved as dir_/name.png; the result of save is not
    // checked.
    widget->grab().save(QString::fromStdString(dir_ + "/" + name + ".png"));
  }
  void send(const std::string& text) {
    gui_->message_input->setPlainText(QString::fromStdString(text));
    // Ctrl+Return in the message input is the key press that sends the text.
    QTest::keyClick(gui_->message_input, Qt::Key_Return, Qt::ControlModifier);
  }
  std::string dir_;
};

TEST_F(ScreenshotTest, Window) {
  // First run: the active profile reaches no model.
  ordered_json data = config_->get_raw_config();
  // An empty key and a null base_url leave the default profile unable to reach a model, which
  // gives the first-run screen.
  data["llm"]["profiles"]["default"]["api_key"] = "";
  data["llm"]["profiles"]["default"]["base_url"] = nullptr;
  ASSERT_FALSE(config_->save_raw_config(data).has_value());
  config_->load();
  ASSERT_TRUE(start());
  shoot(gui_->page, "first_run");
  send("hello");
  shoot(gui_->page, "first_run_sent");
  // The window is destroyed before write_profiles rewrites the configuration, so the next start()
  // builds a new window from the rewritten profiles.
  gui_.reset();
  write_profiles();

  // An agentic answer.
  auto gateway = std::make_shared<FakeGateway>();
  // The gateway offers one local skill, alpha, which the queued tool call below names.
  gateway->local = {manifest("alpha", "local")};
  auto f = factories();
  // The factory returns the same shared gateway each time, so the test keeps its handle on the
  // object the window uses.
  f.make_gateway = [gateway] { return gateway; };
  ASSERT_TRUE(start(f));
  // Replies are queued per request kind in the order the run asks for them: agentic intent, a
  // one-step plan, a tool call then text for the work step, a finalize decision, and a final
  // answer with a table, code block and link to render.
  server_.enqueue_for(RequestKind::intent,
                      fake::text(R"({"mode":"agentic","task":"list the data"})"));
  server_.enqueue_for(
      RequestKind::plan,
      fake::text(
          R"({"goal":"List the files","steps":[{"step_id":1,"action":"list","expected_output":"names"}]})"));
  server_.enqueue_for(
      RequestKind::work,
      fake::tool_calls(
          {fake::tool_call("c1", "execute_skill", {{"skill_name", "alpha"}, {"request", "list"}})},
          "I will list the files in data.csv."));
  server_.enqueue_for(RequestKind::work, fake::text("listed"));
  server_.enqueue_for(RequestKind::reflect,
                      fake::text(R"({"decision":"finalize","reason":"done"})"));
  server_.enqueue_for(
      RequestKind::final_answer,
      fake::text("I listed the files.\n\n| name | size |\n|---|---|\n| data.csv | 12 KB |\n\n"
                 "```python\nprint('hi')\n```\n\nSee [the docs](https://example.com/docs).",
                 fake::usage(50, 7)));
  // The spy is attached before sending, so run_ended cannot fire unseen.
  QSignalSpy ended(gui_.get(), &gui::QuorvanGUIImproved::run_ended);
  send("please list data with alpha");
  // QSignalSpy::wait takes milliseconds; the run has up to 15 seconds to end.
  ASSERT_TRUE(ended.wait(15000));
  shoot(gui_->page, "agentic_answer");
  // The run's list opened (what a click on its line does), then closed again.
  const std::uint64_t answer = gui_->chat_list->row(gui_->chat_list->count() - 1).id;
  // Each call toggles the list, so the second call closes it again.
  gui_->chat_list->chat_delegate()->on_activity_clicked(answer);
  shoot(gui_->page, "agentic_answer_steps_open");
  gui_->chat_list->chat_delegate()->on_activity_clicked(answer);

  // A stopped run.
  server_.enqueue_for(RequestKind::intent, fake::text(R"({"mode":"direct","task":"t"})"));
  ordered_json slow = fake::text("A long answer that is cut short by the stop button.");
  // The reply stalls for 20000 ms after four chunks, longer than the 5000 ms wait below, so the
  // run can only end in time through the stop.
  slow["stall_after_chunks"] = 4;
  slow["stall_ms"] = 20000;
  server_.enqueue_for(RequestKind::final_answer, slow);
  send("tell me a long story");
  ASSERT_TRUE(wait_for([&] { return gui_->state().is_processing(); }));
  // 800 ms lets the first chunks arrive, so the picture shows a partly written answer.
  QTest::qWait(800);
  gui_->_on_stop_generation();
  ASSERT_TRUE(ended.wait(5000));
  shoot(gui_->page, "stopped_run");

  // Both themes: the window, the settings' general and MCP pages.
  for (auto mode : {gui::ThemeMode::light, gui::ThemeMode::dark}) {
    const std::string name = gui::theme_mode_name(mode);
    gui::apply_theme(mode);
    shoot(gui_->page, "theme_" + name);
    // A new panel per theme, parented to the page, is built under the theme just applied.
    auto* settings = new gui::SettingsPanel(gui::settings_host_for(*gui_, [] {}), gui_->page);
    settings->show("general");
    shoot(settings->dialog(), "settings_" + name);
    // Buttons are found by object name; category_mcp switches the dialog to the MCP page.
    settings->dialog()->findChild<QPushButton*>("category_mcp")->click();
    shoot(settings->dialog(), "settings_mcp_" + name);
    // reject closes the dialog before the next theme is applied.
    settings->dialog()->reject();
  }

  // Small windows.
  gui_->page->resize(640, 480);
  shoot(gui_->page, "size_640x480");
  gui_->page->resize(420, 360);
  shoot(gui_->page, "size_420x360");
  // Two clicks open the sidebar and close it again; the resize afterwards gives later pictures the
  // full size.
  gui_->toolbar->sidebar_button()->click();
  shoot(gui_->page, "size_420x360_sidebar");
  gui_->toolbar->sidebar_button()->click();
  gui_->page->resize(1200, 800);

  // The raw page after a refused save.
  auto* panel = new gui::SettingsPanel(gui::settings_host_for(*gui_, [] {}), gui_->page);
  panel->show("raw");
  auto* editor = panel->dialog()->findChild<QPlainTextEdit*>("raw_editor");
  ASSERT_NE(editor, nullptr);
  // The raw text names an active profile that is not among the profiles, so saving it is refused
  // and the picture shows the page after the refusal.
  editor->setPlainText(R"({"llm": {"active_profile": "nope"}})");
  panel->dialog()->findChild<QPushButton*>("raw_save")->click();
  shoot(panel->dialog(), "raw_refused");
  panel->dialog()->reject();
}

}  // namespace
}  // namespace quorvan::testing
