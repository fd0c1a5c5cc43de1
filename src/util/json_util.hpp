// JSON conventions: UTF-8, non-ASCII characters unescaped, two-space indent
// for files; invalid UTF-8 inside strings is replaced rather than thrown on.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace quorvan {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Compact one-line form ("a":1 without spaces, as nlohmann writes it).
std::string dump_compact(const ordered_json& value);

// One-line form with ", " between items and ": " after keys
// ({"a": 1, "b": [1, 2]}), the form shown to people.
std::string dump_spaced(const ordered_json& value);

// Two-space indented form used for every JSON file the program writes.
std::string dump_pretty(const ordered_json& value);

// Parses `text`; throws std::runtime_error whose message names `source` and
// the line and column of the first error.
ordered_json parse_json_text(const std::string& text, const std::string& source);

// Reads and parses a JSON file (errors as parse_json_text, naming the file).
ordered_json read_json_file(const std::filesystem::path& path);

// Writes the two-space form atomically (see write_file_atomic).
void write_json_file(const std::filesystem::path& path, const ordered_json& value);

}  // namespace quorvan
