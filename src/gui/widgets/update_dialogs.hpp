// The update's dialogs: the download progress (bar, size line, Cancel), the
// install confirmation and the busy dialog shown while installing.
#pragma once

#include <QDialog>
#include <functional>
#include <string>

#include "update/update_types.hpp"

class QLabel;
class QProgressBar;
class QPushButton;

namespace quorvan::gui {

// "1.5 MB / 10.0 MB", followed by " (0.8 MB/s)" when the speed is known.
std::string download_progress_text(const update::DownloadProgress& progress);

class UpdateProgressDialog : public QDialog {
 public:
  // `on_cancel` runs for the Cancel button.
  UpdateProgressDialog(QWidget* parent, std::function<void()> on_cancel);

  void show_progress(const update::DownloadProgress& progress);

  QProgressBar* bar() const { return bar_; }
  QLabel* line() const { return line_; }
  QPushButton* cancel_button() const { return cancel_; }

 private:
  QProgressBar* bar_ = nullptr;
  QLabel* line_ = nullptr;
  QPushButton* cancel_ = nullptr;
};

// Asks to restart and install `version` over `current`; `on_install` runs
// after the dialog has closed.
QDialog* make_install_confirmation(QWidget* parent, const std::string& version,
                                   const std::string& current, std::function<void()> on_install);

// The busy dialog while the installation is prepared.
QDialog* make_installing_dialog(QWidget* parent);

}  // namespace quorvan::gui
