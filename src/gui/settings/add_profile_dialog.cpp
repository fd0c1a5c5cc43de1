// The dialog that adds a model profile and makes it the active one.
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "config/config_manager.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/settings/profile_form.hpp"
#include "gui/settings/settings_model.hpp"
#include "gui/settings/settings_pages.hpp"
#include "gui/settings/settings_panel.hpp"
#include "gui/settings/settings_widgets.hpp"
#include "gui/widgets/ui_support.hpp"
#include "util/logger.hpp"

namespace quorvan::gui {

namespace {

// Names of the profiles already configured, passed to validate_profile_form. The list is empty
// when the configuration is not loaded or reading it throws, so validation then sees no existing
// names.
std::vector<std::string> profile_names(SettingsPanel& panel) {
  std::vector<std::string> names;
  try {
    config::ConfigManager& config = panel.config();
    if (!config.is_loaded()) return names;
    for (const auto& [name, profile] : config.llm()->profiles) names.push_back(name);
  } catch (const std::exception& e) {
    get_logger()->warn("[settings] reading the profile names failed: {}", e.what());
  }
  return names;
}

// Adds a label and a 300-pixel field to the column. For a secret, the SecretField holder goes into
// the layout and takes the width, while its inner line edit is named and returned.
QLineEdit* add_field(QVBoxLayout* column, QWidget* parent, const char* name,
                     const std::string& label_key, const std::string& hint_key, bool secret) {
  column->addWidget(make_label(t(label_key), 13, {}, parent));
  QLineEdit* field = nullptr;
  QWidget* control = nullptr;
  if (secret) {
    auto* holder = new SecretField(parent);
    field = holder->field();
    control = holder;
  } else {
    field = new QLineEdit(parent);
    control = field;
  }
  field->setObjectName(name);
  field->setPlaceholderText(qs(t(hint_key)));
  control->setFixedWidth(300);
  column->addWidget(control);
  return field;
}

}  // namespace

// Builds the dialog without showing it. It is window-modal and deletes itself when closed, so
// callers must not keep the pointer afterwards.
QDialog* build_add_profile_dialog(SettingsPanel& panel, QWidget* parent) {
  auto* dialog = new QDialog(parent);
  dialog->setObjectName("add_profile_dialog");
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::WindowModal);
  dialog->setWindowTitle(qs(t("settings_panel.add_service_title")));
  style_settings_dialog(dialog);
  auto* column = new QVBoxLayout(dialog);
  column->setContentsMargins(20, 16, 20, 16);
  column->setSpacing(6);
  auto* title = make_label(t("settings_panel.add_service_title"), 16, {}, dialog, true);
  column->addWidget(title);

  QLineEdit* name = add_field(column, dialog, "service_name", "settings_panel.service_name",
                              "settings_panel.service_name_hint", false);
  QLineEdit* model = add_field(column, dialog, "model", "settings_panel.model",
                               "settings_panel.model_hint", false);
  QLineEdit* api_key = add_field(column, dialog, "api_key", "settings_panel.api_key",
                                 "settings_panel.api_key_hint", true);
  QLineEdit* base_url = add_field(column, dialog, "base_url", "settings_panel.base_url",
                                  "settings_panel.base_url_hint", false);

  // The error label stays hidden until validation fails, and any edit in the four fields hides it
  // again.
  auto* error = make_label("", 12, current_colors().danger.name(), dialog);
  error->setObjectName("add_error");
  error->setWordWrap(true);
  error->hide();
  column->addWidget(error);

  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  auto* cancel = new QPushButton(qs(t("settings_panel.cancel")), dialog);
  cancel->setObjectName("add_cancel");
  auto* add = new QPushButton(qs(t("settings_panel.add")), dialog);
  add->setObjectName("add_confirm");
  add->setDefault(true);
  style_button(add, ButtonKind::primary);
  buttons->addWidget(cancel);
  buttons->addWidget(add);
  column->addLayout(buttons);

  for (QLineEdit* field : {name, model, api_key, base_url}) {
    QObject::connect(field, &QLineEdit::textChanged, error, &QWidget::hide);
  }
  // Characters a profile name cannot hold vanish as they are typed.
  QObject::connect(name, &QLineEdit::textChanged, name, [name](const QString& text) {
    // setText below fires textChanged again; this equality check ends that second call.
    const QString cleaned = clean_service_name(text);
    if (cleaned == text) return;
    // The cursor moves back by the number of removed characters: a 6-character text with the
    // cursor at 6, cleaned to 5 characters, puts it at 5; max keeps it at 0 or more.
    const int cursor = name->cursorPosition() - static_cast<int>(text.size() - cleaned.size());
    name->setText(cleaned);
    name->setCursorPosition(std::max(0, cursor));
  });
  QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  QObject::connect(
      add, &QPushButton::clicked, dialog, [&panel, dialog, name, model, api_key, base_url, error] {
        const ProfileForm form{ss(name->text()), ss(model->text()), ss(api_key->text()),
                               ss(base_url->text())};
        // A failed check shows its translated message and keeps the dialog open with the typed
        // values.
        if (auto problem = validate_profile_form(form, profile_names(panel))) {
          error->setText(qs(t(*problem)));
          error->show();
          return;
        }
        const std::string profile = profile_name(form);
        const ordered_json stored = build_profile(form);
        // The profile and the active choice go to one store_values call; a returned failure leaves
        // the dialog open and reports the error in the panel.
        if (auto failure = panel.store_values(
                {{"llm.profiles." + profile, stored}, {"llm.active_profile", profile}})) {
          get_logger()->warn("[settings] adding the profile '{}' failed: {}", profile,
                             redact(*failure, stored["api_key"].get<std::string>()));
          panel.show_error(t("settings_panel.add_failed", std::nullopt, {{"error", *failure}}));
          return;
        }
        get_logger()->info("[settings] profile '{}' added and made active", profile);
        // The panel is refreshed before the dialog closes; the snackbar and notify_saved follow.
        panel.refresh();
        dialog->accept();
        panel.show_snackbar(t("settings_panel.service_added", std::nullopt, {{"name", profile}}));
        panel.notify_saved();
      });
  return dialog;
}

}  // namespace quorvan::gui
