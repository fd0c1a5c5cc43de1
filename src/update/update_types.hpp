// The auto-updater's records and fixed locations: the manager's status, one
// announced update, the progress of a download and the record of a finished
// download as kept in cache.json.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "util/json_util.hpp"

namespace quorvan::update {

// The updater's folders under the user's home (read from HOME at each call):
// the download cache, its record file and the installer's working folder.
std::filesystem::path CACHE_DIR();
std::filesystem::path CACHE_METADATA_FILE();
std::filesystem::path TEMP_DIR();

// How long after start-up the automatic check runs.
inline constexpr std::chrono::seconds STARTUP_CHECK_DELAY{10};
// Pieces in which packages are written and hashed.
inline constexpr std::size_t DOWNLOAD_CHUNK_BYTES = 8192;
// Shortest time between two progress reports, and the pause poll interval.
inline constexpr std::chrono::milliseconds PROGRESS_INTERVAL{500};
inline constexpr std::chrono::milliseconds PAUSE_POLL_INTERVAL{500};
// The check request's whole time-out; the download's time-out counts only
// time in which no byte arrives.
inline constexpr std::chrono::seconds CHECK_TIMEOUT{10};
inline constexpr std::chrono::seconds DOWNLOAD_IDLE_TIMEOUT{300};

enum class UpdateStatus {
  IDLE,
  CHECKING,
  AVAILABLE,
  DOWNLOADING,
  PAUSED,
  DOWNLOADED,
  INSTALLING,
  COMPLETED,
  ERROR,
  CANCELLED,
};

// "idle", "checking", ... "cancelled".
const char* status_name(UpdateStatus status);

struct UpdateInfo {
  std::string version;
  std::string current_version;
  std::string download_url;
  std::string release_notes;
  std::string published_at;
  std::int64_t size = 0;
  // Hex digest: 32 digits MD5, 40 SHA-1, 64 SHA-256.
  std::optional<std::string> checksum;
  // Base64 Ed25519 signature of the package (see package_verifier.hpp).
  std::string signature;
};

// Seconds on the wall clock, as the progress record keeps them.
double now_seconds();

struct DownloadProgress {
  std::int64_t total_size = 0;
  std::int64_t downloaded = 0;
  double start_time = now_seconds();
  double last_update_time = start_time;
  double speed = 0;  // bytes per second

  // 0..1; 0 while the total is unknown.
  double percentage() const;
  // Seconds left; infinity without a speed or a total.
  double eta_seconds() const;
};

// The record of a finished download (cache.json).
struct UpdateCache {
  std::string version;
  std::filesystem::path download_path;
  std::optional<std::string> checksum;
  std::int64_t downloaded_size = 0;
  std::int64_t total_size = 0;
  std::string timestamp = iso_local_now();
  bool installed = false;

  // ISO 8601 local time with microseconds ("2025-01-02T03:04:05.123456").
  static std::string iso_local_now();

  // The file form: exactly the seven members.
  ordered_json to_json() const;
  // Requires `version` and `download_path` (texts); others take their
  // defaults. Throws std::runtime_error otherwise.
  static UpdateCache from_json(const ordered_json& data);
};

}  // namespace quorvan::update
