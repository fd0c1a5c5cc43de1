/*
 * Does the cache folders' file work through error codes for worker threads. measure_folder sums
 * the byte sizes of regular files below a folder, skipping symlinks and entries whose checks fail,
 * and returns nothing once the stop flag is set. clear_folder deletes the folder and recreates it
 * empty. A missing folder gives "0 B" or the missing outcome, and errors reach callers as text.
 */
#include "gui/settings/folder_tools.hpp"

#include "gui/settings/settings_model.hpp"

namespace quorvan::gui {

namespace fs = std::filesystem;

std::optional<FolderSize> measure_folder(const fs::path& folder, const std::atomic<bool>* stop) {
  std::error_code ec;
  if (!fs::exists(folder, ec)) {
    if (ec) return FolderSize{"Unknown", ec.message()};
    return FolderSize{"0 B", {}};
  }
  std::uintmax_t total = 0;
  fs::recursive_directory_iterator it(folder, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) return std::nullopt;
    const fs::directory_entry& entry = *it;
    std::error_code entry_ec;
    if (entry.is_symlink(entry_ec) || entry_ec) continue;
    if (!entry.is_regular_file(entry_ec) || entry_ec) continue;
    const std::uintmax_t size = entry.file_size(entry_ec);
    if (!entry_ec) total += size;
  }
  // An iteration error discards the partial total.
  if (ec) return FolderSize{"Unknown", folder.string() + ": " + ec.message()};
  return FolderSize{format_size(total), {}};
}

ClearResult clear_folder(const fs::path& folder) {
  std::error_code ec;
  if (!fs::exists(folder, ec)) {
    if (ec) return {ClearOutcome::failed, ec.message()};
    return {ClearOutcome::missing, {}};
  }
  fs::remove_all(folder, ec);
  if (ec) return {ClearOutcome::failed, ec.message()};
  fs::create_directories(folder, ec);
  if (ec) return {ClearOutcome::failed, ec.message()};
  return {ClearOutcome::cleared, {}};
}

}  // namespace quorvan::gui
