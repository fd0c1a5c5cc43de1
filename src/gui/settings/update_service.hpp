// What the settings panel needs of the program's updater: the installed
// version, the package waiting in the download cache, and the check,
// download and installation. The three operations block; the panel runs
// them on worker threads. Reports may arrive on any thread; the panel moves
// them to the window's thread itself. The panel reads the state (version,
// cached package, current update) from the window's thread while an
// operation may run on a worker, so an implementation guards its state.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quorvan::gui {

enum class UpdateState {
  idle,
  checking,
  available,
  downloading,
  paused,
  downloaded,
  installing,
  completed,
  error,
  cancelled
};

// An update the server announced (or the one waiting in the cache).
struct UpdateOffer {
  std::string version;
  std::string current_version;
};

struct UpdateReports {
  std::function<void(UpdateState)> on_status;
  std::function<void(const UpdateOffer&)> on_download_complete;
  std::function<void(const std::string& message)> on_error;
};

enum class DownloadOutcome { ready, failed, cancelled };

class UpdateService {
 public:
  virtual ~UpdateService() = default;

  // Replaces the reports; each one may be empty.
  virtual void set_reports(UpdateReports reports) = 0;

  virtual std::string current_version() const = 0;
  // A downloaded, verified package is waiting in the cache.
  virtual bool has_cached_update() const = 0;
  // The version of that package, when there is one.
  virtual std::optional<std::string> cached_version() const = 0;
  // The update the service currently knows of (announced or cached).
  virtual std::optional<UpdateOffer> current_update() const = 0;

  // Asks the update server; the newer version announced, or nullopt when
  // there is none. Throws when the check itself fails.
  virtual std::optional<UpdateOffer> check_for_update() = 0;
  // Downloads and verifies the current update. A failure the updater states
  // a reason for may throw it instead of answering `failed`.
  virtual DownloadOutcome download_update() = 0;
  // Hands the cached package to the installer; true when it was started.
  // `on_complete` is called after a successful hand-over. Like the download,
  // may throw the updater's reason instead of answering false.
  virtual bool install_update(std::function<void()> on_complete) = 0;
};

using UpdateServiceFactory = std::function<std::shared_ptr<UpdateService>()>;

// The service of a program without an updater: the program's own version,
// nothing cached, never a newer version.
std::shared_ptr<UpdateService> make_no_update_service();

}  // namespace quorvan::gui
