// The `grep` tool: a regular expression (Python dialect, run on PCRE2)
// searched in a text or in the files below a folder.
#pragma once

#include <optional>
#include <string>

#include "skill/tools/tool_base.hpp"

namespace quorvan::skill {

inline constexpr std::size_t GREP_TEXT_MAX_MATCHES = 50;
inline constexpr std::size_t GREP_FILES_MAX_MATCHES = 100;

std::string grep_tool(const std::string& pattern, const std::string& dir_path = ".",
                      const std::string& file_pattern = "*",
                      const std::optional<std::string>& text = std::nullopt,
                      bool show_line_numbers = true,
                      const std::optional<std::string>& base_dir = std::nullopt,
                      const ToolContext& context = {});

}  // namespace quorvan::skill
