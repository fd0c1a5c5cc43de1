/*
 * Builds the updater's folder paths, its status names, the arithmetic of download progress and the
 * JSON form of the cache record. The folder functions rebuild their paths from PathManager's home
 * folder at every call, so nothing is kept between calls. DownloadProgress derives its fraction
 * and remaining time only from its own counters and speed. UpdateCache round-trips through an
 * ordered JSON object whose keys are written in declaration order.
 */
#include "update/update_types.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <stdexcept>

#include "util/paths.hpp"

namespace quorvan::update {

std::filesystem::path CACHE_DIR() {
  return PathManager::get_home_dir() / ".quorvan" / "updates";
}

std::filesystem::path CACHE_METADATA_FILE() {
  return CACHE_DIR() / "cache.json";
}

std::filesystem::path TEMP_DIR() {
  return PathManager::get_home_dir() / ".quorvan" / "temp" / "updates";
}

const char* status_name(UpdateStatus status) {
  switch (status) {
    case UpdateStatus::IDLE:
      return "idle";
    case UpdateStatus::CHECKING:
      return "checking";
    case UpdateStatus::AVAILABLE:
      return "available";
    case UpdateStatus::DOWNLOADING:
      return "downloading";
    case UpdateStatus::PAUSED:
      return "paused";
    case UpdateStatus::DOWNLOADED:
      return "downloaded";
    case UpdateStatus::INSTALLING:
      return "installing";
    case UpdateStatus::COMPLETED:
      return "completed";
    case UpdateStatus::ERROR:
      return "error";
    case UpdateStatus::CANCELLED:
      return "cancelled";
  }
  // Reached only for a value outside the listed enumerators, such as one cast from an integer.
  return "unknown";
}

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

double DownloadProgress::percentage() const {
  // Clamped to 1 so a download that grows past its announced size still reports a full bar; e.g.
  // 1,500 of 1,000 bytes gives 1.0, not 1.5.
  if (total_size <= 0) return 0;
  return std::min(1.0, static_cast<double>(downloaded) / static_cast<double>(total_size));
}

double DownloadProgress::eta_seconds() const {
  // Example: 600 of 1,000 bytes at 100 bytes per second leaves (1000 - 600) / 100 = 4 seconds.
  if (speed <= 0 || total_size <= 0) return std::numeric_limits<double>::infinity();
  return static_cast<double>(total_size - downloaded) / speed;
}

std::string UpdateCache::iso_local_now() {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t seconds = system_clock::to_time_t(now);
  std::tm local{};
  // localtime_r is the POSIX form that writes into the caller's struct instead of shared static
  // storage.
  localtime_r(&seconds, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  // Seconds and fraction come from the same time point, so they always agree; a time 0.123456 s
  // past a whole second prints ".123456".
  auto micros = duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000;
  char fraction[24];
  std::snprintf(fraction, sizeof fraction, ".%06lld", static_cast<long long>(micros));
  return std::string(text) + fraction;
}

ordered_json UpdateCache::to_json() const {
  ordered_json j;
  j["version"] = version;
  j["download_path"] = download_path.string();
  // An absent checksum is written as JSON null, so every record carries all seven keys.
  j["checksum"] = checksum ? ordered_json(*checksum) : ordered_json(nullptr);
  j["downloaded_size"] = downloaded_size;
  j["total_size"] = total_size;
  j["timestamp"] = timestamp;
  j["installed"] = installed;
  return j;
}

UpdateCache UpdateCache::from_json(const ordered_json& data) {
  if (!data.is_object()) throw std::runtime_error("cache record is not an object");
  auto text = [&](const char* name) {
    auto it = data.find(name);
    if (it == data.end() || !it->is_string()) {
      throw std::runtime_error(std::string("cache record lacks ") + name);
    }
    return it->get<std::string>();
  };
  UpdateCache c;
  c.version = text("version");
  c.download_path = text("download_path");
  // A checksum that is missing, null or not a string leaves the member empty, which is how the
  // null written by to_json reads back.
  if (auto it = data.find("checksum"); it != data.end() && it->is_string()) {
    c.checksum = it->get<std::string>();
  }
  auto integer = [&](const char* name) -> std::int64_t {
    auto it = data.find(name);
    // Missing or non-integer sizes, a float such as 1.5 included, become 0 instead of failing the
    // record.
    return it != data.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
  };
  c.downloaded_size = integer("downloaded_size");
  c.total_size = integer("total_size");
  // Without a valid timestamp the member keeps its default from iso_local_now, i.e. the time of
  // reading, not of writing.
  if (auto it = data.find("timestamp"); it != data.end() && it->is_string()) {
    c.timestamp = it->get<std::string>();
  }
  if (auto it = data.find("installed"); it != data.end() && it->is_boolean()) {
    c.installed = it->get<bool>();
  }
  return c;
}

}  // namespace quorvan::update
