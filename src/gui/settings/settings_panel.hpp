// SettingsPanel: the modal settings dialog. A category list on the left
// (general, llm, raw), the chosen category's settings on the right; every
// change is stored in the configuration and saved at once, then the owner's
// save callback runs. It also owns the add-profile dialog, which the model
// selector opens on its own.
//
// A panel is made for one opening and deletes itself once none of its
// dialogs is open and none of its background work runs. Everything here
// runs on the window's thread; folder sizes and the updater's work run on
// worker threads and post their results back.
#pragma once

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gui/settings/update_service.hpp"
#include "util/json_util.hpp"

class QPushButton;
class QVBoxLayout;
class QWidget;

namespace quorvan::config {
class ConfigManager;
}

namespace quorvan::gui {

class WorkerHub;
class CacheFlow;
class UpdateFlow;
enum class ThemeMode;

// What the panel needs of the window that opens it.
struct SettingsPanelHost {
  QWidget* page = nullptr;                  // the dialogs' parent
  config::ConfigManager* config = nullptr;  // required
  std::function<void(const std::string&)> show_error;
  std::function<void(const std::string&)> show_snackbar;
  std::function<void()> on_save;             // optional; after every saved change
  std::shared_ptr<WorkerHub> workers;        // null: the panel's own
  UpdateServiceFactory make_update_service;  // null: no updater
  std::function<void(ThemeMode)> set_theme_mode;
  std::function<void()> close_window;  // after an update was handed over
  // The folders of the cache section; empty: the program's default folders.
  std::filesystem::path skills_dir;
  std::filesystem::path workspace_dir;
};

class SettingsPanel : public QObject {
  Q_OBJECT

 public:
  explicit SettingsPanel(SettingsPanelHost host, QObject* parent = nullptr);
  ~SettingsPanel() override;

  // Opens the dialog, on `default_category` when that category is shown.
  void show(const std::string& default_category = {});
  // Opens the add-profile dialog (over the panel's dialog when it is open).
  void _show_add_profile_dialog();
  // Stores one value and saves the configuration, then shows the saved note
  // and calls the save callback. A failure shows the save-failed dialog and
  // leaves the configuration as it was; false then.
  bool _set_config_value(const std::string& key_path, const ordered_json& value);
  // Rebuilds the category buttons and the current category's content.
  void refresh();

  // Takes a new snapshot of the configuration and returns the categories
  // shown for it.
  std::vector<std::string> categories();
  const std::string& current_category() const { return category_; }
  const ordered_json& snapshot() const { return snapshot_; }
  QDialog* dialog() const { return dialog_; }
  QDialog* add_profile_dialog() const { return add_dialog_; }
  // The dialog's height when it was opened (0 before).
  int dialog_height() const { return dialog_height_; }

  // For the category pages.
  config::ConfigManager& config() const;
  const SettingsPanelHost& host() const { return host_; }
  void show_error(const std::string& message) const;
  void show_snackbar(const std::string& message) const;
  // Calls the save callback; a failure there is written to standard output.
  void notify_saved() const;
  // Stores and saves without any feedback: a value the configuration schema
  // rejects is refused before anything changes, and a file that cannot be
  // written leaves the configuration in force as it was. The error text, or
  // nullopt when saved.
  std::optional<std::string> store_value(const std::string& key_path, const ordered_json& value);
  // Several values, saved once: all or none of them are kept.
  std::optional<std::string> store_values(
      const std::vector<std::pair<std::string, ordered_json>>& values);
  // Background work: `work` runs on a worker thread; `done` runs afterwards
  // on the window's thread, unless the panel is gone by then. The panel
  // stays alive until `done` has run.
  void run_in_background(std::function<void()> work, std::function<void()> done);
  // A callable that runs a function on the window's thread unless the panel
  // is gone by then; it may be called from any thread, also after the panel
  // is gone.
  using Poster = std::function<void(std::function<void()>)>;
  Poster poster();
  // Keeps the panel alive while `dialog` is open.
  void hold_open(QDialog* dialog);
  UpdateFlow& update_flow() { return *update_flow_; }
  CacheFlow& cache_flow() { return *cache_flow_; }

 private:
  QWidget* build_left_column();
  void fill_category_buttons();
  QWidget* build_content();
  QWidget* build_error_content(const std::string& error);
  void replace_content(QWidget* content);
  void select_category(const std::string& category);
  void on_language_changed();
  void release_when_idle();
  void restore_sections(const std::vector<std::pair<std::string, ordered_json>>& sections);

  SettingsPanelHost host_;
  std::shared_ptr<WorkerHub> workers_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::string category_ = "general";
  ordered_json snapshot_ = ordered_json::object();
  std::vector<std::string> shown_;
  QPointer<QDialog> dialog_;
  QPointer<QDialog> add_dialog_;
  QPointer<QWidget> left_column_;
  QPointer<QVBoxLayout> category_buttons_;
  QPointer<QWidget> content_host_;
  QPointer<QWidget> content_;
  int dialog_height_ = 0;
  std::vector<QPointer<QDialog>> held_;  // dialogs that keep the panel alive
  int running_ = 0;
  bool releasing_ = false;
  std::unique_ptr<CacheFlow> cache_flow_;
  std::unique_ptr<UpdateFlow> update_flow_;
};

}  // namespace quorvan::gui
