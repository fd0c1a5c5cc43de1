// Opening settings panels from the window: the toolbar and the model
// selector's footer open the panel, the model selector's add button opens
// the add-profile dialog of a panel of its own.
#pragma once

#include <functional>
#include <string>

#include "gui/settings/settings_panel.hpp"

class QWidget;

namespace quorvan::gui {

class QuorvanGUIImproved;

// The window's services for a panel, with `on_save` as its save callback.
SettingsPanelHost settings_host_for(QuorvanGUIImproved& app, std::function<void()> on_save);

// A new panel on `category` ("" for the first shown) whose save callback is
// the window's `_on_settings_saved`; returns its dialog (null when it could
// not be opened).
QWidget* open_settings_panel(QuorvanGUIImproved& app, const std::string& category);

// The add-profile dialog of a new panel; a profile added there refreshes the
// model selector and the live model clients.
QWidget* open_add_profile_dialog(QuorvanGUIImproved& app);

}  // namespace quorvan::gui
