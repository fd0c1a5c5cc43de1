// The download cache on disk: cache.json (the UpdateCache record, written by
// temporary file and rename), each package's signature beside it
// ("<package>.sig"), the record of an installation handed to the helper
// (install.json) and the lock that gives one transfer per package.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "update/update_types.hpp"

namespace quorvan::update {

// An installation handed to the helper, settled at the next start.
struct PendingInstall {
  std::string version;
  std::filesystem::path log_file;
  std::optional<std::filesystem::path> backup;
  std::string started_at;
};

class UpdateCacheStore {
 public:
  explicit UpdateCacheStore(std::filesystem::path cache_dir);

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path metadata_file() const { return dir_ / "cache.json"; }
  std::filesystem::path lock_file() const { return dir_ / "download.lock"; }
  std::filesystem::path pending_install_file() const { return dir_ / "install.json"; }
  static std::filesystem::path signature_file(const std::filesystem::path& package);

  // The record, or nullopt when there is none; an unreadable file is logged
  // as a warning and gives nullopt.
  std::optional<UpdateCache> load() const;
  // Throws std::runtime_error when the file cannot be written.
  void save(const UpdateCache& record) const;
  // Deletes cache.json (a missing file is fine); throws on failure.
  void remove_record() const;

  // The record's file exists as a regular file directly inside the cache
  // folder and the record is not marked installed.
  bool is_ready(const UpdateCache& record) const;
  bool inside(const std::filesystem::path& path) const;

  // The package's signature (Base64), or empty when missing.
  static std::string read_signature(const std::filesystem::path& package);
  static void write_signature(const std::filesystem::path& package, const std::string& signature);
  // Deletes the package and its signature; failures are logged.
  static void remove_package(const std::filesystem::path& package);

  std::optional<PendingInstall> load_pending_install() const;
  void save_pending_install(const PendingInstall& pending) const;
  void remove_pending_install() const;

 private:
  std::filesystem::path dir_;
};

}  // namespace quorvan::update
