/*
 * Converts between JSON values and text in three written forms, and turns outside text into values
 * with error messages that give a place and a reason but never quote the input. parse_json_text
 * first runs find_nesting_over over the raw text and only then hands it to the library parser.
 * Both of its failure paths map a byte offset to a line and column through line_and_column.
 * json_depth measures a value that is already built, using its own stack instead of recursion.
 * read_json_file and write_json_file join these functions to the file helpers.
 */
#include "util/json_util.hpp"

#include "util/json_bounds.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <vector>

#include "util/files.hpp"

namespace quorvan {

std::string dump_compact(const ordered_json& value) {
  // Indent -1 gives the single-line form. The replace handler writes invalid UTF-8 inside strings
  // as replacement characters instead of throwing, and ensure_ascii false leaves other non-ASCII
  // characters unescaped.
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::string dump_spaced(const ordered_json& value) {
  if (value.is_object()) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, item] : value.items()) {
      if (!first) out += ", ";
      first = false;
      // Wrapping the key in a value makes dump_compact add its quotes and escapes.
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

std::optional<std::size_t> find_nesting_over(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // A backslash skips the next byte, so an escaped quote does not end the string and a bracket
      // inside a string is never counted.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With max_depth 1, "[[1]]" reaches depth 2 at byte 1, so 1 is returned.
      if (++depth > max_depth) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

std::size_t json_depth(const ordered_json& value) {
  std::size_t deepest = 0;
  // The explicit stack holds each node with the depth of its parent, so deep values cost heap
  // entries instead of call frames; "[[1],{}]" gives 2.
  std::vector<std::pair<const ordered_json*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    // Scalars add no level; only arrays and objects raise deepest.
    if (!node->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const auto& item : *node) pending.emplace_back(&item, depth + 1);
  }
  return deepest;
}

std::pair<std::size_t, std::size_t> line_and_column(std::string_view text, std::size_t byte) {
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

namespace {

// The reason of a parser message without the library's prefix and without
// the "last read: '...'" quote of the input.
std::string parse_error_reason(const std::string& what) {
  std::string reason = what;
  // Keeps the text from "syntax error" on, dropping the library prefix and its own position; other
  // messages keep what follows the first ": ".
  if (auto p = reason.find("syntax error"); p != std::string::npos) {
    reason = reason.substr(p);
  } else if (auto colon = reason.find(": "); colon != std::string::npos) {
    reason = reason.substr(colon + 2);
  }
  if (auto quote = reason.find("; last read: "); quote != std::string::npos) {
    // The quote may be followed by "; expected <token kind>": kept only when
    // it is exactly one of the parser's token names, so that bytes of the
    // quoted input can never pass for it.
    static const std::set<std::string> kTokenNames = {"true literal",
                                                      "false literal",
                                                      "null literal",
                                                      "string literal",
                                                      "number literal",
                                                      "'['",
                                                      "'{'",
                                                      "']'",
                                                      "'}'",
                                                      "':'",
                                                      "','",
                                                      "end of input",
                                                      "'[', '{', or a literal"};
    std::string expected;
    if (auto p = reason.rfind("; expected ");
        p != std::string::npos && p > quote && kTokenNames.count(reason.substr(p + 11))) {
      expected = reason.substr(p);
    }
    // Without a matching token name, everything from the quote to the end is dropped.
    reason = reason.substr(0, quote) + expected;
  }
  return reason;
}

}  // namespace

ordered_json parse_json_text(const std::string& text, const std::string& source) {
  constexpr std::size_t max_depth = MAX_JSON_DEPTH;
  // Depth is checked on the text, so a text nested deeper than MAX_JSON_DEPTH is refused before
  // the parser builds any value from it.
  if (auto over = find_nesting_over(text, max_depth)) {
    auto [line, col] = line_and_column(text, *over);
    throw std::runtime_error("invalid JSON in " + source + ": nested too deeply at line " +
                             std::to_string(line) + ", column " + std::to_string(col) +
                             " (more than " + std::to_string(max_depth) + " levels)");
  }
  try {
    return ordered_json::parse(text);
  } catch (const ordered_json::parse_error& e) {
    // e.byte is 1-based: the position just past the offending character.
    std::size_t at = e.byte == 0 ? 0 : e.byte - 1;
    auto [line, col] = line_and_column(text, at);
    throw std::runtime_error("invalid JSON in " + source + " at line " + std::to_string(line) +
                             ", column " + std::to_string(col) + ": " +
                             parse_error_reason(e.what()));
  } catch (const ordered_json::exception& e) {
    // A number too large for a double ("number overflow parsing '<token>'"):
    // the message quotes the token, so only its place is reported.
    const std::string what = e.what();
    std::size_t at = 0;
    if (auto open = what.find('\''); open != std::string::npos) {
      const std::size_t close = what.rfind('\'');
      if (close > open) {
        const std::size_t found = text.find(what.substr(open + 1, close - open - 1));
        if (found != std::string::npos) at = found;
      }
    }
    auto [line, col] = line_and_column(text, at);
    // The message gives only the place, never the token.
    throw std::runtime_error("invalid JSON in " + source + " at line " + std::to_string(line) +
                             ", column " + std::to_string(col) + ": number too large to represent");
  }
}

ordered_json read_json_file(const std::filesystem::path& path) {
  // The path string serves as the source name in error messages.
  return parse_json_text(read_text_file(path), path.string());
}

void write_json_file(const std::filesystem::path& path, const ordered_json& value) {
  write_file_atomic(path, dump_pretty(value));
}

}  // namespace quorvan
