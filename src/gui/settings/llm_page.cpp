// The llm category: the active model profile and its fields.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>
#include <memory>

#include "gui/i18n/i18n.hpp"
#include "gui/settings/settings_model.hpp"
#include "gui/settings/settings_pages.hpp"
#include "gui/settings/settings_panel.hpp"
#include "gui/settings/settings_widgets.hpp"
#include "gui/widgets/ui_support.hpp"

namespace quorvan::gui {

namespace {

// A label-only page returned instead of the form when the llm section cannot be shown. `color` may
// be empty, as in the "Config not loaded" case.
QWidget* message_page(const std::string& text, const QString& color, QWidget* parent) {
  auto* page = new QWidget(parent);
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(0, 0, 0, 0);
  auto* label = make_label(text, 13, color, page);
  label->setObjectName("llm_message");
  label->setWordWrap(true);
  column->addWidget(label);
  column->addStretch(1);
  return page;
}

// Each toggle saves at once, with the key path captured by value. The key path is also the object
// name, so a switch can be found by its setting.
QWidget* make_switch(SettingsPanel& panel, const std::string& key_path, bool value,
                     QWidget* parent) {
  auto* toggle = new QCheckBox(parent);
  toggle->setObjectName(qs(key_path));
  toggle->setChecked(value);
  QObject::connect(toggle, &QCheckBox::toggled, &panel,
                   [&panel, key_path](bool on) { panel._set_config_value(key_path, on); });
  return toggle;
}

QWidget* make_text_field(SettingsPanel& panel, const std::string& key_path,
                         const ordered_json& value, QWidget* parent) {
  CommitLineEdit* field = nullptr;
  QWidget* control = nullptr;
  // Secret settings get a SecretField wrapper. The width goes to the outer control, while text,
  // name and commit go to the inner field.
  if (is_secret_setting(key_path)) {
    auto* secret = new SecretField(parent);
    field = secret->field();
    control = secret;
  } else {
    field = new CommitLineEdit(parent);
    control = field;
  }
  control->setFixedWidth(280);
  field->setObjectName(qs(key_path));
  field->setText(qs(setting_display_text(value)));
  // The value the field stands for, kept current across saves.
  auto current = std::make_shared<ordered_json>(value);
  field->set_on_commit([&panel, key_path, field, current] {
    // The converter receives the current value as well as the typed text. It returns a variant
    // holding either the new json or a message explaining the refusal.
    auto converted = convert_setting_text(key_path, *current, ss(field->text()));
    // A refused value never stays in the field: it shows the saved one again.
    if (const auto* message = std::get_if<std::string>(&converted)) {
      field->setText(qs(setting_display_text(*current)));
      panel.show_error(*message);
      return;
    }
    const ordered_json next = std::get<ordered_json>(converted);
    // Guards the rollback below in case the field is deleted during the save.
    const QPointer<CommitLineEdit> alive(field);
    if (panel._set_config_value(key_path, next)) {
      *current = next;
    } else if (alive) {
      alive->setText(qs(setting_display_text(*current)));
    }
  });
  return control;
}

}  // namespace

QWidget* build_llm_page(SettingsPanel& panel, QWidget* parent) {
  const ordered_json& snapshot = panel.snapshot();
  // Without an "llm" object there is nothing to edit, so a plain message page replaces the form.
  if (!snapshot.contains("llm") || !snapshot["llm"].is_object()) {
    return message_page("Config not loaded", {}, parent);
  }
  const ordered_json& llm = snapshot["llm"];
  // A missing or non-string active_profile becomes "", which reaches the error page below unless a
  // profile is named "".
  const std::string active = llm.contains("active_profile") && llm["active_profile"].is_string()
                                 ? llm["active_profile"].get<std::string>()
                                 : std::string();
  const ordered_json profiles = llm.contains("profiles") && llm["profiles"].is_object()
                                    ? llm["profiles"]
                                    : ordered_json::object();
  // Covers a missing "profiles" object too, since the fallback is an empty object.
  if (!profiles.contains(active)) {
    return message_page("Error: Active profile '" + active + "' not found.",
                        current_colors().danger.name(), parent);
  }

  auto scroll = std::make_unique<QScrollArea>(parent);
  scroll->setObjectName("llm_page");
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* column_widget = new QWidget();
  column_widget->setObjectName("llm_column");
  scroll->setWidget(column_widget);
  auto* column = new QVBoxLayout(column_widget);
  column->setContentsMargins(0, 0, 8, 0);
  column->setSpacing(6);
  column->addWidget(make_label(t("settings_panel.llm_config"), 13, current_colors().text_dim.name(),
                               column_widget));

  auto* box = new SectionBox(column_widget);
  auto* provider = new QComboBox(box);
  provider->setObjectName("provider");
  provider->setFixedWidth(280);
  for (const auto& [name, profile] : profiles.items()) provider->addItem(qs(name));
  // Set before the connection is made, so selecting the active profile while building saves
  // nothing.
  provider->setCurrentText(qs(active));
  QObject::connect(provider, &QComboBox::currentIndexChanged, &panel,
                   [&panel, provider, active](int) {
                     const std::string name = ss(provider->currentText());
                     // The captured `active` is the profile at build time, so re-selecting it does
                     // nothing.
                     if (name.empty() || name == active) return;
                     panel._set_config_value("llm.active_profile", name);
                     // The save's result is not checked; refresh follows either way.
                     panel.refresh();
                   });
  box->add_row(t("settings_panel.provider"), provider);

  const std::string prefix = "llm.profiles." + active + ".";
  for (const auto& [field, value] : profiles[active].items()) {
    // Nested objects and arrays get no control; only scalar fields appear. For a profile p, its
    // field model is edited under the key path llm.profiles.p.model.
    if (value.is_object() || value.is_array()) continue;
    const std::string key_path = prefix + field;
    // Booleans become switches. Every other scalar (string, number or null) becomes a text field.
    QWidget* control = value.is_boolean() ? make_switch(panel, key_path, value.get<bool>(), box)
                                          : make_text_field(panel, key_path, value, box);
    box->add_row(field_title(field), control);
  }
  column->addWidget(box);
  column->addStretch(1);
  return scroll.release();
}

}  // namespace quorvan::gui
