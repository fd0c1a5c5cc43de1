// The content of each settings category and the add-profile dialog, built
// for one panel. Builders throw when the content cannot be built.
#pragma once

class QDialog;
class QWidget;

namespace quorvan::gui {

class SettingsPanel;

// Appearance (language, theme), API keys, cache folders and the update
// check, in a scrolling column.
QWidget* build_general_page(SettingsPanel& panel);
// The active model profile and its fields.
QWidget* build_llm_page(SettingsPanel& panel);
// The configuration file as editable JSON.
QWidget* build_raw_page(SettingsPanel& panel);
// The add-profile dialog, not yet shown.
QDialog* build_add_profile_dialog(SettingsPanel& panel, QWidget* parent);

}  // namespace quorvan::gui
