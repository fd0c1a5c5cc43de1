// The window as a person meets it: the first-run welcome without a usable
// model, the shortcuts whatever has the focus, sending during a run, the
// widgets at small sizes and a language switch that leaves no stale text.
#include <QAbstractTextDocumentLayout>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QTextList>
#include <QToolButton>

#include "gui/controllers/layout_builder.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/widgets/chat_list.hpp"
#include "gui/widgets/chat_message.hpp"
#include "gui/widgets/session_sidebar.hpp"
#include "gui/widgets/toolbar.hpp"
#include "gui/widgets/ui_support.hpp"
#include "gui/widgets/welcome_card.hpp"
#include "gui_fixture.hpp"
#include "storage/conversation_service.hpp"
#include "storage/session_service.hpp"
#include "support/temp_dir.hpp"
#include "util/resources.hpp"

namespace quorvan::gui {
namespace {

using quorvan::testing::fake::text;

// Fixture for the window tests. SetUp records the language in use before the base set-up starts
// the window, and TearDown puts it back, so a test that switches language leaves later tests in
// the language they started with.
class WindowFitTest : public quorvan::testing::GuiTest {
 protected:
  void SetUp() override {
    language_ = get_current_language();
    GuiTest::SetUp();
  }
  void TearDown() override {
    set_language(language_, false);
    GuiTest::TearDown();
  }
  // The language that was active when the test began; TearDown restores it.
  std::string language_;
  // Makes the active profile one without a key, pointing at `base_url`.
  void keyless_profile(const ordered_json& base_url) {
    // Edits the raw configuration, saves it and reloads it so `config_` sees the file as written.
    // A failed save shows up as an error value, which ends this helper. A `nullptr` argument
    // stores a JSON null as the base URL.
    ordered_json data = config_->get_raw_config();
    data["llm"]["profiles"]["default"]["api_key"] = "";
    data["llm"]["profiles"]["default"]["base_url"] = base_url;
    ASSERT_FALSE(config_->save_raw_config(data).has_value());
    config_->load();
  }
  // True only when the card exists and would be visible within the page. isVisibleTo does not need
  // the page itself to be on screen.
  bool welcome_shown() const {
    return gui_->welcome_card != nullptr && gui_->welcome_card->isVisibleTo(gui_->page);
  }
  // Ctrl+Return is the send key here, so this sends the message from the field.
  void type_and_send(const std::string& message) {
    gui_->message_input->setPlainText(qs(message));
    QTest::keyClick(gui_->message_input, Qt::Key_Return, Qt::ControlModifier);
  }
};

// Only the local-server row expects no welcome. Each row reconfigures, starts a fresh window and
// checks the card. Rows that show the welcome then restart with a settings-panel hook to test its
// button and the send path.
TEST_F(WindowFitTest, FirstRunWelcomeWithoutAUsableModel) {
  const struct {
    const char* name;
    ordered_json base_url;
    bool welcome;
  } rows[] = {
      {"no key, no server", nullptr, true},
      {"no key, a remote provider", "https://api.example.com/v1", true},
      // The look-alike: a server on this machine needs no key.
      {"no key, a local server", "http://127.0.0.1:9/v1", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    keyless_profile(row.base_url);
    ASSERT_TRUE(start());
    EXPECT_EQ(welcome_shown(), row.welcome);
    if (row.welcome) {
      // The button leads to the model settings.
      std::string opened;
      // The window is dropped before the hook is installed so the next start() builds it with
      // these options. The factory only records the requested category and builds no panel.
      gui_.reset();
      adjust_options = [&opened](GuiOptions& options) {
        options.make_settings_panel = [&opened](QuorvanGUIImproved&, const std::string& category) {
          opened = category;
          return static_cast<QWidget*>(nullptr);
        };
      };
      ASSERT_TRUE(start());
      gui_->welcome_card->findChild<QPushButton*>("welcome_open_settings")->click();
      EXPECT_EQ(opened, "llm");
      // Sending explains at once and keeps the text; nothing is asked of a
      // model.
      server_.clear_requests();
      // A send with no usable model adds exactly one row, the not-sent notice. The field still
      // holds "hello", no run starts, and the fake server gets no chat request.
      type_and_send("hello");
      ASSERT_TRUE(wait_for([&] { return gui_->chat_list->count() == 1; }));
      EXPECT_EQ(gui_->chat_list->row(0).text, t("welcome.not_sent"));
      EXPECT_EQ(ss(gui_->message_input->toPlainText()), "hello");
      EXPECT_FALSE(gui_->state().is_processing());
      EXPECT_TRUE(server_.chat_requests().empty());
      // The hook is cleared so the next row, and the later restart, use the default options.
      adjust_options = nullptr;
    }
    // Each row ends by destroying the window, so the next keyless_profile() and start() pair
    // begins from scratch.
    gui_.reset();
  }
  // A key set later hides the welcome at the next settings save.
  keyless_profile(nullptr);
  ASSERT_TRUE(start());
  ASSERT_TRUE(welcome_shown());
  // (The updater's start-up check reloads the configuration from the file
  // on its own thread; the key is set again should that reload win.)
  EXPECT_TRUE(wait_for([&] {
    if (!model_usable(*config_)) config_->set("llm.profiles.default.api_key", "sk-now");
    gui_->_on_settings_saved();
    return !welcome_shown();
  }));
}

// One stored session holding one user message gives Ctrl+N a session to leave. The table then
// presses each shortcut with the focus on a different widget.
TEST_F(WindowFitTest, ShortcutsWorkWhateverHasTheFocus) {
  storage::SessionService sessions(&db_);
  storage::ConversationService conversations(&db_);
  const std::string id = sessions.create({.title = "Chat"}).id;
  conversations.create({.session_id = id, .role = "user", .title = "", .content = "question"});
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_for([&] { return gui_->chat_list->count() == 1; }));
  // findChild returns the first line edit under the sidebar, or null. A row whose widget is null
  // is skipped in the loop.
  auto* search = gui_->sidebar->findChild<QLineEdit*>();
  const struct {
    const char* name;
    QWidget* focus;
  } rows[] = {
      {"message field", gui_->message_input},
      {"chat list", gui_->chat_list},
      {"model selector", gui_->model_selector},
      {"settings button", gui_->toolbar->settings_button()},
      {"sidebar", gui_->sidebar},
      {"sidebar search", search},
  };
  for (const auto& row : rows) {
    if (row.focus == nullptr) continue;
    SCOPED_TRACE(row.name);
    // Ctrl+N: a new chat, whatever has the focus.
    gui_->_on_select_session(id);
    ASSERT_TRUE(wait_for([&] { return gui_->state().current_session_id() == id; }));
    ASSERT_TRUE(wait_for([&] { return gui_->chat_list->count() == 1; }));
    QTest::keyClick(row.focus, Qt::Key_N, Qt::ControlModifier);
    EXPECT_TRUE(wait_for([&] { return !gui_->state().current_session_id().has_value(); }));
    // Ctrl+L clears the chat on screen.
    gui_->_add_system_message("note");
    ASSERT_EQ(gui_->chat_list->count(), 1);
    QTest::keyClick(row.focus, Qt::Key_L, Qt::ControlModifier);
    EXPECT_EQ(gui_->chat_list->count(), 0);
  }
  // Look-alikes: a plain letter in the field is text, and the keys of a
  // dialog belong to the dialog.
  gui_->_add_system_message("note");
  gui_->message_input->clear();
  QTest::keyClick(gui_->message_input, Qt::Key_L);
  EXPECT_EQ(ss(gui_->message_input->toPlainText()), "l");
  QDialog dialog(gui_->page);
  auto* field = new QLineEdit(&dialog);
  dialog.show();
  QTest::keyClick(field, Qt::Key_L, Qt::ControlModifier);
  EXPECT_EQ(gui_->chat_list->count(), 1);
  // Ctrl+Q ends the program from anywhere.
  QTest::keyClick(gui_->chat_list, Qt::Key_Q, Qt::ControlModifier);
  EXPECT_TRUE(wait_for([&] { return exit_status_.has_value(); }));
}

TEST_F(WindowFitTest, SendingDuringARunSaysWhyItWaits) {
  // The first reply's body is a JSON object sent as text and held back 1500 ms, so the run is
  // still going when the second message is sent. The second queued reply is a plain "done".
  ordered_json slow = text(ordered_json{{"mode", "direct"}, {"task", "t"}}.dump());
  slow["delay_ms"] = 1500;
  server_.enqueue(slow);
  server_.enqueue(text("done"));
  ASSERT_TRUE(start());
  type_and_send("first");
  ASSERT_TRUE(wait_for([&] { return gui_->state().is_processing(); }));
  type_and_send("second");
  // A send during a run is refused visibly. The status line and the snackbar both show the wait
  // text, and the field keeps "second" for a later send.
  ASSERT_TRUE(wait_for([&] { return ss(gui_->status_text->text()) == t("status.wait_for_run"); }));
  EXPECT_EQ(ss(gui_->message_input->toPlainText()), "second");
  auto* snackbar = gui_->page->findChild<QLabel*>("snackbar");
  ASSERT_NE(snackbar, nullptr);
  EXPECT_EQ(ss(snackbar->text()), t("status.wait_for_run"));
  // Stopping the run lets the test end cleanly. The wait gets up to 10000 ms because the delayed
  // reply may still be in flight.
  gui_->_on_stop_generation();
  EXPECT_TRUE(wait_for([&] { return !gui_->state().is_processing(); }, 10000));
}

// A finished answer behaves like text: its link is coloured and opens on a
// click, and Copy gives what the reader sees (Copy as Markdown the source).
TEST_F(WindowFitTest, FinishedAnswerLinksAndCopies) {
  ASSERT_TRUE(start());
  std::vector<std::string> opened;
  // Every URL the delegate reports as clicked is collected, so the checks below can count clicks
  // as well as compare URLs.
  gui_->chat_list->chat_delegate()->on_link_clicked = [&](const std::string& url) {
    opened.push_back(url);
  };
  ChatRow row;
  row.text = "Read **the guide** at [the docs](https://example.com/docs) today.";
  gui_->chat_list->add_row(row);
  // Processing events lets the list lay out the new row before its visual rectangle is read.
  QCoreApplication::processEvents();
  ChatMessage& message = gui_->chat_list->chat_delegate()->message(0);
  const QModelIndex index = gui_->chat_list->chat_model()->index(0);
  const QRect rect = gui_->chat_list->visualRect(index);
  // The message is laid out at the row's width so document positions match what the list drew.
  message.layout(rect.width());
  QTextDocument& document = message.document();
  int link_position = -1;
  // Every fragment of every block is scanned for an anchor. The link's href and its accent colour
  // are checked. The click position is set 2 characters into the link text, so it lands inside
  // "the docs" rather than on its edge.
  for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      if (it.fragment().charFormat().isAnchor()) {
        link_position = it.fragment().position() + 2;
        EXPECT_EQ(ss(it.fragment().charFormat().anchorHref()), "https://example.com/docs");
        EXPECT_EQ(it.fragment().charFormat().foreground().color(), current_colors().accent);
      }
    }
  }
  ASSERT_GE(link_position, 0);
  const QTextBlock block = document.findBlock(link_position);
  // The character position is turned into a point in the document: its x from the line layout plus
  // 2 px, and its y at mid-line. Row top-left, bubble top-left and padding on both axes are then
  // added. For instance, row (0,0), bubble (10,4), PADDING 8 and inside (50,9) give (68,21) in the
  // viewport.
  const QTextLine line = block.layout()->lineForTextPosition(link_position - block.position());
  const QPointF inside(line.cursorToX(link_position - block.position()) + 2,
                       block.layout()->position().y() + line.y() + line.height() / 2);
  const QPoint at = rect.topLeft() + message.bubble_rect().topLeft() +
                    QPoint(ChatMessage::PADDING, ChatMessage::PADDING) + inside.toPoint();
  QTest::mouseClick(gui_->chat_list->viewport(), Qt::LeftButton, {}, at);
  EXPECT_EQ(opened, std::vector<std::string>{"https://example.com/docs"});
  // The look-alike: a click on plain text opens nothing.
  QTest::mouseClick(gui_->chat_list->viewport(), Qt::LeftButton, {},
                    rect.topLeft() + message.bubble_rect().topLeft() +
                        QPoint(ChatMessage::PADDING + 2, ChatMessage::PADDING + 4));
  EXPECT_EQ(opened.size(), 1u);

  // Each choice pairs a label with the text it copies. The first is the rendered text without
  // Markdown marks; the second is the unchanged source.
  const auto choices = gui_->chat_list->copy_choices(0);
  ASSERT_EQ(choices.size(), 2u);
  EXPECT_EQ(choices[0].first, t("chat.copy"));
  EXPECT_EQ(choices[0].second, "Read the guide at the docs today.");
  EXPECT_EQ(choices[1].first, t("chat.copy_markdown"));
  EXPECT_EQ(choices[1].second, row.text);
}

// Every pair of these widgets, where shown, lies apart and inside the window.
TEST_F(WindowFitTest, NothingOverlapsAtSmallSizes) {
  ASSERT_TRUE(start());
  // A long status text tests whether the status label can crowd the other bottom widgets.
  gui_->_set_status("a rather long status text that would push other widgets aside if it could");
  const struct {
    int width, height;
    bool sidebar;
  } sizes[] = {{1200, 800, true}, {800, 600, true}, {640, 480, false}, {420, 360, false}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    gui_->page->resize(size.width, size.height);
    // A second pass handles layout requests posted while the first resize was processed.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(gui_->page->size(), QSize(size.width, size.height));
    EXPECT_EQ(gui_->sidebar->isVisible(), size.sidebar);
    EXPECT_EQ(gui_->toolbar->sidebar_button()->isVisible(), !size.sidebar);
    const std::vector<std::pair<const char*, QWidget*>> widgets = {
        {"sidebar", gui_->sidebar},
        {"toolbar title", gui_->toolbar->findChild<QLabel*>("toolbar_title")},
        {"settings button", gui_->toolbar->settings_button()},
        {"sidebar button", gui_->toolbar->sidebar_button()},
        {"chat list", gui_->chat_list},
        {"message field", gui_->message_input},
        {"send button", gui_->send_button},
        {"model selector", gui_->model_selector},
        {"token text", gui_->token_text_bottom},
        {"token bar", gui_->token_progress_bottom},
        {"status", gui_->status_text},
    };
    // The window rectangle and each widget's rectangle are in page coordinates, via mapTo.
    // contains() demands the widget lie wholly inside. Hidden or missing widgets are skipped.
    const QRect window(QPoint(0, 0), gui_->page->size());
    std::vector<std::pair<const char*, QRect>> shown;
    for (const auto& [name, widget] : widgets) {
      if (widget == nullptr || !widget->isVisible()) continue;
      const QRect rect(widget->mapTo(gui_->page, QPoint(0, 0)), widget->size());
      EXPECT_TRUE(window.contains(rect)) << name << " at " << rect.x() << "," << rect.y() << " "
                                         << rect.width() << "x" << rect.height();
      EXPECT_GT(rect.width(), 0) << name;
      shown.emplace_back(name, rect);
    }
    // j starts after i, so each unordered pair is checked once. Eleven shown widgets make 55
    // checks.
    for (std::size_t i = 0; i < shown.size(); ++i) {
      for (std::size_t j = i + 1; j < shown.size(); ++j) {
        EXPECT_FALSE(shown[i].second.intersects(shown[j].second))
            << shown[i].first << " overlaps " << shown[j].first;
      }
    }
  }
  // The window is never made smaller than its minimum.
  gui_->page->resize(200, 150);
  QCoreApplication::processEvents();
  EXPECT_GE(gui_->page->width(), QuorvanGUIImproved::MIN_WIDTH);
  EXPECT_GE(gui_->page->height(), QuorvanGUIImproved::MIN_HEIGHT);

  // In a narrow window the sidebar opens in place of the chat and closes
  // again when a chat is started.
  gui_->page->resize(420, 360);
  QCoreApplication::processEvents();
  gui_->toolbar->sidebar_button()->click();
  EXPECT_TRUE(gui_->sidebar->isVisible());
  EXPECT_FALSE(gui_->main_area->isVisible());
  gui_->_on_new_chat();
  EXPECT_FALSE(gui_->sidebar->isVisible());
  EXPECT_TRUE(gui_->main_area->isVisible());
  // Widening brings the sidebar back beside the chat.
  gui_->page->resize(1000, 700);
  QCoreApplication::processEvents();
  EXPECT_TRUE(gui_->sidebar->isVisible());
  EXPECT_TRUE(gui_->main_area->isVisible());
}

TEST_F(WindowFitTest, LanguageSwitchLeavesNoStaleText) {
  // A profile without a key makes the welcome card appear, so its title and button are checked at
  // each switch too.
  keyless_profile(nullptr);  // the welcome is shown too
  ASSERT_TRUE(start());
  // Going there and back means every label is compared with the catalogue string for the language
  // just set. Text set only once at start-up would then fail on the switch back to "en-US".
  for (const char* code : {"en-US", "zh-CN", "en-US"}) {
    SCOPED_TRACE(code);
    ASSERT_TRUE(set_language(code, false));
    EXPECT_EQ(ss(gui_->message_input->placeholderText()), t("input.placeholder"));
    // The expected token text is built from the same token total and input budget the window uses.
    EXPECT_EQ(ss(gui_->token_text_bottom->text()),
              t("input.token_display", std::nullopt,
                {{"current", std::to_string(gui_->state().total_tokens())},
                 {"max", std::to_string(gui_->input_budget())}}));
    EXPECT_EQ(ss(gui_->status_text->text()), t("input.status_ready"));
    EXPECT_EQ(ss(gui_->toolbar->title()), t("toolbar.new_conversation"));
    EXPECT_EQ(ss(gui_->toolbar->settings_button()->toolTip()), t("toolbar.tooltip.settings"));
    EXPECT_EQ(ss(gui_->welcome_card->findChild<QLabel*>("welcome_title")->text()),
              t("welcome.title"));
    EXPECT_EQ(ss(gui_->welcome_card->findChild<QPushButton*>("welcome_open_settings")->text()),
              t("welcome.open_settings"));
  }
}

}  // namespace
}  // namespace quorvan::gui

namespace quorvan::gui {
namespace {

// Each text role against each background it is drawn on, in both themes.
TEST(ThemeContrastTest, EveryTextRoleReachesFourAndAHalf) {
  using Role = QColor ThemeColors::*;
  // Each entry pairs a label with a pointer to a colour member of ThemeColors. `c.*role` then
  // reads that colour from whichever theme is being checked.
  const struct {
    const char* name;
    Role role;
  } texts[] = {{"text", &ThemeColors::text},       {"dim text", &ThemeColors::text_dim},
               {"link", &ThemeColors::accent},     {"error", &ThemeColors::danger},
               {"warning", &ThemeColors::warning}, {"success", &ThemeColors::success}},
    backgrounds[] = {{"window", &ThemeColors::window},
                     {"surface", &ThemeColors::surface},
                     {"strip", &ThemeColors::surface_alt},
                     {"hovered row", &ThemeColors::hover},
                     {"open session", &ThemeColors::selected},
                     {"answer bubble", &ThemeColors::other_bubble}},
    on_fill[] = {{"filled button", &ThemeColors::primary},
                 {"hovered filled button", &ThemeColors::primary_hover},
                 {"delete button", &ThemeColors::danger_fill},
                 {"question bubble", &ThemeColors::user_bubble}},
    code[] = {{"inline code", &ThemeColors::code_text},
              {"code block", &ThemeColors::code_plain},
              {"code language", &ThemeColors::code_dim}};
  // Per theme the rows are: 6 text roles times 6 backgrounds (36), 2 error-box pairs, on_accent
  // over 4 fills, 3 code colours on the code background, and 4 palette pairs. That makes 49 rows,
  // each required to reach a 4.5 ratio.
  for (const ThemeColors* theme : {&dark_colors(), &light_colors()}) {
    const ThemeColors& c = *theme;
    struct Row {
      std::string role;
      QColor text, background;
    };
    std::vector<Row> rows;
    for (const auto& text : texts)
      for (const auto& background : backgrounds)
        rows.push_back(
            {std::string(text.name) + " on " + background.name, c.*text.role, c.*background.role});
    rows.push_back({"error on error box", c.danger, c.danger_surface});
    rows.push_back({"text on error box", c.text, c.danger_surface});
    for (const auto& fill : on_fill)
      rows.push_back({std::string("text on ") + fill.name, c.on_accent, c.*fill.role});
    for (const auto& part : code) rows.push_back({part.name, c.*part.role, c.code_background});
    // The palette built from the theme supplies the pairs Qt draws itself: selection, placeholder
    // hints, disabled text and tool tips.
    const QPalette palette = palette_for(c);
    rows.push_back({"selected text", palette.color(QPalette::HighlightedText),
                    palette.color(QPalette::Highlight)});
    rows.push_back(
        {"field hint", palette.color(QPalette::PlaceholderText), palette.color(QPalette::Base)});
    rows.push_back({"disabled text", palette.color(QPalette::Disabled, QPalette::WindowText),
                    palette.color(QPalette::Window)});
    rows.push_back(
        {"tool tip", palette.color(QPalette::ToolTipText), palette.color(QPalette::ToolTipBase)});
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(c.name) + ": " + row.role);
      EXPECT_GE(contrast_ratio(row.text, row.background), 4.5)
          << ss(row.text.name()) << " on " << ss(row.background.name());
    }
  }
  // The measure itself: black on white is 21, a colour on itself 1.
  EXPECT_NEAR(contrast_ratio(Qt::black, Qt::white), 21.0, 1e-9);
  EXPECT_NEAR(contrast_ratio(QColor("#777777"), QColor("#777777")), 1.0, 1e-9);
}

}  // namespace
}  // namespace quorvan::gui

namespace quorvan::gui {
namespace {

// Rendered answers keep a gap between their blocks: a heading and the first
// bullet below it, paragraphs, a table and a code block never touch.
TEST(AnswerSpacingTest, BlocksOfAnAnswerStandApart) {
  quorvan::testing::gui_app();
  const struct {
    const char* name;
    const char* markdown;
  } rows[] = {
      {"heading then bullets", "**Commands**\n\n- /help shows this\n- /new starts a chat"},
      {"two paragraphs", "First paragraph.\n\nSecond paragraph."},
      {"paragraph then table", "Files:\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\nAfter."},
      {"paragraph then code", "Run:\n\n```\nls\npwd\n```\n\nDone."},
  };
  // Each sample is laid out at 800 px. The first block must carry a positive bottom margin so the
  // next block does not touch it.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ChatRow chat_row;
    chat_row.text = row.markdown;
    ChatMessage message(chat_row, dark_colors());
    message.layout(800);
    QTextDocument& document = message.document();
    const QTextBlock first = document.begin();
    ASSERT_TRUE(first.isValid());
    EXPECT_GT(first.blockFormat().bottomMargin(), 0) << ss(first.text());
    // The items of one list and the lines of one code block stay together.
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
      const QTextBlock next = block.next();
      // next.isValid() excludes the last block. Only two consecutive blocks of the same list must
      // have no bottom margin between them.
      if (next.isValid() && block.textList() != nullptr && block.textList() == next.textList()) {
        EXPECT_EQ(block.blockFormat().bottomMargin(), 0) << ss(block.text());
      }
    }
  }
}

}  // namespace
}  // namespace quorvan::gui

namespace quorvan::gui {
namespace {

// The first start follows the system's language when a catalogue serves it.
TEST(FirstStartLanguageTest, SystemLocaleToCatalogue) {
  // Region variants fall back to their language's catalogue. A language without one, and the C,
  // POSIX and empty locales, give no catalogue.
  const auto locales = resources_dir() / "locales";
  const struct {
    const char* system;
    std::optional<std::string> code;
  } rows[] = {
      {"en_US.UTF-8", "en-US"}, {"en_GB", "en-US"},
      {"zh_CN", "zh-CN"},       {"zh_TW.UTF-8", "zh-CN"},  // the language's only catalogue
      {"ja_JP", std::nullopt},  {"C", std::nullopt},
      {"POSIX", std::nullopt},  {"", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.system);
    EXPECT_EQ(catalogue_for_locale(row.system, locales), row.code);
  }
  // TempHome isolates the configuration, so loading creates it from the template, whose language
  // is zh-CN.
  quorvan::testing::TempHome home;
  config::ConfigManager config(home.path() / "quorvan" / "config.json");
  config.load();
  ASSERT_EQ(config.app()->language, "zh-CN");  // the template's
  // A language without a catalogue leaves the configuration alone.
  EXPECT_EQ(adopt_system_language(config, "ja_JP.UTF-8", locales), std::nullopt);
  EXPECT_EQ(config.app()->language, "zh-CN");
  // Adopting a served locale returns the code and writes it to the file. The fresh ConfigManager
  // below reads the same path to confirm it was saved.
  EXPECT_EQ(adopt_system_language(config, "en_AU.UTF-8", locales), "en-US");
  EXPECT_EQ(config::ConfigManager(config.config_path()).load()->app.language, "en-US");
}

}  // namespace
}  // namespace quorvan::gui

namespace quorvan::gui {
namespace {

// A code block inside a Markdown answer has its Copy header like any other.
TEST(AnswerCodeCopyTest, MarkdownCodeBlocksGetACopyHeader) {
  quorvan::testing::gui_app();
  ChatRow row;
  // The first fence names bash and the second names nothing. The expected results show an unnamed
  // block reported as "text", and code without its fences or trailing newline.
  row.text =
      "# Result\n\nRun this:\n\n```bash\nls -l\npwd\n```\n\nand then:\n\n```\necho done\n```";
  ChatMessage message(row, dark_colors());
  message.layout(800);
  ASSERT_EQ(message.code_blocks().size(), 2u);
  EXPECT_EQ(message.code_blocks()[0].code, "ls -l\npwd");
  EXPECT_EQ(message.code_blocks()[0].language, "bash");
  EXPECT_EQ(message.code_blocks()[1].code, "echo done");
  EXPECT_EQ(message.code_blocks()[1].language, "text");
  // A click on the first header finds its block; one on the heading none.
  QTextDocument& document = message.document();
  int header = -1;
  // The first block whose text contains the Copy label is the header of the first code block,
  // since the heading and paragraph before it have no such label.
  for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
    if (ss(block.text()).find(t("chat.copy")) != std::string::npos) {
      header = block.blockNumber();
      break;
    }
  }
  ASSERT_GE(header, 0);
  // The header's bounding rectangle is in document coordinates. The bubble's top-left and the
  // padding move its centre into message coordinates. A point just inside the padding falls on the
  // "Result" heading instead, so no block is found there.
  const QRectF box =
      document.documentLayout()->blockBoundingRect(document.findBlockByNumber(header));
  const QPoint inside = message.bubble_rect().topLeft() +
                        QPoint(ChatMessage::PADDING, ChatMessage::PADDING) + box.center().toPoint();
  const CodeBlock* hit = message.code_block_at(inside);
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(hit->code, "ls -l\npwd");
  EXPECT_EQ(message.code_block_at(message.bubble_rect().topLeft() +
                                  QPoint(ChatMessage::PADDING + 2, ChatMessage::PADDING + 2)),
            nullptr);
}

}  // namespace
}  // namespace quorvan::gui
