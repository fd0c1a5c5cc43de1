// Folders kept beside the skill library (the skills folder). They are
// siblings of the library, not inside it, so that the library's own listing
// never sees them, and they sit on the same file system, so that a prepared
// folder enters the library by one rename.
//
//   <parent>/<library>.backup/   user-changed skill copies saved before a sync replaced them
//   <parent>/.<library>.staging/ fresh temporary folders for copies and downloads
//   <parent>/.<library>.lock     the lock start-up synchronisations take in turn
#pragma once

#include <filesystem>
#include <string>

namespace quorvan::skill {

std::filesystem::path library_backup_dir(const std::filesystem::path& library_dir);
std::filesystem::path library_staging_dir(const std::filesystem::path& library_dir);
std::filesystem::path library_lock_file(const std::filesystem::path& library_dir);

// A new, empty, private folder in the staging folder (created with its
// parents). Throws std::runtime_error when it cannot be created.
std::filesystem::path make_staging_folder(const std::filesystem::path& library_dir,
                                          const std::string& label);

// A path in the backup folder for a copy of `folder_name` that does not exist
// yet: "<folder_name>-<YYYYMMDD-HHMMSS>", with "-<n>" added when taken.
std::filesystem::path next_backup_path(const std::filesystem::path& library_dir,
                                       const std::string& folder_name);

// Removes a folder and its contents; errors are ignored.
void remove_tree_quietly(const std::filesystem::path& path);

}  // namespace quorvan::skill
