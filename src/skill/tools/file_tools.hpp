// The file and folder tools: list_dir, read_file, file_create,
// edit_file_by_lines. Each returns text; failures begin with "ERR:".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "skill/tools/tool_base.hpp"

namespace quorvan::skill {

inline constexpr std::uintmax_t READ_FILE_MAX_BYTES = 10485760;

std::string list_dir_tool(const std::string& path = ".", std::int64_t max_depth = 2,
                          const std::optional<std::string>& base_dir = std::nullopt,
                          const ToolContext& context = {});

std::string read_file_tool(const std::string& path, std::int64_t start_line = 1,
                           std::int64_t end_line = -1,
                           const std::optional<std::string>& base_dir = std::nullopt,
                           const ToolContext& context = {});

std::string file_create_tool(const std::string& path, const std::string& content = "",
                             const std::optional<std::string>& base_dir = std::nullopt,
                             const ToolContext& context = {});

// Replaces lines start..end (1-based, inclusive) with `new_content`. Keeps
// "<file>.bak", keeps the file's own line endings, refuses files that are not
// valid UTF-8 and replaces the file through a temporary file and a rename.
std::string edit_file_by_lines_tool(const std::string& path, std::int64_t start_line,
                                    std::int64_t end_line, const std::string& new_content,
                                    const std::optional<std::string>& base_dir = std::nullopt,
                                    const ToolContext& context = {});

}  // namespace quorvan::skill
