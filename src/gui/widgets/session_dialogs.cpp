/*
 * Builds the confirm and rename dialogs from shared helpers that create a self-deleting,
 * window-modal dialog, its bold title and its buttons. A confirming click closes the dialog first
 * and then schedules the caller's callback with a zero-delay timer, so the callback runs after the
 * dialog is gone and inside guarded. The rename dialog checks the trimmed title before closing and
 * hands empty input to its own callback at once.
 */
#include "gui/widgets/session_dialogs.hpp"

#include <QCoreApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "gui/i18n/i18n.hpp"
#include "gui/widgets/ui_support.hpp"
#include "util/text.hpp"

namespace quorvan::gui {

namespace {

QDialog* make_dialog(QWidget* parent, const char* name, const std::string& title) {
  auto* dialog = new QDialog(parent);
  dialog->setObjectName(name);
  // Qt frees the dialog after it closes, so the returned pointer must not be used once it has been
  // accepted or rejected.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // Window-modal blocks input only to the parent's window, and open() returns at once.
  dialog->setWindowModality(Qt::WindowModal);
  dialog->setWindowTitle(qs(title));
  dialog->setMinimumWidth(360);
  return dialog;
}

QLabel* add_title(QDialog* dialog, QVBoxLayout* column, const std::string& title) {
  auto* label = new QLabel(qs(title), dialog);
  label->setObjectName("dialog_title");
  QFont font = label->font();
  font.setPixelSize(16);
  font.setWeight(QFont::DemiBold);
  label->setFont(font);
  column->addWidget(label);
  return label;
}

QPushButton* add_text_button(QDialog* dialog, QHBoxLayout* row, const char* name,
                             const std::string& text) {
  auto* button = new QPushButton(qs(text), dialog);
  button->setObjectName(name);
  button->setFlat(true);
  // Without this, a focused flat button could take Enter; only an explicit default button should.
  button->setAutoDefault(false);
  row->addWidget(button);
  return button;
}

// A filled button in the theme's colour `fill`.
QPushButton* add_raised_button(QDialog* dialog, QHBoxLayout* row, const char* name,
                               const std::string& text, QColor ThemeColors::*fill) {
  auto* button = new QPushButton(qs(text), dialog);
  button->setObjectName(name);
  // `fill` is a pointer to a ThemeColors member, so one helper serves both the red Delete and the
  // primary Save. The lambda reads that member from whatever colours themed_style passes in.
  themed_style(button, [fill](const ThemeColors& c) {
    return QString(
               "QPushButton{background:%1;color:%2;border:none;border-radius:6px;padding:6px "
               "16px;}")
        .arg((c.*fill).name(), c.on_accent.name());
  });
  row->addWidget(button);
  return button;
}

// Runs `fn` on the next turn of the event loop (the dialog has closed by then).
void later(QWidget* parent, std::function<void()> fn) {
  // With no parent, the application object is the timer's context. With a parent, the queued call
  // is dropped if the parent is destroyed before the next loop turn.
  QObject* context =
      parent != nullptr ? static_cast<QObject*>(parent) : QCoreApplication::instance();
  QTimer::singleShot(0, context, [fn = std::move(fn)] { guarded("dialog action", fn); });
}

}  // namespace

QDialog* open_confirm_dialog(QWidget* parent, const std::string& title, const std::string& text,
                             std::function<void()> on_confirm) {
  QDialog* dialog = make_dialog(parent, "confirm_dialog", title);
  auto* column = new QVBoxLayout(dialog);
  add_title(dialog, column, title);
  auto* content = new QLabel(qs(text), dialog);
  content->setObjectName("dialog_text");
  content->setWordWrap(true);
  column->addWidget(content);
  auto* row = new QHBoxLayout();
  row->addStretch(1);
  QPushButton* cancel = add_text_button(dialog, row, "dialog_cancel", t("dialog.cancel"));
  QPushButton* remove = add_raised_button(dialog, row, "dialog_delete", t("dialog.delete"),
                                          &ThemeColors::danger_fill);
  column->addLayout(row);
  QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  QObject::connect(remove, &QPushButton::clicked, dialog, [dialog, parent, on_confirm] {
    // Accept comes first, so the dialog is closed before the deferred callback runs.
    dialog->accept();
    if (on_confirm) later(parent, on_confirm);
  });
  dialog->open();
  return dialog;
}

QDialog* open_rename_dialog(QWidget* parent, const std::string& current_title,
                            std::function<void(const std::string&)> on_save,
                            std::function<void()> on_empty) {
  QDialog* dialog = make_dialog(parent, "rename_dialog", t("dialog.rename_session_title"));
  auto* column = new QVBoxLayout(dialog);
  add_title(dialog, column, t("dialog.rename_session_title"));
  auto* label = new QLabel(qs(t("dialog.new_title_label")), dialog);
  label->setObjectName("rename_label");
  column->addWidget(label);
  auto* field = new QLineEdit(qs(current_title), dialog);
  field->setObjectName("rename_field");
  label->setBuddy(field);
  column->addWidget(field);
  auto* row = new QHBoxLayout();
  row->addStretch(1);
  QPushButton* cancel = add_text_button(dialog, row, "dialog_cancel", t("dialog.cancel"));
  QPushButton* save =
      add_raised_button(dialog, row, "dialog_save", t("dialog.save"), &ThemeColors::primary);
  // Enter in the field presses Save.
  save->setDefault(true);
  column->addLayout(row);
  QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  auto submit = [dialog, field, parent, on_save, on_empty] {
    // Trimming means "  Notes \n" saves as "Notes", and a title of only spaces counts as empty.
    const std::string title = strip_whitespace(ss(field->text()));
    if (title.empty()) {
      // The empty case runs at once rather than deferred, and it returns before accept(), so the
      // dialog stays open for another try.
      if (on_empty) guarded("rename dialog", on_empty);
      return;
    }
    dialog->accept();
    // The trimmed title is captured by value because the callback runs after this lambda has
    // returned.
    if (on_save) later(parent, [on_save, title] { on_save(title); });
  };
  QObject::connect(save, &QPushButton::clicked, dialog, submit);
  dialog->open();
  // Focus and selection come after open() so the field gets them in the shown dialog, and typing
  // replaces the old title.
  field->setFocus();
  field->selectAll();
  return dialog;
}

}  // namespace quorvan::gui
