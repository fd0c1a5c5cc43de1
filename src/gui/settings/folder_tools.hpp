// The cache folders the settings panel measures and clears. Both functions
// block on the disk; the panel calls them on worker threads.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

namespace quorvan::gui {

struct FolderSize {
  std::string text;   // "0 B", "12.5 MB", or "Unknown"
  std::string error;  // why the walk failed, for "Unknown"
};

// The size of everything below `folder` ("0 B" when it does not exist):
// the sum of the sizes of its files, symbolic links excluded, written by
// format_size. nullopt when `stop` was set before the walk ended.
std::optional<FolderSize> measure_folder(const std::filesystem::path& folder,
                                         const std::atomic<bool>* stop = nullptr);

enum class ClearOutcome { cleared, missing, failed };
struct ClearResult {
  ClearOutcome outcome;
  std::string error;  // for `failed`
};

// Deletes `folder` with everything in it and creates it again, empty.
ClearResult clear_folder(const std::filesystem::path& folder);

}  // namespace quorvan::gui
