// The content of each settings category and the add-profile dialog, built
// for one panel. Pages are built straight into their parent (moving a built
// tree of widgets into a styled dialog restyles all of it); builders throw
// when the content cannot be built, leaving nothing behind.
#pragma once

class QDialog;
class QWidget;

namespace quorvan::gui {

class SettingsPanel;

// Appearance (language, theme), API keys, cache folders and the update
// check, in a scrolling column.
QWidget* build_general_page(SettingsPanel& panel, QWidget* parent);
// The active model profile and its fields.
QWidget* build_llm_page(SettingsPanel& panel, QWidget* parent);
// The MCP servers: listed with enable, test and remove; a form adds one.
QWidget* build_mcp_page(SettingsPanel& panel, QWidget* parent);
// The configuration file as editable JSON.
QWidget* build_raw_page(SettingsPanel& panel, QWidget* parent);
// The add-profile dialog, not yet shown.
QDialog* build_add_profile_dialog(SettingsPanel& panel, QWidget* parent);

}  // namespace quorvan::gui
