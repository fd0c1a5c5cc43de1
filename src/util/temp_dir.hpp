// Temporary folders: the system's, and unique new ones of our own.
#pragma once

#include <filesystem>
#include <string>

namespace quorvan {

// The host's temporary folder ($TMPDIR, else /tmp).
std::string temp_dir();

// Creates a new folder "<parent>/<label>-XXXXXX" with a unique suffix (mode
// 0700; `parent` is created when missing) and returns it. Throws
// std::runtime_error naming the folder when it cannot be made.
std::filesystem::path make_unique_dir(const std::filesystem::path& parent,
                                      const std::string& label);

}  // namespace quorvan
