// Bounds for JSON that comes from outside the program (model answers,
// provider streams, configuration files): nesting is measured on the text
// before a parser builds values, because the JSON library's copy, compare and
// dump functions recurse once per level.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "util/json_util.hpp"

namespace quorvan {

// Deepest nesting of arrays and objects accepted from outside input.
// parse_json_text (util/json_util.hpp) refuses deeper documents before parsing
// them ("invalid JSON in <source>: nested too deeply at line L, column C (more
// than 128 levels)"), and its syntax errors give line, column and reason but
// never quote bytes of the text, which may be a secret.
inline constexpr std::size_t MAX_JSON_DEPTH = 128;

// Byte offset of the first "[" or "{" (outside strings) that opens level
// `max_depth + 1` of `text`, or nullopt when the text stays within it. One
// linear pass; the text need not be valid JSON.
std::optional<std::size_t> find_nesting_over(std::string_view text, std::size_t max_depth);

// Nesting depth of a parsed value (a scalar is 0, "[]" and "{}" are 1),
// found without recursion.
std::size_t json_depth(const ordered_json& value);

// 1-based line and column (in bytes) of byte offset `byte` of `text`.
std::pair<std::size_t, std::size_t> line_and_column(std::string_view text, std::size_t byte);

}  // namespace quorvan
