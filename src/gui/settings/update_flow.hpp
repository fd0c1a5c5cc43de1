// The update section of the general category and the dialogs behind it:
// the manual check, the update offer, the download, the install
// confirmation and the installation. The updater's work runs on worker
// threads; its reports reach this object on the window's thread.
#pragma once

#include <QPointer>
#include <QString>
#include <memory>
#include <string>

#include "gui/settings/update_service.hpp"

class QDialog;
class QLabel;
class QPushButton;
class QWidget;

namespace quorvan::gui {

class SettingsPanel;
class Spinner;

class UpdateFlow {
 public:
  UpdateFlow(SettingsPanel& panel, std::shared_ptr<UpdateService> service);

  // The titled section: the version row and the check row.
  QWidget* build_section(QWidget* parent);
  // The check button.
  void check();

  // The updater's reports.
  void on_status(UpdateState state);
  void on_download_complete(const UpdateOffer& offer);
  void on_error(const std::string& message);

  void show_update_dialog(const UpdateOffer& offer);
  void show_install_confirmation(const UpdateOffer& offer);
  void start_download();
  void start_install();

  // Stops the updater's reports from reaching the panel.
  void detach();

  UpdateService& service() const { return *service_; }
  const std::string& status_text() const { return status_text_; }
  bool busy() const { return busy_; }

 private:
  // Whether the configuration names an update server (ota.url).
  bool update_server_set() const;
  void set_busy(bool busy);
  void set_status(const std::string& text, const QString& color);
  QWidget* dialog_parent() const;
  QDialog* make_dialog(const char* name, const std::string& title);

  SettingsPanel& panel_;
  std::shared_ptr<UpdateService> service_;
  QPointer<Spinner> ring_;
  QPointer<QPushButton> button_;
  QPointer<QLabel> status_;
  std::string status_text_;
  QString status_color_;
  bool busy_ = false;
};

// The operating system's name as shown in the update offer ("Linux",
// "Darwin", "Windows").
std::string system_name();

}  // namespace quorvan::gui
