/*
 * Keeps the files of the download cache folder: the UpdateCache record, signature files beside
 * packages, and the record of an installation handed to the helper. Both loaders treat a missing
 * or unreadable file as absent and log a warning for an unreadable one, so a damaged record never
 * stops a start. Signature helpers are static because they work on any package path, not only on
 * those inside the folder.
 */
#include "update/update_cache_store.hpp"

#include "util/files.hpp"
#include "util/logger.hpp"
#include "util/text.hpp"

namespace quorvan::update {
namespace fs = std::filesystem;

UpdateCacheStore::UpdateCacheStore(fs::path cache_dir) : dir_(std::move(cache_dir)) {}

fs::path UpdateCacheStore::signature_file(const fs::path& package) {
  return fs::path(package.string() + ".sig");
}

std::optional<UpdateCache> UpdateCacheStore::load() const {
  std::error_code ec;
  if (!fs::exists(metadata_file(), ec)) return std::nullopt;
  try {
    return UpdateCache::from_json(read_json_file(metadata_file()));
  } catch (const std::exception& e) {
    get_logger()->warn("[AutoUpdate] Cannot read {}: {}", metadata_file().string(), e.what());
    return std::nullopt;
  }
}

void UpdateCacheStore::save(const UpdateCache& record) const {
  write_json_file(metadata_file(), record.to_json());
}

void UpdateCacheStore::remove_record() const {
  fs::remove(metadata_file());
}

bool UpdateCacheStore::inside(const fs::path& path) const {
  // Relative paths are refused outright. The file itself must be a regular file; a symlink does
  // not count.
  if (!path.is_absolute()) return false;
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return false;
  // Compares the canonical parent with the canonical cache folder, so only files directly inside
  // it match: "<dir>/sub/p.deb" fails. A symlinked cache folder still matches once resolved.
  fs::path parent = fs::weakly_canonical(path.parent_path(), ec);
  if (ec) return false;
  fs::path root = fs::weakly_canonical(dir_, ec);
  if (ec) return false;
  return parent == root;
}

bool UpdateCacheStore::is_ready(const UpdateCache& record) const {
  return !record.installed && inside(record.download_path);
}

std::string UpdateCacheStore::read_signature(const fs::path& package) {
  try {
    // Any read error gives an empty text. Trimming drops the newline that write_signature appends.
    return trim_ascii(read_text_file(signature_file(package)));
  } catch (const std::exception&) {
    return {};
  }
}

void UpdateCacheStore::write_signature(const fs::path& package, const std::string& signature) {
  write_file_atomic(signature_file(package), signature + "\n");
}

void UpdateCacheStore::remove_package(const fs::path& package) {
  // Each file is removed independently, so a failure on the package still lets the signature be
  // removed.
  for (const fs::path& file : {package, signature_file(package)}) {
    std::error_code ec;
    fs::remove(file, ec);
    if (ec) get_logger()->warn("[AutoUpdate] Cannot delete {}: {}", file.string(), ec.message());
  }
}

std::optional<PendingInstall> UpdateCacheStore::load_pending_install() const {
  std::error_code ec;
  if (!fs::exists(pending_install_file(), ec)) return std::nullopt;
  try {
    ordered_json j = read_json_file(pending_install_file());
    PendingInstall p;
    p.version = j.at("version").get<std::string>();
    p.log_file = j.at("log_file").get<std::string>();
    // The backup is taken only when it is a string, matching the null that save_pending_install
    // writes when there is none.
    if (j.contains("backup") && j["backup"].is_string()) p.backup = j["backup"].get<std::string>();
    // started_at is optional on load and defaults to empty.
    p.started_at = j.value("started_at", std::string());
    return p;
  } catch (const std::exception& e) {
    get_logger()->warn("[AutoUpdate] Cannot read {}: {}", pending_install_file().string(),
                       e.what());
    return std::nullopt;
  }
}

void UpdateCacheStore::save_pending_install(const PendingInstall& pending) const {
  ordered_json j;
  j["version"] = pending.version;
  j["log_file"] = pending.log_file.string();
  j["backup"] = pending.backup ? ordered_json(pending.backup->string()) : ordered_json(nullptr);
  j["started_at"] = pending.started_at;
  write_json_file(pending_install_file(), j);
}

void UpdateCacheStore::remove_pending_install() const {
  // A missing or undeletable file is ignored.
  std::error_code ec;
  fs::remove(pending_install_file(), ec);
}

}  // namespace quorvan::update
