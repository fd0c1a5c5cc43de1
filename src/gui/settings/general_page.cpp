// The general category: appearance, API keys, cache folders, update.
#include <QComboBox>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>
#include <memory>

#include "config/config_manager.hpp"
#include "gui/app/quorvan_gui.hpp"
#include "gui/controllers/keyboard_controller.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/settings/cache_flow.hpp"
#include "gui/settings/settings_pages.hpp"
#include "gui/settings/settings_panel.hpp"
#include "gui/settings/settings_widgets.hpp"
#include "gui/settings/update_flow.hpp"
#include "gui/widgets/ui_support.hpp"

namespace quorvan::gui {

namespace {

// Returns snapshot["app"][key] when it is a string, and `fallback` otherwise. This covers a
// missing or non-object "app" and a missing or non-string key. For example, an "app" whose "theme"
// is 3 gives "system" to build_appearance.
std::string app_value(const ordered_json& snapshot, const char* key, const char* fallback) {
  if (!snapshot.contains("app") || !snapshot["app"].is_object()) return fallback;
  const ordered_json& app = snapshot["app"];
  return app.contains(key) && app[key].is_string() ? app[key].get<std::string>() : fallback;
}

// A drop-down of `options` (value, label) showing `value`; a value that is
// not among the options is shown without being selectable.
QComboBox* make_choice(const std::vector<std::pair<std::string, std::string>>& options,
                       const std::string& value, const std::string& value_label, QWidget* parent) {
  auto* combo = new QComboBox(parent);
  combo->setFixedWidth(150);
  // Stays -1 when `value` matches none of the options. The combo then opens with no item selected.
  int current = -1;
  for (const auto& [option, label] : options) {
    // Read before addItem, so count() is the index the matching item is about to get. For options
    // system, light, dark and a value of "light", count() is 1 when light is reached, so current
    // becomes 1.
    if (option == value) current = combo->count();
    combo->addItem(qs(label), qs(option));
  }
  // The placeholder is what a combo box shows at index -1. A stored value outside the options,
  // such as a language not in the list, is still displayed by its label, but it cannot be picked
  // again once the user moves away from it.
  combo->setPlaceholderText(qs(value_label));
  combo->setCurrentIndex(current);
  return combo;
}

QWidget* build_appearance(SettingsPanel& panel, QWidget* parent) {
  auto* box = new SectionBox(parent);
  const ordered_json& snapshot = panel.snapshot();

  const std::string language = app_value(snapshot, "language", "en-US");
  const std::string language_label = t("settings_panel.languages." + language, language);
  // The list holds en-US only. Any other stored language reaches the user through the placeholder
  // path of make_choice.
  auto* languages = make_choice({{"en-US", t("settings_panel.languages.en-US", "en-US")}}, language,
                                language_label, box);
  languages->setObjectName("language");
  // Connected after make_choice has set the index, so building the page never triggers a save.
  QObject::connect(languages, &QComboBox::currentIndexChanged, &panel, [&panel, languages](int) {
    const std::string value = ss(languages->currentData().toString());
    // An index of -1 has no item data, so a deselected combo yields an empty string and nothing is
    // saved.
    if (value.empty()) return;
    try {
      // refresh runs only after a successful change. A false return shows the language code, not
      // its label, in the error.
      if (set_language(value, true)) {
        const std::string label = t("settings_panel.languages." + value, value);
        panel.show_snackbar(
            t("settings_panel.messages.language_changed", std::nullopt, {{"lang", label}}));
        panel.refresh();
      } else {
        panel.show_error(
            t("settings_panel.messages.language_change_failed", std::nullopt, {{"lang", value}}));
      }
    } catch (const std::exception& e) {
      panel.show_error(
          t("settings_panel.messages.save_failed", std::nullopt, {{"error", e.what()}}));
    }
  });
  box->add_row(t("settings_panel.language"), languages);

  const std::string theme = app_value(snapshot, "theme", "system");
  const std::string theme_label = t("settings_panel.themes." + theme, theme);
  auto* themes = make_choice({{"system", t("settings_panel.themes.system", "system")},
                              {"light", t("settings_panel.themes.light", "light")},
                              {"dark", t("settings_panel.themes.dark", "dark")}},
                             theme, theme_label, box);
  themes->setObjectName("theme");
  QObject::connect(themes, &QComboBox::currentIndexChanged, &panel, [&panel, themes](int) {
    const std::string value = ss(themes->currentData().toString());
    if (value.empty()) return;
    // An error from store_value stops here: the window's theme mode and the snackbar are left
    // untouched.
    if (auto error = panel.store_value("app.theme", value)) {
      panel.show_error(t("settings_panel.messages.save_failed", std::nullopt, {{"error", *error}}));
      return;
    }
    // set_theme_mode may be empty, in which case the value is stored but the running window is not
    // switched.
    const auto& set_mode = panel.host().set_theme_mode;
    if (set_mode) {
      if (value == "system") set_mode(ThemeMode::system);
      if (value == "light") set_mode(ThemeMode::light);
      if (value == "dark") set_mode(ThemeMode::dark);
    }
    panel.show_snackbar(t("settings_panel.messages.theme_changed", std::nullopt,
                          {{"theme", t("settings_panel.themes." + value, value)}}));
  });
  box->add_row(t("settings_panel.theme"), themes);

  // The key that sends a message; saving tells the window, whose input hint
  // names it.
  const std::string send_key = enter_sends(panel.config()) ? "enter" : "ctrl_enter";
  auto* send_keys =
      make_choice({{"ctrl_enter", t("settings_panel.send_keys.ctrl_enter", "Ctrl+Enter")},
                   {"enter", t("settings_panel.send_keys.enter", "Enter")}},
                  send_key, t("settings_panel.send_keys." + send_key, send_key), box);
  send_keys->setObjectName("send_key");
  // Overrides the 150-pixel width that make_choice set.
  send_keys->setFixedWidth(260);
  QObject::connect(send_keys, &QComboBox::currentIndexChanged, &panel, [&panel, send_keys](int) {
    const std::string value = ss(send_keys->currentData().toString());
    // The result of the save is not checked, and the combo keeps the new selection either way.
    if (!value.empty()) panel._set_config_value("desktop.send_key", value);
  });
  box->add_row(t("settings_panel.send_key", "Send with"), send_keys);
  return make_section(t("settings_panel.appearance"), box, parent);
}

QWidget* build_api_keys(SettingsPanel& panel, QWidget* parent) {
  auto* box = new SectionBox(parent);
  std::string key;
  const ordered_json& snapshot = panel.snapshot();
  // Both a missing "env" object and a non-string key value leave `key` empty, so the field starts
  // blank.
  if (snapshot.contains("env") && snapshot["env"].is_object()) {
    const ordered_json& env = snapshot["env"];
    if (env.contains("TAVILY_API_KEY") && env["TAVILY_API_KEY"].is_string())
      key = env["TAVILY_API_KEY"].get<std::string>();
  }
  auto* secret = new SecretField(box);
  secret->setFixedWidth(250);
  CommitLineEdit* field = secret->field();
  field->setObjectName("tavily_api_key");
  field->setPlaceholderText("Enter your TAVILY API Key");
  field->setText(qs(key));
  // Shared with the commit callback, which outlives this function. It holds the last accepted key,
  // so a refused edit can be rolled back to it.
  auto saved = std::make_shared<std::string>(key);
  field->set_on_commit([&panel, field, saved] {
    const std::string next = ss(field->text());
    // Taken before the save so that, if the field is deleted while the save runs, the rollback
    // below is skipped instead of touching a dead widget.
    const QPointer<CommitLineEdit> alive(field);
    if (panel._set_config_value("env.TAVILY_API_KEY", next)) {
      *saved = next;
    } else if (alive) {
      alive->setText(qs(*saved));  // a refused value goes back to the saved one
    }
  });
  box->add_row(t("settings_panel.tavily_api_key"), secret);
  return make_section(t("settings_panel.api_keys"), box, parent);
}

}  // namespace

QWidget* build_general_page(SettingsPanel& panel, QWidget* parent) {
  // Held by unique_ptr until the end, so a section builder that throws takes the half-built scroll
  // area and its children with it. release() hands ownership to the caller.
  auto scroll = std::make_unique<QScrollArea>(parent);
  scroll->setObjectName("general_page");
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  // Created without a parent; setWidget makes the scroll area its owner.
  auto* column_widget = new QWidget();
  column_widget->setObjectName("general_column");
  scroll->setWidget(column_widget);
  auto* column = new QVBoxLayout(column_widget);
  column->setContentsMargins(0, 0, 8, 0);
  column->setSpacing(12);
  column->addWidget(build_appearance(panel, column_widget));
  column->addWidget(build_api_keys(panel, column_widget));
  // The cache and update sections are built by flows the panel owns; this page only places them in
  // the column.
  column->addWidget(panel.cache_flow().build_section(column_widget));
  column->addWidget(panel.update_flow().build_section(column_widget));
  // The stretch keeps the sections packed at the top when the page is taller than they are.
  column->addStretch(1);
  return scroll.release();
}

}  // namespace quorvan::gui
