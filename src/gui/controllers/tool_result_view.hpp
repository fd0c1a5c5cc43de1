// How a tool call's result and arguments read on a tool card: the result
// turned into a few short lines, the previews of a skill document and of a
// skill list, and whether the result counts as an error. Plain functions, no
// widgets.
#pragma once

#include <optional>
#include <string>

#include "util/json_util.hpp"

namespace quorvan::gui {

struct FormattedToolResult {
  std::string text;
  bool parsed = false;  // the result was a JSON text
};

// The display text of a tool result (a JSON value as the event carries it).
FormattedToolResult format_tool_result(const ordered_json& result, const std::string& tool_name);

// Name, description, title and required parameters of a skill document; its
// first 220 characters when none is found.
std::string manifest_preview(const std::string& text);

// The number of skills and the names of the first eight.
std::string skill_list_preview(const ordered_json& skills);

// The arguments line of a running tool card: the arguments as JSON text cut
// to 220 characters.
std::string tool_arguments_text(const ordered_json& arguments);

// The width of a user bubble: the window width minus 400 (700 when unknown).
int user_bubble_width(std::optional<int> window_width);

}  // namespace quorvan::gui
