// A user message with attached files as chat content: images become
// "image_url" blocks with base64 data URLs, followed by the text block.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_util.hpp"

namespace quorvan::skill {

// The MIME type for a file name's extension (case-insensitive), or nullopt
// when the extension is not in the table.
std::optional<std::string> guess_mime_type(const std::filesystem::path& path);

// Standard base64 with padding.
std::string base64_encode(std::string_view bytes);

// `text` unchanged (a JSON string) when `media` is absent or holds no readable
// image; otherwise an array of image blocks in the given order followed by
// {"type": "text", "text": text}. Paths that are not regular files or whose
// type is not image/* are skipped. Blocking: reads the files.
ordered_json format_user_content(const std::string& text,
                                 const std::optional<std::vector<std::string>>& media);

}  // namespace quorvan::skill
