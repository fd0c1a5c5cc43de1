// Files only their owner may read: the configuration (it holds API keys and
// messaging secrets), the database, logs and the line-editing history. Such
// files are created 0600 in folders created 0700; files found wider are
// tightened.
#pragma once

#include <filesystem>
#include <vector>

namespace quorvan {

// create_directories, with mode 0700 for every folder it creates (folders
// that exist keep their mode). Throws std::filesystem::filesystem_error.
void create_private_directories(const std::filesystem::path& dir);

// Removes the group and other permission bits of a folder or regular file
// (the owner's bits stay: 0644 becomes 0600, 0755 becomes 0700). True when
// the mode changed; false when it was private already or cannot be read.
bool tighten_private(const std::filesystem::path& path);

// Tightens `dir` itself and the regular files directly inside it (symbolic
// links and sub-folders are left alone). Returns the paths that changed.
std::vector<std::filesystem::path> tighten_private_folder(const std::filesystem::path& dir);

}  // namespace quorvan
