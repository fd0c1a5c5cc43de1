// File helpers shared by every module that owns a file on disk.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quorvan {

// Reads the whole file; throws std::runtime_error naming the file on failure.
std::string read_text_file(const std::filesystem::path& path);

// Writes `content` to a temporary file in the target's folder, flushes it to
// disk and renames it over `path`, so readers see the old or the new content,
// never a mix. Throws std::runtime_error naming the file on failure.
void write_file_atomic(const std::filesystem::path& path, std::string_view content);

// write_file_atomic for a file only its owner may read (configuration with
// credentials, records of the user's data): the new content has mode 0600,
// whatever the replaced file had.
void write_private_file_atomic(const std::filesystem::path& path, std::string_view content);

}  // namespace quorvan
