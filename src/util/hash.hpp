// Message digests as lower-case hexadecimal text (OpenSSL underneath).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace quorvan {

std::string sha256_hex(std::string_view data);
std::string sha1_hex(std::string_view data);

// SHA-256 of a file's content, read in chunks of `chunk_bytes`. Throws
// std::runtime_error naming the file when it cannot be read.
std::string sha256_file_hex(const std::filesystem::path& path,
                            std::size_t chunk_bytes = 1024 * 1024);

// Git's object name of a blob with this content: SHA-1 of
// "blob <size>\0" followed by the content.
std::string git_blob_sha1(std::string_view content);

// Bytes as lower-case hexadecimal text, two digits each.
std::string hex_lower(std::string_view bytes);

}  // namespace quorvan
