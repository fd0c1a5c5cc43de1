// The update room owns checking, downloading, verifying and installing new versions of the program.
// It may use util, storage and config; only the front ends use it.
//
// AutoUpdateManager: asks the update server whether a newer version exists,
// downloads the package into the per-user cache (resuming partial files),
// verifies checksum and signature, remembers the finished download in
// cache.json and installs it on request.
//
// Every operation blocks: the window calls check, download and install from
// a worker thread. The callbacks run on the thread that causes them (progress
// at most every 0.5 s); a callback that throws is logged and ignored. Several
// managers, in one process or several, share the cache: one lock file makes
// each package transfer once, and the others then find it ready.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "update/installer.hpp"
#include "update/update_cache_store.hpp"
#include "update/update_types.hpp"
#include "util/cancel.hpp"

namespace quorvan::config {
class ConfigManager;
struct OTAConfig;
}  // namespace quorvan::config

namespace quorvan::update {

struct AutoUpdateOptions {
  // Loaded afresh before each check; null: g_config.
  config::ConfigManager* config = nullptr;
  // Empty: the version this program was built as.
  std::string current_version;
  // Base64 of the Ed25519 key packages must be signed with; unset: the key
  // built into the program.
  std::optional<std::string> public_key;
  // Empty: CACHE_DIR() and TEMP_DIR().
  std::filesystem::path cache_dir;
  std::filesystem::path temp_dir;
  std::chrono::milliseconds startup_check_delay = STARTUP_CHECK_DELAY;
  // Empty: the system's own names ("linux", "x86_64").
  std::string platform;
  std::string arch;
  // Unset: detected from the running program.
  std::optional<InstallTarget> install_target;
  // The process the update helper waits for (0: this one) and how long it
  // watches the started program.
  int helper_wait_pid = 0;
  std::chrono::seconds helper_settle{3};
  // The arguments the program is started again with after an installation
  // (none: the desktop starts as usual).
  std::vector<std::string> restart_args;
};

// How the installation handed over before this start ended.
struct PreviousInstall {
  enum class Result { none, installed, failed };
  Result result = Result::none;
  std::string version;
  std::string log;  // the helper's log, when it failed
};

class AutoUpdateManager {
 public:
  using StatusCallback = std::function<void(UpdateStatus)>;
  using ProgressCallback = std::function<void(const DownloadProgress&)>;
  using CompleteCallback = std::function<void(const UpdateInfo&)>;
  using ErrorCallback = std::function<void(const std::string&)>;

  // Creates both folders and reads cache.json.
  explicit AutoUpdateManager(AutoUpdateOptions options = {});
  ~AutoUpdateManager();
  AutoUpdateManager(const AutoUpdateManager&) = delete;
  AutoUpdateManager& operator=(const AutoUpdateManager&) = delete;

  UpdateStatus status() const;
  std::optional<UpdateInfo> current_update() const;
  DownloadProgress progress() const;
  // A downloaded package newer than this program is waiting in the cache.
  bool has_cached_update() const;
  const std::string& current_version() const { return current_version_; }
  const std::filesystem::path& cache_dir() const { return store_.dir(); }
  const std::filesystem::path& temp_dir() const { return temp_dir_; }
  // The message of the latest error report; empty when the latest check,
  // download or installation has reported none so far (each clears it as it
  // starts). Operations running at once on one manager share it.
  std::string last_error() const;

  void set_callbacks(StatusCallback on_status = {}, ProgressCallback on_progress = {},
                     CompleteCallback on_complete = {}, ErrorCallback on_error = {});

  // The start-up check: after the start-up delay, offers a ready cached
  // package, else asks the server.
  void start_auto_check();
  std::optional<UpdateInfo> check_for_update();
  // True when a verified package is ready.
  bool download_update(std::optional<UpdateInfo> update_info = std::nullopt, bool resume = true);
  void pause_download();
  void resume_download();
  void cancel_download();
  // Verifies the cached package again, prepares the new copy and starts the
  // helper that swaps it in after this program exits. True when handed over;
  // `on_complete` runs then.
  bool install_update(const std::function<void()>& on_complete = {});
  void clear_cache();

  // Settles the installation handed over before this start: when this
  // program is its version, the record is marked installed and the backup
  // removed; when an older one runs, it failed and the package stays ready.
  PreviousInstall settle_previous_install();

  // Ends waits and transfers for good (the window is closing).
  void shutdown();

 private:
  struct Callbacks {
    StatusCallback on_status;
    ProgressCallback on_progress;
    CompleteCallback on_complete;
    ErrorCallback on_error;
  };

  std::optional<config::OTAConfig> load_ota();
  void set_status(UpdateStatus status);
  void report_progress(const DownloadProgress& progress);
  void report_complete(const UpdateInfo& info);
  void report_error(const std::string& message);
  void clear_error();
  Callbacks callbacks() const;

  // The ready record for a version newer than this program, if any.
  std::optional<UpdateCache> ready_cache() const;
  bool already_downloaded(const UpdateInfo& info);
  bool download_locked(const UpdateInfo& info, bool resume, const CancelToken& cancel);
  // Checks the downloaded file, then records it as ready; on a failure the
  // file goes (bad content) and the error is reported.
  bool verify_and_record(const UpdateInfo& info, const std::filesystem::path& file,
                         const DownloadProgress& progress);
  bool finish_download(const UpdateInfo& info, const std::filesystem::path& file,
                       const DownloadProgress& progress);
  std::optional<std::string> verify(const std::filesystem::path& file, const std::string& version,
                                    const std::optional<std::string>& checksum,
                                    const std::string& signature) const;
  bool newer_than_current(const std::string& version) const;
  // The signing key decodes to an Ed25519 public key.
  bool usable_key() const;

  AutoUpdateOptions options_;
  std::string current_version_;
  std::string public_key_;
  std::string platform_;
  std::string arch_;
  std::filesystem::path temp_dir_;
  UpdateCacheStore store_;

  mutable std::mutex mutex_;
  UpdateStatus status_ = UpdateStatus::IDLE;
  std::optional<UpdateInfo> current_update_;
  DownloadProgress progress_;
  std::optional<UpdateCache> cache_;
  std::string last_error_;
  Callbacks callbacks_;
  std::shared_ptr<CancelSource> download_cancel_;
  CancelSource stop_;
  std::atomic<bool> cancel_requested_{false};
  std::atomic<bool> pause_requested_{false};
};

// The operating system's and machine's names as the update server gets them.
std::string system_platform();
std::string system_arch();

}  // namespace quorvan::update
