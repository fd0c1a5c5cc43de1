/*
 * Shows feedback in the main window for the rest of the GUI: the chat list's rows and note rows,
 * the token counter with its coloured progress bar, the toolbar title, the status text, the busy
 * controls, a modal error dialog and a reusable snack bar. Every method reads its widgets through
 * `app_` and does nothing for a widget pointer that is null, so calls made before or after the
 * window builds a widget are harmless. The snack bar label and its timer are created on first use
 * and then reused.
 */
#include "gui/controllers/ui_feedback_controller.hpp"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include <QDateTime>
#include "gui/app/quorvan_gui.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/widgets/chat_list.hpp"
#include "gui/widgets/spinner.hpp"
#include "gui/widgets/toolbar.hpp"
#include "gui/widgets/ui_support.hpp"

namespace quorvan::gui {

// Compares by multiplying rather than dividing, so no division happens and a zero budget needs no
// special case. For example, 800 of 1000 gives 8000 > 7000, so "orange". Exactly 900 of 1000 gives
// 9000, which is not above 9000, so it stays "orange". With a budget of 0, any positive count is
// "red".
const char* token_bar_color(long long current, long long max_tokens) {
  if (current * 10 > max_tokens * 9) return "red";
  if (current * 10 > max_tokens * 7) return "orange";
  return "blue";
}

void UIFeedbackController::on_clear_chat() {
  if (app_.chat_list != nullptr) app_.chat_list->clear_rows();
}

void UIFeedbackController::add_system_message(const std::string& text) {
  if (app_.chat_list == nullptr) return;
  ChatRow row;
  row.text = text;
  row.is_user = false;
  row.note = true;
  // The timestamp is the local time in ISO format.
  row.timestamp = ss(QDateTime::currentDateTime().toString(Qt::ISODate));
  const int width = app_.page ? app_.page->width() : 0;
  // When the page is missing or has no width yet, the row falls back to MAX_WIDTH.
  row.max_width = width > 0 ? width - 400 : MAX_WIDTH;
  app_.chat_list->add_row(std::move(row));
}

void UIFeedbackController::update_token_display(std::optional<long long> current,
                                                std::optional<long long> max_tokens) {
  const long long value = current.value_or(app_.state().total_tokens());
  const long long budget = max_tokens.value_or(app_.input_budget());
  if (app_.token_text_bottom != nullptr) {
    app_.token_text_bottom->setText(
        qs(t("input.token_display", std::nullopt,
             {{"current", std::to_string(value)}, {"max", std::to_string(budget)}})));
  }
  if (auto* bar = app_.token_progress_bottom) {
    // The budget is raised to at least 1 so the ratio never divides by zero.
    const double ratio = static_cast<double>(value) / static_cast<double>(std::max(budget, 1LL));
    // The ratio is clamped to 0..1 and scaled to thousandths. For example, 1500 of 1000 gives 1.5,
    // which is clamped to 1.0 and set as 1000.
    bar->setValue(static_cast<int>(std::lround(std::clamp(ratio, 0.0, 1.0) * 1000)));
    const QString name = token_bar_color(value, budget);
    // The colour name is also stored as the bar's "level" property.
    bar->setProperty("level", name);
    const ThemeColors& c = current_colors();
    const QString chunk = name == "red"      ? c.danger.name()
                          : name == "orange" ? c.warning.name()
                                             : c.accent.name();
    // The style sheet is rebuilt on every call, so the bar picks up the current theme colours.
    bar->setStyleSheet(QString("QProgressBar{background:%1;border:none;border-radius:2px;}"
                               "QProgressBar::chunk{background:%2;border-radius:2px;}")
                           .arg(c.border.name(), chunk));
  }
}

void UIFeedbackController::update_toolbar_title(const std::optional<std::string>& title) {
  if (app_.toolbar != nullptr) app_.toolbar->update_title(title.value_or(""));
}

void UIFeedbackController::set_status(const std::string& text) {
  if (app_.status_text != nullptr) app_.status_text->setText(qs(text));
}

void UIFeedbackController::show_busy(bool busy) {
  if (app_.send_button != nullptr) app_.send_button->setVisible(!busy);
  if (app_.stop_button != nullptr) app_.stop_button->setVisible(busy);
  if (app_.loading_indicator != nullptr) app_.loading_indicator->setVisible(busy);
}

void UIFeedbackController::refresh_chat_actions() {
  if (app_.chat_list != nullptr) app_.chat_list->refresh_actions();
}

void UIFeedbackController::show_error(const std::string& message) {
  QWidget* parent = app_.page;
  auto* dialog = new QDialog(parent);
  dialog->setObjectName("error_dialog");
  // The dialog deletes itself once it is closed, so nothing keeps a pointer to it.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::WindowModal);
  dialog->setWindowTitle(qs(t("dialogs.error_title")));
  auto* column = new QVBoxLayout(dialog);
  auto* title = new QLabel(qs(t("dialogs.error_title")), dialog);
  title->setObjectName("error_title");
  title->setStyleSheet(
      QString("color:%1;font-size:16px;font-weight:600;").arg(current_colors().danger.name()));
  column->addWidget(title);
  auto* content = new QLabel(qs(message), dialog);
  content->setObjectName("error_message");
  content->setWordWrap(true);
  content->setTextInteractionFlags(Qt::TextSelectableByMouse);
  column->addWidget(content);
  auto* row = new QHBoxLayout();
  row->addStretch(1);
  auto* confirm = new QPushButton(qs(t("dialogs.confirm")), dialog);
  QObject::connect(confirm, &QPushButton::clicked, dialog, &QDialog::accept);
  row->addWidget(confirm);
  column->addLayout(row);
  dialog->setMinimumWidth(360);
  // open() shows the dialog window-modally and returns at once instead of blocking. When
  // `app_.page` is null, the dialog has no parent.
  dialog->open();
}

void UIFeedbackController::show_snackbar(const std::string& message) {
  QWidget* host = app_.page ? app_.page->centralWidget() : nullptr;
  if (host == nullptr) return;
  // The label and its single-shot timer are built only once; the timer is a child of the label, so
  // it lives as long as the label.
  if (snackbar_ == nullptr) {
    snackbar_ = new QLabel(host);
    snackbar_->setObjectName("snackbar");
    themed_style(snackbar_, [](const ThemeColors& c) {
      return QString("#snackbar{background:%1;color:%2;border-radius:6px;padding:10px 16px;}")
          .arg(c.other_bubble.name(), c.text.name());
    });
    snackbar_timer_ = new QTimer(snackbar_);
    snackbar_timer_->setSingleShot(true);
    QObject::connect(snackbar_timer_, &QTimer::timeout, snackbar_, &QWidget::hide);
  }
  snackbar_->setText(qs(message));
  snackbar_->adjustSize();
  // Centres the label horizontally and places its bottom edge 60 pixels above the host's bottom.
  // For example, a host 800 wide and a label 200 wide put it at x = 300.
  snackbar_->move((host->width() - snackbar_->width()) / 2,
                  host->height() - snackbar_->height() - 60);
  snackbar_->show();
  snackbar_->raise();
  // Restarting the timer makes a new message stay for the full 4000 ms, even if an older one was
  // still showing.
  snackbar_timer_->start(4000);
}

}  // namespace quorvan::gui
