/*
 * Adapts a shared AutoUpdateManager to the UpdateService interface. Each public operation calls
 * the manager synchronously and, on the caller's thread, reports a state before the call and the
 * manager's resulting state after it through the panel's UpdateReports callbacks. A mutex guards
 * those callbacks and the update the last check announced. check_for_update records that update,
 * and download_update fetches it, falling back to the manager's current update when there is none.
 * When an operation fails, the manager's last_error is rethrown as std::runtime_error if it is
 * non-empty.
 */
#include "gui/settings/manager_update_service.hpp"

#include <mutex>
#include <stdexcept>
#include <utility>

#include "update/auto_update_manager.hpp"
#include "update/update_cache_store.hpp"
#include "util/logger.hpp"

namespace quorvan::gui {

namespace {

using update::UpdateStatus;

// Skips an empty callback. A std::exception thrown by the callback is logged under `what` and
// swallowed, so a failing report never aborts the update operation that sent it.
template <typename Fn, typename... Args>
void deliver(const char* what, const Fn& fn, const Args&... args) {
  if (!fn) return;
  try {
    fn(args...);
  } catch (const std::exception& e) {
    get_logger()->warn("[settings] update {} report failed: {}", what, e.what());
  }
}

class ManagerUpdateService final : public UpdateService {
 public:
  explicit ManagerUpdateService(std::shared_ptr<update::AutoUpdateManager> manager)
      : manager_(std::move(manager)) {
    // Rejecting null here means every later manager_ call can skip the check.
    if (!manager_) throw std::invalid_argument("ManagerUpdateService needs a manager");
  }

  void set_reports(UpdateReports reports) override {
    // May run on another thread while an operation is reporting. The operation works on its own
    // copy, taken in reports().
    std::lock_guard lock(mutex_);
    reports_ = std::move(reports);
  }

  std::string current_version() const override { return manager_->current_version(); }

  bool has_cached_update() const override { return manager_->has_cached_update(); }

  // Nullopt both when the manager has nothing cached and when the cache record in its cache_dir
  // cannot be loaded.
  std::optional<std::string> cached_version() const override {
    if (!manager_->has_cached_update()) return std::nullopt;
    auto record = update::UpdateCacheStore(manager_->cache_dir()).load();
    if (!record) return std::nullopt;
    return record->version;
  }

  std::optional<UpdateOffer> current_update() const override {
    if (auto info = manager_->current_update()) return offer_for(*info);
    // A manager that has only read cache.json knows the package by its version.
    if (auto cached = cached_version()) return UpdateOffer{*cached, current_version()};
    return std::nullopt;
  }

  std::optional<UpdateOffer> check_for_update() override {
    // Reported before the blocking call, so the panel shows the check while it runs.
    report_status(UpdateState::checking);
    std::optional<update::UpdateInfo> found = manager_->check_for_update();
    const UpdateStatus after = manager_->status();
    {
      std::lock_guard lock(mutex_);
      // Overwritten even with nullopt, so a check that finds nothing clears an earlier
      // announcement. A later download then falls back to current_update.
      announced_ = found;
    }
    if (!found) {
      if (after == UpdateStatus::ERROR) {
        report_status(UpdateState::error);
        // Throws when the manager stated a message; otherwise execution falls through to the
        // generic exception.
        throw_stated_failure();
        // An answer the manager refused as invalid has no message of its own.
        throw std::runtime_error("the update check failed; the log has the reason");
      }
      // No update and no error: the panel gets the manager's final state, such as idle.
      report_status(to_update_state(after));
      return std::nullopt;
    }
    // With automatic downloads on, the check has fetched the package too, or
    // failed to: the update stands, and the download's failure is reported.
    const UpdateOffer offer = offer_for(*found);
    report_status(to_update_state(after));
    if (after == UpdateStatus::ERROR) {
      if (const std::string message = manager_->last_error(); !message.empty()) {
        report_error(message);
      }
    }
    // The ready report needs both the downloaded state and a cache record of the same version. If
    // the check found 2.1 but the cache still holds 2.0, nothing is reported as ready.
    if (after == UpdateStatus::DOWNLOADED && cached_version() == found->version) {
      report_ready(offer);
    }
    return offer;
  }

  DownloadOutcome download_update() override {
    std::optional<update::UpdateInfo> info;
    {
      std::lock_guard lock(mutex_);
      info = announced_;
    }
    if (!info) info = manager_->current_update();
    if (!info) {
      report_status(UpdateState::error);
      return DownloadOutcome::failed;
    }
    report_status(UpdateState::downloading);
    // Three endings: success reports downloaded and ready; a cancelled manager status reports
    // cancelled; anything else reports error and throws the stated message.
    if (manager_->download_update(*info)) {
      report_status(UpdateState::downloaded);
      report_ready(offer_for(*info));
      return DownloadOutcome::ready;
    }
    if (manager_->status() == UpdateStatus::CANCELLED) {
      report_status(UpdateState::cancelled);
      return DownloadOutcome::cancelled;
    }
    report_status(UpdateState::error);
    throw_stated_failure();
    // Reached only when the manager gave no message for the failure.
    return DownloadOutcome::failed;
  }

  bool install_update(std::function<void()> on_complete) override {
    report_status(UpdateState::installing);
    // on_complete is passed to the manager unchanged; this service does not call it itself.
    const bool handed_over = manager_->install_update(on_complete);
    report_status(handed_over ? UpdateState::completed : UpdateState::error);
    if (!handed_over) throw_stated_failure();
    return handed_over;
  }

 private:
  UpdateOffer offer_for(const update::UpdateInfo& info) const {
    // Prefers the current version the update info carries, and asks the manager only when that
    // field is empty.
    return UpdateOffer{info.version,
                       info.current_version.empty() ? current_version() : info.current_version};
  }

  UpdateReports reports() const {
    // Returns a copy, so callbacks run without the mutex held. A callback that calls set_reports
    // therefore cannot deadlock.
    std::lock_guard lock(mutex_);
    return reports_;
  }

  void report_status(UpdateState state) const { deliver("status", reports().on_status, state); }

  void report_ready(const UpdateOffer& offer) const {
    deliver("download", reports().on_download_complete, offer);
  }

  void report_error(const std::string& message) const {
    deliver("error", reports().on_error, message);
  }

  // Throws the manager's own message for the operation that just failed,
  // when it stated one.
  void throw_stated_failure() const {
    if (std::string message = manager_->last_error(); !message.empty()) {
      throw std::runtime_error(message);
    }
  }

  std::shared_ptr<update::AutoUpdateManager> manager_;
  mutable std::mutex mutex_;
  UpdateReports reports_;
  // What this service's last check announced; the download fetches it.
  std::optional<update::UpdateInfo> announced_;
};

}  // namespace

// Maps each manager status one to one.
UpdateState to_update_state(UpdateStatus status) {
  switch (status) {
    case UpdateStatus::IDLE:
      return UpdateState::idle;
    case UpdateStatus::CHECKING:
      return UpdateState::checking;
    case UpdateStatus::AVAILABLE:
      return UpdateState::available;
    case UpdateStatus::DOWNLOADING:
      return UpdateState::downloading;
    case UpdateStatus::PAUSED:
      return UpdateState::paused;
    case UpdateStatus::DOWNLOADED:
      return UpdateState::downloaded;
    case UpdateStatus::INSTALLING:
      return UpdateState::installing;
    case UpdateStatus::COMPLETED:
      return UpdateState::completed;
    case UpdateStatus::ERROR:
      return UpdateState::error;
    case UpdateStatus::CANCELLED:
      return UpdateState::cancelled;
  }
  // Reached only by a value outside the listed enumerators.
  return UpdateState::idle;
}

std::shared_ptr<UpdateService> make_manager_update_service(
    std::shared_ptr<update::AutoUpdateManager> manager) {
  // The constructor throws std::invalid_argument on a null manager, so this factory does too.
  return std::make_shared<ManagerUpdateService>(std::move(manager));
}

}  // namespace quorvan::gui
