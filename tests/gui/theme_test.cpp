// Switching themes repaints the whole window at once: the window, its
// sidebar, chat list, input, menus and the open settings dialog keep no
// colour of the theme left behind.
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <set>
#include <string>
#include <vector>

#include "gui/settings/settings_launch.hpp"
#include "gui/widgets/chat_list.hpp"
#include "gui/widgets/session_list_item.hpp"
#include "gui/widgets/session_sidebar.hpp"
#include "gui/widgets/theme.hpp"
#include "gui/widgets/toolbar.hpp"
#include "gui/widgets/ui_support.hpp"
#include "gui_fixture.hpp"
#include "storage/session_service.hpp"

namespace quorvan::gui {
namespace {

using Role = QColor ThemeColors::*;

const std::vector<Role>& all_roles() {
  static const std::vector<Role> roles = {
      &ThemeColors::window,       &ThemeColors::surface,         &ThemeColors::surface_alt,
      &ThemeColors::border,       &ThemeColors::hover,           &ThemeColors::selected,
      &ThemeColors::text,         &ThemeColors::text_dim,        &ThemeColors::accent,
      &ThemeColors::danger,       &ThemeColors::warning,         &ThemeColors::success,
      &ThemeColors::on_accent,    &ThemeColors::primary,         &ThemeColors::primary_hover,
      &ThemeColors::danger_fill,  &ThemeColors::danger_surface,  &ThemeColors::user_bubble,
      &ThemeColors::other_bubble, &ThemeColors::code_background, &ThemeColors::code_text,
      &ThemeColors::code_plain,   &ThemeColors::code_dim};
  return roles;
}

// The colours of `other` that `shown` does not have: seeing one of them
// while `shown` is in effect means a widget kept the old theme.
std::set<QRgb> only_in(const ThemeColors& other, const ThemeColors& shown) {
  std::set<QRgb> kept;
  for (Role role : all_roles()) kept.insert((shown.*role).rgb());
  std::set<QRgb> out;
  for (Role role : all_roles()) {
    const QRgb rgb = (other.*role).rgb();
    if (!kept.contains(rgb)) out.insert(rgb);
  }
  return out;
}

bool under(const QWidget* widget, const QWidget* root) {
  for (const QWidget* w = widget; w != nullptr; w = w->parentWidget())
    if (w == root) return true;
  return false;
}

// Every widget under `root` (dialogs and menus of the window included)
// whose style sheet or palette still holds one of `stale`.
std::vector<std::string> stale_colours(const QWidget* root, const std::set<QRgb>& stale) {
  static const QRegularExpression hex("#[0-9a-fA-F]{6}\\b");
  std::vector<std::string> found;
  for (QWidget* widget : QApplication::allWidgets()) {
    if (!under(widget, root)) continue;
    const std::string name =
        std::string(widget->metaObject()->className()) + " '" + ss(widget->objectName()) + "'";
    auto matches = hex.globalMatch(widget->styleSheet());
    while (matches.hasNext()) {
      const QString colour = matches.next().captured();
      if (stale.contains(QColor(colour).rgb()))
        found.push_back(name + " style sheet " + ss(colour));
    }
    for (auto role : {QPalette::Window, QPalette::WindowText, QPalette::Base, QPalette::Text,
                      QPalette::Button, QPalette::ButtonText}) {
      const QColor colour = widget->palette().color(QPalette::Active, role);
      if (stale.contains(colour.rgb()))
        found.push_back(name + " palette role " + std::to_string(static_cast<int>(role)) + " " +
                        ss(colour.name()));
    }
  }
  return found;
}

class ThemeSwitchTest : public quorvan::testing::GuiTest {
 protected:
  void flush() {
    for (int i = 0; i < 3; ++i) {
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      QCoreApplication::processEvents();
    }
  }
  QComboBox* theme_choice(QWidget* dialog) {
    for (auto* combo : dialog->findChildren<QComboBox*>("theme"))
      if (combo->isVisible()) return combo;
    return nullptr;
  }
};

// The check itself: colours both themes share are no sign of a stale
// theme, and a colour of the other theme is found wherever it is set.
TEST_F(ThemeSwitchTest, TheCheckTellsStaleColoursFromSharedOnes) {
  const std::set<QRgb> dark_only = only_in(dark_colors(), light_colors());
  ASSERT_FALSE(dark_only.contains(dark_colors().primary.rgb()));  // shared
  ASSERT_TRUE(dark_only.contains(dark_colors().window.rgb()));
  QWidget root;
  root.setPalette(palette_for(light_colors()));
  auto* shared = new QLabel("shared", &root);
  shared->setObjectName("shared");
  shared->setStyleSheet("QLabel{background:" + light_colors().primary.name() +
                        ";color:" + light_colors().on_accent.name() + ";}");
  EXPECT_TRUE(stale_colours(&root, dark_only).empty());

  auto* by_sheet = new QLabel("sheet", &root);
  by_sheet->setObjectName("by_sheet");
  by_sheet->setStyleSheet("color:" + dark_colors().text.name() + ";");
  auto* by_palette = new QLabel("palette", &root);
  by_palette->setObjectName("by_palette");
  set_text_color(by_palette, dark_colors().text_dim);
  std::string report;
  for (const auto& line : stale_colours(&root, dark_only)) report += line + "\n";
  EXPECT_NE(report.find("'by_sheet' style sheet"), std::string::npos) << report;
  EXPECT_NE(report.find("'by_palette' palette"), std::string::npos) << report;
  EXPECT_EQ(report.find("'shared'"), std::string::npos) << report;
}

// dark -> light -> follow the system -> dark, with the settings dialog
// open: after each switch the application palette and every widget of the
// window are in the chosen theme's colours.
TEST_F(ThemeSwitchTest, EverySwitchRepaintsTheWholeWindow) {
  config_->set("app.theme", "dark");
  storage::SessionService sessions(&db_);
  sessions.create({.title = "first session"});
  ASSERT_TRUE(start());
  EXPECT_EQ(current_theme_mode(), ThemeMode::dark);
  EXPECT_EQ(current_colors().name, std::string("dark"));
  gui_->sidebar->refresh();
  gui_->_add_system_message("a note");
  gui_->_show_snackbar("saved");
  flush();
  ASSERT_FALSE(gui_->sidebar->items().empty());
  // Nothing of the light theme in the dark window.
  EXPECT_EQ(stale_colours(gui_->page, only_in(light_colors(), dark_colors())),
            std::vector<std::string>{});

  QWidget* dialog = open_settings_panel(*gui_, "general");
  ASSERT_NE(dialog, nullptr);
  flush();

  const ThemeColors& system = system_prefers_light() ? light_colors() : dark_colors();
  const struct {
    const char* value;
    ThemeMode mode;
    const ThemeColors* colors;
  } rows[] = {{"light", ThemeMode::light, &light_colors()},
              {"system", ThemeMode::system, &system},
              {"dark", ThemeMode::dark, &dark_colors()}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    QComboBox* choice = theme_choice(dialog);
    ASSERT_NE(choice, nullptr);
    choice->setCurrentIndex(choice->findData(QString(row.value)));
    flush();
    const ThemeColors& c = *row.colors;
    EXPECT_EQ(config_->app()->theme, row.value);
    EXPECT_EQ(current_theme_mode(), row.mode);
    EXPECT_EQ(current_colors().name, std::string(c.name));
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), c.window);
    // The places that were drawn in fixed colours before.
    EXPECT_EQ(gui_->sidebar->palette().color(QPalette::Window), c.surface_alt);
    EXPECT_EQ(gui_->sidebar->title_label()->palette().color(QPalette::WindowText), c.text);
    EXPECT_EQ(gui_->sidebar->items()
                  .front()
                  ->findChild<QLabel*>("session_title")
                  ->palette()
                  .color(QPalette::WindowText),
              c.text);
    EXPECT_NE(gui_->chat_list->styleSheet().indexOf(c.window.name()), -1);
    EXPECT_NE(gui_->toolbar->styleSheet().indexOf(c.text.name()), -1);
    EXPECT_NE(gui_->message_input->styleSheet().indexOf(c.text.name()), -1);
    const ThemeColors& other = &c == &light_colors() ? dark_colors() : light_colors();
    EXPECT_EQ(stale_colours(gui_->page, only_in(other, c)), std::vector<std::string>{});
  }
  if (auto* d = qobject_cast<QDialog*>(dialog)) d->reject();
}

}  // namespace
}  // namespace quorvan::gui
