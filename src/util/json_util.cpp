#include "util/json_util.hpp"

#include <stdexcept>

#include "util/files.hpp"

namespace quorvan {

std::string dump_compact(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::string dump_spaced(const ordered_json& value) {
  if (value.is_object()) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, item] : value.items()) {
      if (!first) out += ", ";
      first = false;
      out += dump_compact(ordered_json(key));
      out += ": ";
      out += dump_spaced(item);
    }
    return out + "}";
  }
  if (value.is_array()) {
    std::string out = "[";
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i) out += ", ";
      out += dump_spaced(value[i]);
    }
    return out + "]";
  }
  return dump_compact(value);
}

std::string dump_pretty(const ordered_json& value) {
  return value.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

namespace {
// Translates a byte offset into a 1-based line and column.
std::pair<std::size_t, std::size_t> line_col(const std::string& text, std::size_t byte) {
  std::size_t line = 1, col = 1;
  for (std::size_t i = 0; i < byte && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return {line, col};
}
}  // namespace

ordered_json parse_json_text(const std::string& text, const std::string& source) {
  try {
    return ordered_json::parse(text);
  } catch (const ordered_json::parse_error& e) {
    // e.byte is 1-based: the position just past the offending character.
    std::size_t at = e.byte == 0 ? 0 : e.byte - 1;
    auto [line, col] = line_col(text, at);
    std::string what = e.what();
    if (auto p = what.find("syntax error"); p != std::string::npos) what = what.substr(p);
    throw std::runtime_error("invalid JSON in " + source + " at line " + std::to_string(line) +
                             ", column " + std::to_string(col) + ": " + what);
  }
}

ordered_json read_json_file(const std::filesystem::path& path) {
  return parse_json_text(read_text_file(path), path.string());
}

void write_json_file(const std::filesystem::path& path, const ordered_json& value) {
  write_file_atomic(path, dump_pretty(value));
}

}  // namespace quorvan
