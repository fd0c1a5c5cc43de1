/*
 * Connects settings panels to the main window. settings_host_for packs the window's callbacks and
 * services into a host, and the two openers each create a panel parented to the window's page,
 * with different save callbacks. Every lambda captures the window by reference, so the window must
 * outlive the panels it hosts.
 */
#include "gui/settings/settings_launch.hpp"

#include <QDialog>
#include <QFrame>
#include <QMainWindow>

#include "gui/app/quorvan_gui.hpp"
#include "gui/controllers/layout_builder.hpp"
#include "gui/widgets/ui_support.hpp"

namespace quorvan::gui {

SettingsPanelHost settings_host_for(QuorvanGUIImproved& app, std::function<void()> on_save) {
  SettingsPanelHost host;
  host.page = app.page;
  host.config = &app.config();
  host.show_error = [&app](const std::string& message) { app._show_error(message); };
  host.show_snackbar = [&app](const std::string& message) { app._show_snackbar(message); };
  host.on_save = std::move(on_save);
  host.workers = app.worker_hub();
  host.make_update_service = app.update_service_factory();
  // Changing the theme both records the mode on the window and applies it at once.
  host.set_theme_mode = [&app](ThemeMode mode) {
    app.theme_mode = mode;
    apply_theme(mode);
  };
  host.close_window = [&app] {
    // Closing does nothing when the window has no page.
    if (app.page) app.page->close();
  };
  return host;
}

QWidget* open_settings_panel(QuorvanGUIImproved& app, const std::string& category) {
  auto* panel =
      new SettingsPanel(settings_host_for(app, [&app] { app._on_settings_saved(); }), app.page);
  panel->show(category);
  return panel->dialog();
}

QWidget* open_add_profile_dialog(QuorvanGUIImproved& app) {
  // This callback takes the place of the window's usual save callback: it only refreshes the model
  // list and reloads the clients.
  auto on_save = [&app] {
    app.layout_builder->refresh_model_selector();
    // The new profile is the active one: the clients in use switch to it.
    app.live_clients().reload_all();
  };
  auto* panel = new SettingsPanel(settings_host_for(app, on_save), app.page);
  panel->_show_add_profile_dialog();
  return panel->add_profile_dialog();
}

}  // namespace quorvan::gui
