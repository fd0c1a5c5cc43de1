/*
 * Builds the main window's widgets and keeps them in step with the theme, the language, the window
 * width and the model configuration. create_sidebar and create_main_area store each widget they
 * make in fields of the app object, and the input and keyboard controllers read those fields. When
 * the model data changes, the bottom bar is replaced wholesale. The model pop-up menu is built on
 * each open and forgotten on close, and its rows are recreated after every filter, edit-mode or
 * deletion change. model_data_ caches the profiles read from the configuration and is reloaded
 * after each change that writes them.
 */
#include "gui/controllers/layout_builder.hpp"

#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <iostream>
#include <optional>

#include "config/config_manager.hpp"
#include "gui/app/quorvan_gui.hpp"
#include "gui/controllers/conversation_controller.hpp"
#include "gui/controllers/input_controller.hpp"
#include "gui/controllers/keyboard_controller.hpp"
#include "gui/controllers/message_controller.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/settings/settings_launch.hpp"
#include "gui/settings/settings_widgets.hpp"
#include "gui/widgets/chat_list.hpp"
#include "gui/widgets/icons.hpp"
#include "gui/widgets/session_sidebar.hpp"
#include "gui/widgets/spinner.hpp"
#include "gui/widgets/toolbar.hpp"
#include "gui/widgets/ui_support.hpp"
#include "gui/widgets/welcome_card.hpp"
#include "storage/session_service.hpp"

namespace quorvan::gui {

namespace {

QFrame* divider(QWidget* parent, bool vertical) {
  auto* line = new QFrame(parent);
  line->setFrameShape(vertical ? QFrame::VLine : QFrame::HLine);
  // The style is produced from theme colours by a function rather than fixed text, here the border
  // colour for the line.
  themed_style(line, [](const ThemeColors& c) { return "color:" + c.border.name() + ";"; });
  return line;
}

// A flat button whose text and icon take the colour `role` of the theme.
QToolButton* icon_button(QWidget* parent, const QString& text, QColor ThemeColors::*role,
                         const char* name, std::optional<IconKind> icon = std::nullopt) {
  auto* button = new QToolButton(parent);
  button->setObjectName(name);
  button->setText(text);
  button->setAutoRaise(true);
  // Style and icon are both set inside the theme callback. role is a pointer to a ThemeColors
  // member, so the same button picks, for example, danger or accent from whichever palette is
  // passed. A button made without an icon keeps only its text.
  on_theme_change(button, [button, role, icon](const ThemeColors& c) {
    button->setStyleSheet(QString("QToolButton{color:%1;font-size:16px;}").arg((c.*role).name()));
    if (icon) button->setIcon(make_icon(*icon, c.*role));
  });
  return button;
}

// Grows the message field between 3 and 10 lines with its content.
void fit_lines(QPlainTextEdit* field) {
  const int line = field->fontMetrics().lineSpacing();
  // For a QPlainTextEdit, the document height is counted in lines, not pixels. The clamp therefore
  // bounds the visible lines: 15 lines of text give 10 and the field scrolls, and an empty field
  // still gets 3.
  const int lines = std::clamp(static_cast<int>(field->document()->size().height()), 3, 10);
  // Example: a line spacing of 17 and a margin of 4 give 3*17 + 8 + 4 = 63 pixels for an empty
  // field.
  field->setFixedHeight(lines * line + 2 * static_cast<int>(field->document()->documentMargin()) +
                        4);
}

}  // namespace

AppLayoutBuilder::AppLayoutBuilder(QuorvanGUIImproved& app) : app_(app) {
  // Model data is loaded before any widget exists, because the model selector text and the menu
  // rows read it.
  load_model_data();
  // The ready text of the start-up language is recorded, so on_language_changed can recognise it
  // in the status label after a switch.
  ready_texts_.insert(t("input.status_ready"));
}

void AppLayoutBuilder::load_model_data() {
  model_data_ = gui::load_model_data(&app_.config());
}

QWidget* AppLayoutBuilder::create_sidebar() {
  SidebarCallbacks callbacks;
  callbacks.on_new_chat = [this] { app_._on_new_chat(); };
  callbacks.on_select_session = [this](const std::string& id) { app_._on_select_session(id); };
  callbacks.on_delete_session = [this](const std::string& id) { app_._on_delete_session(id); };
  callbacks.on_rename_session = [this](const std::string& id) { app_._on_rename_session(id); };
  callbacks.on_load_more = [this] { app_._on_load_more_sessions(); };
  storage::DatabaseManager* db = app_.database();
  // The database pointer is captured rather than a service object. The sidebar can then build a
  // fresh session service on each load with the limit it asks for.
  app_.sidebar = new SessionSidebar(std::move(callbacks), [db](int limit) {
    return storage::SessionService(db).list_recent(limit);
  });
  return app_.sidebar;
}

QWidget* AppLayoutBuilder::create_main_area() {
  auto* area = new QWidget();
  area->setObjectName("main_area");
  auto* column = new QVBoxLayout(area);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  app_.toolbar = new Toolbar([this] { app_._show_settings(); }, [this] { app_._on_clear_chat(); },
                             [this] { app_._on_export_chat(); }, area);
  column->addWidget(app_.toolbar);

  // The welcome card's button opens the settings on the "llm" category.
  app_.welcome_card = new WelcomeCard([this] { app_._show_settings_with_category("llm"); }, area);
  themed_style(app_.welcome_card, [](const ThemeColors& c) {
    return QString(
               "#first_run_welcome{background:%1;border:1px solid %2;border-radius:8px;}"
               "#first_run_welcome QLabel{color:%3;}#welcome_title{font-size:16px;font-weight:600;}"
               "#welcome_example{color:%4;font-family:monospace;}")
        .arg(c.surface.name(), c.accent.name(), c.text.name(), c.text_dim.name());
  });
  style_button(app_.welcome_card->findChild<QPushButton*>("welcome_open_settings"),
               ButtonKind::primary);
  auto* welcome_holder = new QWidget(area);
  welcome_holder->setObjectName("welcome_holder");
  auto* welcome_margin = new QVBoxLayout(welcome_holder);
  welcome_margin->setContentsMargins(16, 12, 16, 0);
  welcome_margin->addWidget(app_.welcome_card);
  column->addWidget(welcome_holder);
  // The welcome holder is shown or hidden from the current configuration straight away.
  refresh_welcome();

  app_.chat_list = new ChatList(current_colors(), area);
  on_theme_change(app_.chat_list,
                  [list = app_.chat_list](const ThemeColors& c) { list->set_colors(c); });
  // These assignments connect the chat list's callbacks to the app's controllers. Reaching the top
  // of the list loads older messages, which gives upward paging.
  app_.chat_list->chat_delegate()->on_code_copied = [this](const std::string& note) {
    app_._show_snackbar(note);
  };
  app_.chat_list->on_top_reached = [this] { app_.conversation_controller->load_older_messages(); };
  app_.chat_list->can_regenerate = [this] { return app_.message_controller->can_regenerate(); };
  app_.chat_list->on_regenerate = [this] { app_.message_controller->regenerate_last(); };
  column->addWidget(app_.chat_list, 1);

  // Command hints above the input box.
  auto* hints_holder = new QWidget(area);
  auto* hints_margin = new QVBoxLayout(hints_holder);
  hints_margin->setContentsMargins(16, 0, 16, 4);
  app_.command_hints_container = new QFrame(hints_holder);
  app_.command_hints_container->setObjectName("command_hints_container");
  themed_style(app_.command_hints_container, [](const ThemeColors& c) {
    return QString("#command_hints_container{background:%1;border:1px solid %2;border-radius:8px;}")
        .arg(c.surface.name(), c.border.name());
  });
  auto* hints_column = new QVBoxLayout(app_.command_hints_container);
  hints_column->setContentsMargins(8, 8, 8, 8);
  app_.command_hints = new QListWidget(app_.command_hints_container);
  app_.command_hints->setObjectName("command_hints");
  // The list has a fixed 180-pixel height and scrolls per pixel, which the animated scroll in the
  // input controller relies on for smooth movement.
  app_.command_hints->setFixedHeight(180);
  app_.command_hints->setSpacing(1);
  app_.command_hints->setFrameShape(QFrame::NoFrame);
  // NoFocus keeps the keyboard focus in the message field, where Up, Down, Enter and Escape drive
  // the hints.
  app_.command_hints->setFocusPolicy(Qt::NoFocus);
  app_.command_hints->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  app_.command_hints->setStyleSheet("QListWidget{background:transparent;}");
  // A click reads back the command name stored on the item under Qt::UserRole and hands it to the
  // same handler that Enter uses.
  QObject::connect(app_.command_hints, &QListWidget::itemClicked, app_.command_hints,
                   [this](QListWidgetItem* item) {
                     app_._on_command_hint_selected(ss(item->data(Qt::UserRole).toString()));
                   });
  hints_column->addWidget(app_.command_hints);
  hints_margin->addWidget(app_.command_hints_container);
  // The box stays hidden until the field's text matches a command.
  app_.command_hints_container->hide();
  column->addWidget(hints_holder);

  // The input box on a darker strip.
  auto* strip = new QFrame(area);
  strip->setObjectName("input_strip");
  themed_style(strip, [](const ThemeColors& c) {
    return QString("#input_strip{background:%1;}").arg(c.surface_alt.name());
  });
  auto* strip_layout = new QVBoxLayout(strip);
  strip_layout->setContentsMargins(16, 8, 16, 8);
  auto* box = new QFrame(strip);
  box->setObjectName("input_box");
  themed_style(box, [](const ThemeColors& c) {
    return QString("#input_box{background:%1;border-radius:8px;}").arg(c.surface.name());
  });
  auto* box_layout = new QVBoxLayout(box);
  box_layout->setContentsMargins(8, 8, 8, 8);
  app_.message_input = new QPlainTextEdit(box);
  app_.message_input->setObjectName("message_input");
  app_.message_input->setFrameShape(QFrame::NoFrame);
  themed_style(app_.message_input, [](const ThemeColors& c) {
    return QString("QPlainTextEdit{background:transparent;color:%1;}").arg(c.text.name());
  });
  // Tab moves the focus out of the field instead of inserting a tab character.
  app_.message_input->setTabChangesFocus(true);
  fit_lines(app_.message_input);
  // Each text change refits the height first, then recomputes the hints.
  QObject::connect(app_.message_input, &QPlainTextEdit::textChanged, app_.message_input, [this] {
    fit_lines(app_.message_input);
    app_._on_input_change();
  });
  box_layout->addWidget(app_.message_input);
  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(4);
  buttons->addStretch(1);
  app_.stop_button = icon_button(box, {}, &ThemeColors::danger, "stop_button", IconKind::stop);
  // The stop button starts hidden.
  app_.stop_button->hide();
  QObject::connect(app_.stop_button, &QToolButton::clicked, app_.stop_button,
                   [this] { app_._on_stop_generation(); });
  app_.send_button = icon_button(box, {}, &ThemeColors::accent, "send_button", IconKind::send);
  QObject::connect(app_.send_button, &QToolButton::clicked, app_.send_button,
                   [this] { app_._on_send_message(); });
  buttons->addWidget(app_.stop_button);
  buttons->addWidget(app_.send_button);
  box_layout->addLayout(buttons);
  strip_layout->addWidget(box);
  column->addWidget(strip);

  column->addWidget(create_bottom_bar());
  app_.main_area = area;
  // Texts are set once here and then again whenever the language changes while the area exists.
  on_language_changed();
  observe_language(area, [this](const std::string&) { on_language_changed(); });
  return area;
}

QToolButton* AppLayoutBuilder::create_model_selector(QWidget* parent) {
  auto* selector = new QToolButton(parent);
  selector->setObjectName("model_selector");
  // The selector's width is held between 70 and 150 pixels, so long model names do not stretch the
  // bottom bar.
  selector->setMinimumWidth(70);
  selector->setMaximumWidth(150);
  selector->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  selector->setToolButtonStyle(Qt::ToolButtonTextOnly);
  selector->setText(qs(selector_model_text(model_data_.current_model) + "  \xE2\x96\xBE"));
  selector->setToolTip(qs(t("settings.sections.provider")));
  themed_style(selector, [](const ThemeColors& c) {
    return QString(
               "QToolButton{color:%1;font-size:11px;border:1px solid %2;border-radius:4px;"
               "padding:2px 6px;text-align:left;}")
        .arg(c.text_dim.name(), c.border.name());
  });
  QObject::connect(selector, &QToolButton::clicked, selector, [this] { toggle_model_menu(); });
  return selector;
}

QWidget* AppLayoutBuilder::create_bottom_bar() {
  auto* bar = new QFrame();
  bar->setObjectName("bottom_bar");
  themed_style(bar, [](const ThemeColors& c) {
    return QString(
               "#bottom_bar{background:%1;border-top:1px solid %2;}"
               "#token_text_bottom{color:%3;font-size:11px;}"
               "#status_text{color:%3;font-size:12px;}")
        .arg(c.surface_alt.name(), c.border.name(), c.text_dim.name());
  });
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(20, 8, 20, 8);
  row->setSpacing(8);
  auto* model_icon = new QLabel(bar);
  model_icon->setObjectName("model_icon");
  on_theme_change(model_icon, [model_icon](const ThemeColors& c) {
    model_icon->setPixmap(draw_icon(IconKind::model, c.text_dim, 16));
  });
  row->addWidget(model_icon);
  app_.model_selector = create_model_selector(bar);
  row->addWidget(app_.model_selector);
  row->addWidget(divider(bar, true));
  auto* token_icon = new QLabel(bar);
  token_icon->setObjectName("token_icon");
  on_theme_change(token_icon, [token_icon](const ThemeColors& c) {
    token_icon->setPixmap(draw_icon(IconKind::tokens, c.text_dim, 16));
  });
  row->addWidget(token_icon);
  // The status text of any bar being replaced is kept, so a rebuild does not reset it to the ready
  // text. On the first build, status_text is null and the ready text is used.
  const QString old_status = app_.status_text ? app_.status_text->text() : QString();
  // rebuild_bottom_bar compares against the exact text "0 / 80000" to tell whether real token
  // counts were on show.
  app_.token_text_bottom = new QLabel("0 / 80000", bar);
  app_.token_text_bottom->setObjectName("token_text_bottom");
  row->addWidget(app_.token_text_bottom);
  app_.token_progress_bottom = new QProgressBar(bar);
  app_.token_progress_bottom->setObjectName("token_progress_bottom");
  app_.token_progress_bottom->setFixedSize(80, 4);
  app_.token_progress_bottom->setRange(0, 1000);
  app_.token_progress_bottom->setValue(0);
  app_.token_progress_bottom->setTextVisible(false);
  app_.token_progress_bottom->setProperty("level", "blue");
  // The first call of this callback is skipped. Later theme changes refresh the token display,
  // which recolours the bar.
  on_theme_change(app_.token_progress_bottom, [this, shown = false](const ThemeColors&) mutable {
    // The bar's colours are set with its value.
    if (shown) app_._update_token_display();
    shown = true;
  });
  row->addWidget(app_.token_progress_bottom);
  app_.loading_indicator = new Spinner(20, 2, current_colors().accent, bar);
  on_theme_change(app_.loading_indicator, [spinner = app_.loading_indicator](const ThemeColors& c) {
    spinner->set_color(c.accent);
  });
  // The spinner starts in the current processing state, so a bar rebuilt during a generation still
  // shows it.
  app_.loading_indicator->setVisible(app_.state().is_processing());
  row->addWidget(app_.loading_indicator);
  row->addSpacing(8);
  app_.status_text =
      new QLabel(old_status.isEmpty() ? qs(t("input.status_ready")) : old_status, bar);
  app_.status_text->setObjectName("status_text");
  // A long status is cut at the bar's end rather than widening the window.
  app_.status_text->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  // A minimum width of 24 keeps a sliver of the status visible even when the row is crowded.
  app_.status_text->setMinimumWidth(24);
  app_.status_text->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  row->addWidget(app_.status_text, 1);
  app_.bottom_bar = bar;
  return bar;
}

void AppLayoutBuilder::rebuild_bottom_bar() {
  // There is nothing to replace before create_main_area has run.
  if (app_.main_area == nullptr || app_.bottom_bar == nullptr) return;
  try {
    auto* column = static_cast<QVBoxLayout*>(app_.main_area->layout());
    QWidget* old_bar = app_.bottom_bar;
    // Token counts are redrawn on the new bar only if the old bar showed something other than the
    // placeholder.
    const bool had_tokens = app_.token_text_bottom != nullptr &&
                            app_.token_text_bottom->text() != QStringLiteral("0 / 80000");
    // create_bottom_bar overwrites the app's bar, token, spinner, status and selector fields. From
    // here on, the old bar is reachable only through old_bar.
    QWidget* bar = create_bottom_bar();
    // replaceWidget returns the layout item that held the old bar, and only that item is deleted
    // here. The widget itself is removed below.
    delete column->replaceWidget(old_bar, bar);
    old_bar->hide();
    // The old bar may be the sender of the signal being handled.
    old_bar->deleteLater();
    if (had_tokens) app_._update_token_display();
    // The width rule is reapplied to the new progress bar. width_ stays 0 until fit_to_width has
    // run, and the bar keeps its default visibility until then.
    if (width_ > 0) app_.token_progress_bottom->setVisible(width_ >= 560);
  } catch (const std::exception& e) {
    // Failures are only logged, so a rebuild problem never takes the window down.
    std::cout << "[Layout] Failed to rebuild the bottom bar: " << e.what() << std::endl;
  }
}

// The order matters: the data is reloaded first, because both the new selector text and the
// welcome check depend on it.
void AppLayoutBuilder::refresh_model_selector() {
  load_model_data();
  rebuild_bottom_bar();
  refresh_welcome();
}

void AppLayoutBuilder::fit_to_width(int width) {
  width_ = width;
  // The layout is narrow below SIDEBAR_COLLAPSE_WIDTH, and the progress bar is hidden below 560
  // pixels on every call.
  const bool narrow = width < QuorvanGUIImproved::SIDEBAR_COLLAPSE_WIDTH;
  if (app_.token_progress_bottom != nullptr) app_.token_progress_bottom->setVisible(width >= 560);
  // An unchanged mode returns early, unless the layout is wide with the sidebar hidden (for
  // example, left closed by the narrow layout) or there is no sidebar yet. In those cases the
  // widths and visibilities below are applied again.
  if (narrow == narrow_ && app_.sidebar != nullptr &&
      (narrow || app_.sidebar->isVisibleTo(app_.page))) {
    return;
  }
  narrow_ = narrow;
  if (app_.toolbar != nullptr) app_.toolbar->sidebar_button()->setVisible(narrow);
  if (app_.sidebar != nullptr) {
    // The fixed width is restored because toggle_sidebar lifts it so the open sidebar can fill the
    // row.
    app_.sidebar->setFixedWidth(SessionSidebar::WIDTH);
    app_.sidebar->setVisible(!narrow);
  }
  if (app_.sidebar_divider != nullptr) app_.sidebar_divider->setVisible(!narrow);
  // The chat area is shown again in case an open narrow sidebar had hidden it.
  if (app_.main_area != nullptr) app_.main_area->setVisible(true);
}

void AppLayoutBuilder::toggle_sidebar() {
  // Toggling works only in the narrow layout; in the wide layout the sidebar is always shown by
  // fit_to_width.
  if (!narrow_ || app_.sidebar == nullptr || app_.main_area == nullptr) return;
  if (app_.sidebar->isVisibleTo(app_.page)) {
    show_chat();
    return;
  }
  // The sidebar takes the whole row while it is open.
  app_.sidebar->setMinimumWidth(0);
  app_.sidebar->setMaximumWidth(QWIDGETSIZE_MAX);
  app_.main_area->setVisible(false);
  app_.sidebar->setVisible(true);
}

void AppLayoutBuilder::show_chat() {
  if (!narrow_ || app_.sidebar == nullptr || app_.main_area == nullptr) return;
  app_.sidebar->setVisible(false);
  app_.sidebar->setFixedWidth(SessionSidebar::WIDTH);
  app_.main_area->setVisible(true);
  // Focus returns to the message field, so typing can resume right after the sidebar closes.
  if (app_.message_input != nullptr) app_.message_input->setFocus();
}

void AppLayoutBuilder::refresh_welcome() {
  if (app_.welcome_card == nullptr) return;
  // The welcome card is shown only while no usable model is configured.
  const bool show = !model_usable(app_.config());
  // Hiding the holder rather than the card also removes its margins from the column.
  if (QWidget* holder = app_.welcome_card->parentWidget()) holder->setVisible(show);
}

QPoint AppLayoutBuilder::menu_position(int window_width, int window_height) {
  // Unknown sizes fall back to a 1200 by 800 window.
  if (window_width <= 0) window_width = 1200;
  if (window_height <= 0) window_height = 800;
  int left = 180;
  int top = window_height - MENU_HEIGHT - 80;
  left = std::clamp(left, 10, std::max(10, window_width - MENU_WIDTH - 10));
  top = std::clamp(top, 10, std::max(10, window_height - MENU_HEIGHT - 10));
  // left starts at 180 and is clamped to the range 10 to width-MENU_WIDTH-10, and never below 10
  // in a small window. top is clamped the same way. The result is shifted 120 pixels right and 10
  // down, so a window wide enough gives x = 300.
  return {left + 120, top + 10};
}

bool AppLayoutBuilder::model_menu_open() const {
  return menu_ != nullptr && menu_->isVisible();
}

void AppLayoutBuilder::toggle_model_menu() {
  if (model_menu_open())
    close_model_menu();
  else
    open_model_menu();
}

void AppLayoutBuilder::open_model_menu() {
  if (!app_.page) return;
  // Closing any earlier menu first means at most one menu exists, and the member pointers below
  // refer to the new one.
  close_model_menu();
  filter_.clear();
  edit_mode_ = false;
  auto* menu = new QFrame(app_.page, Qt::Popup);
  menu->setObjectName("model_menu");
  // Qt::Popup closes the frame when the user clicks outside it, and WA_DeleteOnClose then deletes
  // it together with its children.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->setFixedSize(MENU_WIDTH, MENU_HEIGHT);
  themed_style(menu, [](const ThemeColors& c) {
    return QString(
               "#model_menu{background:%1;border:1px solid %2;border-radius:4px;}"
               "QLabel{color:%3;}#model_none,#model_text,#model_mark{color:%4;}"
               "#model_mark[active=\"true\"]{color:%5;}"
               "QPushButton#model_row{background:transparent;text-align:left;}"
               "QPushButton#model_row[active=\"true\"]{background:%6;border-radius:4px;}")
        .arg(c.surface.name(), c.border.name(), c.text.name(), c.text_dim.name(), c.accent.name(),
             c.hover.name());
  });
  auto* column = new QVBoxLayout(menu);
  column->setContentsMargins(6, 6, 6, 6);
  column->setSpacing(4);
  auto* top = new QHBoxLayout();
  search_ = new QLineEdit(menu);
  search_->setObjectName("model_search");
  search_->setPlaceholderText(qs(t("model_menu.search", "搜索模型...")));
  search_->setFixedHeight(32);
  // Each keystroke in the search field rebuilds the list through set_filter. The connections use
  // the menu as their context, so they end when the menu is deleted.
  QObject::connect(search_, &QLineEdit::textChanged, menu,
                   [this](const QString& text) { set_filter(ss(text)); });
  top->addWidget(search_, 1);
  auto* add = icon_button(menu, "+", &ThemeColors::success, "model_add");
  add->setToolTip(qs(t("model_menu.add", "添加模型")));
  // The menu is closed before the add dialog opens, so the popup does not stay over the dialog.
  QObject::connect(add, &QToolButton::clicked, menu, [this] {
    close_model_menu();
    open_add_profile_dialog(app_);
  });
  top->addWidget(add);
  edit_button_ =
      icon_button(menu, QString::fromUtf8("\xE2\x9C\x8E"), &ThemeColors::accent, "model_edit");
  edit_button_->setToolTip(qs(t("model_menu.edit", "编辑模型")));
  QObject::connect(edit_button_, &QToolButton::clicked, menu,
                   [this] { set_edit_mode(!edit_mode_); });
  top->addWidget(edit_button_);
  column->addLayout(top);
  column->addWidget(divider(menu, false));
  auto* scroll = new QScrollArea(menu);
  scroll->setFixedHeight(150);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* list_holder = new QWidget(scroll);
  model_list_ = new QVBoxLayout(list_holder);
  model_list_->setContentsMargins(0, 0, 0, 0);
  model_list_->setSpacing(2);
  scroll->setWidget(list_holder);
  column->addWidget(scroll);
  column->addWidget(divider(menu, false));
  auto* footer = new QPushButton(qs("\xE2\x9A\x99  " + t("toolbar.model_settings")), menu);
  footer->setObjectName("model_settings_footer");
  footer->setFlat(true);
  QObject::connect(footer, &QPushButton::clicked, menu, [this] {
    close_model_menu();
    app_._show_settings_with_category("llm");
  });
  column->addWidget(footer);
  menu_ = menu;
  // The list is filled once its layout exists. The position is computed in page coordinates and
  // mapped to screen coordinates, because a popup is a top-level window.
  rebuild_model_list();
  const QPoint at = menu_position(app_.page->width(), app_.page->height());
  menu->move(app_.page->mapToGlobal(at));
  menu->show();
}

void AppLayoutBuilder::close_model_menu() {
  // close triggers the delete set by WA_DeleteOnClose. The pointers are then cleared so later
  // calls see no menu and rebuild_model_list returns at once.
  if (menu_) menu_->close();
  menu_ = nullptr;
  model_list_ = nullptr;
  search_ = nullptr;
  edit_button_ = nullptr;
}

void AppLayoutBuilder::set_filter(const std::string& filter) {
  filter_ = filter;
  rebuild_model_list();
}

void AppLayoutBuilder::set_edit_mode(bool on) {
  edit_mode_ = on;
  if (edit_button_ != nullptr) {
    edit_button_->setText(QString::fromUtf8(on ? "\xE2\x9C\x93" : "\xE2\x9C\x8E"));
    edit_button_->setToolTip(
        qs(on ? t("model_menu.done", "完成编辑") : t("model_menu.edit", "编辑模型")));
  }
  rebuild_model_list();
}

void AppLayoutBuilder::rebuild_model_list() {
  if (model_list_ == nullptr) return;
  // Old rows are hidden at once so they do not linger on screen until their deferred deletion
  // runs.
  while (QLayoutItem* item = model_list_->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
  QWidget* holder = model_list_->parentWidget();
  // shown holds indices into model_data_'s parallel lists (profile_names and models), not names.
  const auto shown = filter_profiles(model_data_, filter_);
  // An empty result shows a note, and the loop below then adds no rows.
  if (shown.empty()) {
    auto* none = new QLabel(qs(t("model_menu.none", "未找到匹配的模型")), holder);
    none->setObjectName("model_none");
    none->setStyleSheet("font-size:11px;");
    model_list_->addWidget(none);
  }
  // Delete buttons appear only in edit mode and only with more than one profile, so the last
  // profile cannot be removed from this list.
  const bool deletable = edit_mode_ && model_data_.profile_names.size() > 1;
  for (std::size_t i : shown) {
    // The name is copied, so the row's lambdas still hold it after model_data_ is reloaded.
    const std::string name = model_data_.profile_names[i];
    const bool active = name == model_data_.active_profile;
    auto* row = new QPushButton(holder);
    row->setObjectName("model_row");
    row->setProperty("profile", qs(name));
    row->setFlat(true);
    // The "active" property feeds the [active="true"] selectors of the menu's stylesheet set in
    // open_model_menu.
    row->setProperty("active", active);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(6, 4, 6, 4);
    auto* mark = new QLabel(QString::fromUtf8(active ? "\xE2\x97\x89" : "\xE2\x97\x8B"), row);
    mark->setObjectName("model_mark");
    mark->setProperty("active", active);
    line->addWidget(mark);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(0);
    auto* title = new QLabel(qs(name), row);
    title->setStyleSheet(active ? "font-size:11px;font-weight:600;" : "font-size:11px;");
    auto* model = new QLabel(qs(menu_model_text(model_data_.models[i])), row);
    model->setObjectName("model_text");
    model->setStyleSheet("font-size:9px;");
    texts->addWidget(title);
    texts->addWidget(model);
    line->addLayout(texts, 1);
    row->setMinimumHeight(38);
    // In edit mode a row loses its select action: clicking the row does nothing, and only its
    // remove button acts.
    if (deletable) {
      auto* remove =
          icon_button(row, QString::fromUtf8("\xE2\x9C\x95"), &ThemeColors::danger, "model_delete");
      remove->setToolTip(qs(t("model_menu.delete", "删除模型")));
      QObject::connect(remove, &QToolButton::clicked, row,
                       [this, name] { confirm_delete_profile(name); });
      line->addWidget(remove);
    } else {
      QObject::connect(row, &QPushButton::clicked, row, [this, name] { select_profile(name); });
    }
    model_list_->addWidget(row);
  }
  // The trailing stretch keeps the rows packed at the top of the scroll area.
  model_list_->addStretch(1);
}

void AppLayoutBuilder::select_profile(const std::string& name) {
  // Choosing the active profile does nothing, and the menu stays open.
  if (name == model_data_.active_profile) return;
  close_model_menu();
  // switch_active_profile returns error text on failure. In that case nothing is reloaded and the
  // error is shown.
  if (auto error = switch_active_profile(app_.config(), name)) {
    std::cout << "[Layout] Failed to switch model: " << *error << std::endl;
    app_._show_error(t("settings.messages.model_change_failed", std::nullopt, {{"error", *error}}));
    return;
  }
  load_model_data();
  rebuild_bottom_bar();
  app_._show_snackbar(t("settings.messages.model_changed", std::nullopt, {{"name", name}}));
  // _on_model_changed is queued to run after this call returns, once the bar has been rebuilt from
  // the new data.
  QMetaObject::invokeMethod(
      &app_, [app = &app_, name] { app->_on_model_changed(name); }, Qt::QueuedConnection);
}

void AppLayoutBuilder::confirm_delete_profile(const std::string& name) {
  if (!app_.page) return;
  auto* dialog = new QDialog(app_.page);
  dialog->setObjectName("confirm_delete_dialog");
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // The dialog is window-modal and opened with open(), so this call returns without waiting for an
  // answer.
  dialog->setWindowModality(Qt::WindowModal);
  dialog->setWindowTitle(qs(t("model_menu.confirm_delete_title", "确认删除")));
  auto* column = new QVBoxLayout(dialog);
  auto* title = new QLabel(qs(t("model_menu.confirm_delete_title", "确认删除")), dialog);
  title->setStyleSheet("font-size:16px;font-weight:600;");
  column->addWidget(title);
  column->addWidget(
      new QLabel(qs(t("model_menu.confirm_delete_text", "{name}", {{"name", name}})), dialog));
  auto* row = new QHBoxLayout();
  row->addStretch(1);
  auto* cancel = new QPushButton(qs(t("dialog.cancel")), dialog);
  cancel->setObjectName("cancel");
  auto* remove = new QPushButton(qs(t("dialog.delete")), dialog);
  remove->setObjectName("delete");
  remove->setStyleSheet(QString("color:%1;").arg(current_colors().danger.name()));
  QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  // The name is captured by value and the deletion runs after accept, so it does not depend on the
  // dialog, which closes and deletes itself.
  QObject::connect(remove, &QPushButton::clicked, dialog, [this, dialog, name] {
    dialog->accept();
    delete_profile_now(name);
  });
  row->addWidget(cancel);
  row->addWidget(remove);
  column->addLayout(row);
  dialog->open();
}

void AppLayoutBuilder::delete_profile_now(const std::string& name) {
  const DeleteResult result = delete_profile(app_.config(), name);
  switch (result.outcome) {
    // Only a successful deletion goes on to refresh anything. The other outcomes report through a
    // snackbar or error, or do nothing for a missing profile.
    case DeleteOutcome::refused_last:
      app_._show_snackbar("不能删除最后一个模型");
      return;
    case DeleteOutcome::missing:
      return;
    case DeleteOutcome::failed:
      std::cout << "[Layout] Failed to delete model: " << result.error << std::endl;
      app_._show_error("删除模型失败: " + result.error);
      return;
    case DeleteOutcome::deleted:
      break;
  }
  load_model_data();
  // The bar is rebuilt only when the deleted profile was the active one, since only then does the
  // selector's text change.
  if (result.was_active) rebuild_bottom_bar();
  rebuild_model_list();
  app_._show_snackbar("模型 '" + name + "' 已删除");
  // Live clients are reloaded last, after the configuration and widgets reflect the deletion.
  app_.live_clients().reload_all();
}

void AppLayoutBuilder::refresh_input_hint() {
  if (app_.message_input == nullptr) return;
  // The hint key follows the send-key setting, so the placeholder tells which of Enter or
  // Ctrl+Enter sends.
  app_.message_input->setPlaceholderText(qs(t(input_hint_key(app_.config()))));
  // The hint is painted by the viewport, which does not repaint by itself.
  app_.message_input->viewport()->update();
}

void AppLayoutBuilder::on_language_changed() {
  const std::string ready = t("input.status_ready");
  refresh_input_hint();
  if (app_.welcome_card != nullptr) app_.welcome_card->retranslate();
  if (app_.token_text_bottom != nullptr) app_._update_token_display();
  if (app_.send_button != nullptr) app_.send_button->setToolTip(qs(t("input.send")));
  if (app_.stop_button != nullptr) app_.stop_button->setToolTip(qs(t("input.stop")));
  // The status is translated only when it shows a ready text from any earlier language, and other
  // statuses are left alone. Example: after two switches, ready_texts_ holds all three ready
  // texts, so whichever is shown is recognised.
  if (app_.status_text != nullptr && ready_texts_.contains(ss(app_.status_text->text())))
    app_.status_text->setText(qs(ready));
  // The new ready text is recorded for the next switch.
  ready_texts_.insert(ready);
  if (app_.model_selector != nullptr)
    app_.model_selector->setToolTip(qs(t("settings.sections.provider")));
}

}  // namespace quorvan::gui
