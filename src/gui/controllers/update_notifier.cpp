/*
 * Links an update manager, which works on other threads, to the main window's UI thread. Each
 * manager callback runs on whatever thread reports it; it either posts a task through the shared
 * WorkerHub or, for a completed download, only logs. OwnWork records which threads are running the
 * notifier's own jobs, and that record decides whether a status or error belongs to the notifier.
 * The start-up job and the installation job run on hub workers inside OwnWork::run, so whatever
 * they report counts as the notifier's own. The dialog, card and confirmation pointers are
 * QPointers and become null once Qt deletes their widgets.
 */
#include "gui/controllers/update_notifier.hpp"

#include <QMainWindow>
#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "gui/app/quorvan_gui.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/widgets/ui_support.hpp"
#include "gui/widgets/update_card.hpp"
#include "gui/widgets/update_dialogs.hpp"
#include "util/logger.hpp"

namespace quorvan::gui {

using update::UpdateStatus;

// The manager reports on the thread that causes a report, so a report made
// on one of these threads belongs to the notifier's own work.
class UpdateNotifier::OwnWork {
 public:
  // Runs `fn` with the calling thread counted as the notifier's.
  void run(const std::function<void()>& fn) {
    // The RAII scope removes the thread id even if `fn` throws. A nested run on the same thread
    // pushes the id twice and each exit erases one copy, so here() stays true until the outer run
    // ends.
    struct Scope {
      OwnWork& work;
      explicit Scope(OwnWork& w) : work(w) {
        std::lock_guard lock(work.mutex_);
        work.threads_.push_back(std::this_thread::get_id());
      }
      ~Scope() {
        std::lock_guard lock(work.mutex_);
        work.threads_.erase(
            std::find(work.threads_.begin(), work.threads_.end(), std::this_thread::get_id()));
      }
    } scope(*this);
    fn();
  }
  // The calling thread runs the notifier's work.
  bool here() const {
    std::lock_guard lock(mutex_);
    return std::find(threads_.begin(), threads_.end(), std::this_thread::get_id()) !=
           threads_.end();
  }
  // Some of the notifier's work is running.
  bool running() const {
    std::lock_guard lock(mutex_);
    return !threads_.empty();
  }

 private:
  // Mutable so that the const queries can still lock it; it guards `threads_`, which worker
  // threads and the UI thread both read and write.
  mutable std::mutex mutex_;
  std::vector<std::thread::id> threads_;
};

UpdateNotifier::UpdateNotifier(QMainWindow* page, Feedback show_error, Feedback show_snackbar,
                               update::AutoUpdateOptions options, QObject* parent)
    : QObject(parent),
      page_(page),
      show_error_(std::move(show_error)),
      show_snackbar_(std::move(show_snackbar)),
      manager_(std::make_shared<update::AutoUpdateManager>(std::move(options))),
      hub_(std::make_shared<WorkerHub>(this)),
      own_(std::make_shared<OwnWork>()) {
  // The default closes the page only while it still exists, because `page_` is a QPointer.
  close_window_ = [this] {
    if (page_) page_->close();
  };
  // Reports arrive on worker threads; the window handles them on its own.
  std::weak_ptr<WorkerHub> hub = hub_;
  // Holds only a weak reference to the hub, so a report that arrives after the hub is gone is
  // dropped instead of posted.
  auto post = [hub](std::function<void()> fn) {
    if (auto h = hub.lock()) h->post(std::move(fn));
  };
  // Ownership is decided here, on the reporting thread. A cancellation is
  // reported by whoever cancels (the progress dialog, on the window's
  // thread), so it counts as the notifier's while its own work runs.
  std::shared_ptr<OwnWork> own = own_;
  manager_->set_callbacks(
      [this, post, own](UpdateStatus status) {
        // Ownership has to be decided here, before posting, because here() checks the calling
        // thread and is only meaningful on the thread that reported.
        const bool mine = status == UpdateStatus::CANCELLED ? own->running() : own->here();
        post([this, status, mine] { on_status(status, mine); });
      },
      [this, post](const update::DownloadProgress& progress) {
        post([this, progress] { on_progress(progress); });
      },
      [](const update::UpdateInfo& info) {
        get_logger()->info("[AutoUpdate] Download complete: {}", info.version);
      },
      [this, post, own](const std::string& message) {
        // Whoever else drives the manager shows its own failures; the
        // manager has logged the message.
        if (own->here()) post([this, message] { on_error(message); });
      });
}

// Detaching first stops queued tasks from reaching this object, then shutdown ends the manager's
// waits. The wait_idle call gives running workers up to 5000 to finish before the members they use
// are destroyed.
UpdateNotifier::~UpdateNotifier() {
  hub_->detach();
  manager_->shutdown();
  // The workers use the configuration store, which may go right after us;
  // once shut down they end within moments.
  hub_->wait_idle(5000);
}

void UpdateNotifier::set_close_window(std::function<void()> close_window) {
  close_window_ = std::move(close_window);
}

void UpdateNotifier::initialize() {
  hub_->start([manager = manager_, hub = hub_, own = own_, this] {
    // The whole start-up sequence runs inside `own->run`, so its download, statuses and errors
    // count as the notifier's own.
    own->run([&] {
      update::PreviousInstall previous = manager->settle_previous_install();
      if (previous.result == update::PreviousInstall::Result::failed) {
        // The report is posted so that the error dialog opens on the UI thread.
        hub->post([this, previous] {
          report("install result", show_error_, "Installation failed\n\n" + previous.log);
        });
      }
      // Starts only after the previous installation has been settled.
      manager->start_auto_check();
    });
  });
}

void UpdateNotifier::report(const char* what, const Feedback& feedback,
                            const std::string& message) {
  // An empty Feedback is skipped. Otherwise the call goes through guarded, labelled `what`.
  if (feedback) guarded(what, [&] { feedback(message); });
}

void UpdateNotifier::on_status(UpdateStatus status, bool own) {
  switch (status) {
    case UpdateStatus::DOWNLOADING:
      // Any download opens the progress dialog, whoever started it, so its cancel button is always
      // within reach.
      open_progress_dialog();
      break;
    case UpdateStatus::DOWNLOADED:
      close_progress_dialog();
      if (own) show_install_card();
      break;
    case UpdateStatus::ERROR:
      // The error text itself arrives separately through the error callback, and only for the
      // notifier's own work.
      close_progress_dialog();
      break;
    case UpdateStatus::CANCELLED:
      close_progress_dialog();
      if (own) report("update note", show_snackbar_, t("update.cancelled"));
      break;
    default:
      break;
  }
}

void UpdateNotifier::on_progress(const update::DownloadProgress& progress) {
  if (progress_dialog_ && progress_dialog_->isVisible()) progress_dialog_->show_progress(progress);
}

void UpdateNotifier::on_error(const std::string& message) {
  get_logger()->error("[AutoUpdate] {}", message);
  report("update error", show_error_, message);
}

void UpdateNotifier::open_progress_dialog() {
  // A dialog that is already visible is left as it is, so repeated DOWNLOADING reports open it
  // only once.
  if (progress_dialog_ && progress_dialog_->isVisible()) return;
  if (!page_) return;
  if (!progress_dialog_) {
    // The cancel action holds its own copy of the manager's shared pointer.
    progress_dialog_ =
        new UpdateProgressDialog(page_, [manager = manager_] { manager->cancel_download(); });
  }
  progress_dialog_->open();
}

void UpdateNotifier::close_progress_dialog() {
  if (progress_dialog_) {
    progress_dialog_->close();
    // deleteLater lets the dialog finish handling its current event before it is destroyed.
    progress_dialog_->deleteLater();
    progress_dialog_ = nullptr;
  }
}

void UpdateNotifier::show_install_card() {
  auto update = manager_->current_update();
  if (!update || !page_ || page_->centralWidget() == nullptr) return;
  // Any older card is removed first, so only one card is shown at a time.
  remove_install_card();
  card_ = new UpdateCard(
      page_->centralWidget(), update->version,
      [this] {
        remove_install_card();
        report("update note", show_snackbar_, t("update.install_later"));
      },
      [this] {
        remove_install_card();
        show_confirmation();
      });
  card_->slide_in();
}

void UpdateNotifier::remove_install_card() {
  if (card_) {
    card_->hide();
    card_->deleteLater();
    card_ = nullptr;
  }
}

void UpdateNotifier::show_confirmation() {
  auto update = manager_->current_update();
  if (!update || !page_) return;
  // Closes any earlier confirmation before a new one is built for the current version.
  if (confirmation_) confirmation_->close();
  confirmation_ = make_install_confirmation(page_, update->version, manager_->current_version(),
                                            [this] { start_installation(); });
  confirmation_->open();
}

void UpdateNotifier::start_installation() {
  // The flag blocks a second installation while the first one's worker is still running.
  if (installing_now_ || !page_) return;
  installing_now_ = true;
  installing_ = make_installing_dialog(page_);
  installing_->open();
  hub_->start([manager = manager_, hub = hub_, own = own_, this] {
    bool ok = false;
    own->run([&] {
      // The callback given to install_update posts the "install complete" note to the UI thread.
      ok = manager->install_update([hub, this] {
        hub->post([this] { report("update note", show_snackbar_, t("update.install_complete")); });
      });
    });
    // The clean-up always runs on the UI thread once install_update returns: it clears the flag,
    // removes the dialog and emits the signal. The window is closed only when `ok` is true.
    hub->post([this, ok] {
      installing_now_ = false;
      if (installing_) {
        installing_->close();
        installing_->deleteLater();
        installing_ = nullptr;
      }
      Q_EMIT installation_finished(ok);
      if (ok && close_window_) guarded("close after update", close_window_);
    });
  });
}

}  // namespace quorvan::gui
