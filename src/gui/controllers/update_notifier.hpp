// UpdateNotifier: the start-up side of the auto-updater in the window. It
// owns an AutoUpdateManager, runs its blocking work (the start-up check with
// the download, the installation) on worker threads and brings every report
// to the UI thread: the download's progress dialog, the card offering the
// downloaded update, the confirmation and the installation dialog. At start
// it also reports an installation that did not take (the old version started
// again) with the helper's log.
//
// Others may drive the same manager (the settings panel's update section);
// they report their own failures and offer their own downloads. So the
// notifier shows the error dialog, the install card and the cancellation
// note only for its own work: the start-up check with its download, and the
// installation it started. The progress dialog, with its cancel button,
// shows every download.
#pragma once

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <string>

#include "gui/widgets/update_card.hpp"
#include "gui/widgets/update_dialogs.hpp"
#include "update/auto_update_manager.hpp"

class QMainWindow;

namespace quorvan::gui {

class WorkerHub;

class UpdateNotifier : public QObject {
  Q_OBJECT

 public:
  using Feedback = std::function<void(const std::string& message)>;

  UpdateNotifier(QMainWindow* page, Feedback show_error, Feedback show_snackbar,
                 update::AutoUpdateOptions options = {}, QObject* parent = nullptr);
  // Stops the manager's waits and transfers; reports still on their way are
  // dropped.
  ~UpdateNotifier() override;

  // Settles the previous installation, then runs the start-up check on a
  // worker thread; returns at once.
  void initialize();

  update::AutoUpdateManager& manager() { return *manager_; }
  // The same manager, for those who use it beside the notifier.
  std::shared_ptr<update::AutoUpdateManager> shared_manager() const { return manager_; }
  // What a successful installation does last; default: close the window,
  // which ends the program and lets the helper take over.
  void set_close_window(std::function<void()> close_window);

  UpdateProgressDialog* progress_dialog() const { return progress_dialog_; }
  UpdateCard* install_card() const { return card_; }
  QDialog* confirmation() const { return confirmation_; }
  QDialog* installing_dialog() const { return installing_; }

  // Opens the confirmation for the current update.
  void show_confirmation();

 Q_SIGNALS:
  // The installation ended: true when the helper took over.
  void installation_finished(bool ok);

 private:
  // Which threads run the notifier's own work.
  class OwnWork;

  void on_status(update::UpdateStatus status, bool own);
  void on_progress(const update::DownloadProgress& progress);
  void on_error(const std::string& message);
  void open_progress_dialog();
  void close_progress_dialog();
  void show_install_card();
  void remove_install_card();
  void start_installation();
  void report(const char* what, const Feedback& feedback, const std::string& message);

  QPointer<QMainWindow> page_;
  Feedback show_error_;
  Feedback show_snackbar_;
  std::function<void()> close_window_;
  std::shared_ptr<update::AutoUpdateManager> manager_;
  std::shared_ptr<WorkerHub> hub_;
  std::shared_ptr<OwnWork> own_;
  QPointer<UpdateProgressDialog> progress_dialog_;
  QPointer<UpdateCard> card_;
  QPointer<QDialog> confirmation_;
  QPointer<QDialog> installing_;
  bool installing_now_ = false;
};

}  // namespace quorvan::gui
