/*
 * Checks skill names, descriptions and compatibility text against length and character rules, and
 * converts names between snake_case, kebab-case and title form. Lengths are counted in UTF-8
 * characters, not bytes. Failures come back as messages rather than exceptions, and invalid name
 * characters are listed once each, in sorted order, in a Python-set-like text.
 */
#include "skill/skill_names.hpp"

#include <cctype>
#include <cstdio>
#include <set>

#include "skill/python_syntax.hpp"
#include "util/utf8.hpp"

namespace quorvan::skill {

namespace {

bool is_space(unsigned char c) {
  return std::isspace(c) != 0;
}

std::string_view trim_left(std::string_view text) {
  while (!text.empty() && is_space(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  return text;
}

// A character as a Python set of one-character strings shows it: 'x', "'".
std::string char_repr(std::string_view ch) {
  // A single quote is put inside double quotes and a backslash is doubled, so each entry reads as
  // one quoted character.
  if (ch == "'") return "\"'\"";
  if (ch == "\\") return "'\\\\'";
  if (ch.size() == 1) {
    unsigned char c = static_cast<unsigned char>(ch[0]);
    if (c == '\n') return "'\\n'";
    if (c == '\t') return "'\\t'";
    if (c == '\r') return "'\\r'";
    // Other control characters become a two-digit hex escape; multi-byte characters are quoted as
    // they are.
    if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "'\\x%02x'", c);
      return buf;
    }
  }
  return "'" + std::string(ch) + "'";
}

Validation fail(std::string message) {
  return {false, std::move(message)};
}

}  // namespace

Validation validate_name(std::string_view name) {
  if (name.empty()) return fail("name cannot be empty");
  const std::size_t length = utf8_length(name);
  if (length > 64) return fail("name must be 1-64 characters, got " + std::to_string(length));
  if (name.front() == '-' || name.back() == '-') {
    return fail("name cannot start or end with hyphen");
  }
  if (name.find("--") != std::string_view::npos) {
    return fail("name cannot contain consecutive hyphens");
  }
  std::set<std::string> invalid;
  for (std::size_t i = 0; i < name.size();) {
    // Steps one UTF-8 character at a time. When utf8_offset does not advance, one byte is taken so
    // the loop always ends.
    std::size_t next = utf8_offset(name.substr(i), 1) + i;
    if (next == i) next = i + 1;
    std::string_view ch = name.substr(i, next - i);
    char c = ch[0];
    // Only single ASCII a-z, digits and hyphen pass, so any multi-byte character fails. The
    // std::set drops repeats and orders the rest.
    bool ok = ch.size() == 1 && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
    if (!ok) invalid.insert(std::string(ch));
    i = next;
  }
  if (!invalid.empty()) {
    std::string set_text = "{";
    bool first = true;
    for (const auto& ch : invalid) {
      if (!first) set_text += ", ";
      // A piece taken as one byte above may be an incomplete sequence, so it goes through
      // utf8_sanitize before quoting.
      set_text += char_repr(utf8_sanitize(ch));
      first = false;
    }
    return fail("name contains invalid characters: " + set_text + "}");
  }
  return {true, std::nullopt};
}

Validation validate_description(std::string_view description) {
  if (description.empty()) return fail("description cannot be empty");
  const std::size_t length = utf8_length(description);
  if (length > 1024) {
    return fail("description must be 1-1024 characters, got " + std::to_string(length));
  }
  return {true, std::nullopt};
}

Validation validate_compatibility(std::string_view compatibility) {
  const std::size_t length = utf8_length(compatibility);
  if (length > 500) {
    return fail("compatibility must be <= 500 characters, got " + std::to_string(length));
  }
  return {true, std::nullopt};
}

std::string to_kebab_case(std::string_view name) {
  std::string marked;
  for (char c : name) {
    // Each capital gets an underscore before it and is lowered, so "getWeatherMock" becomes
    // "get_weather_mock".
    if (c >= 'A' && c <= 'Z') {
      marked += '_';
      marked += static_cast<char>(c - 'A' + 'a');
    } else {
      marked += c;
    }
  }
  std::string out;
  bool in_run = false;
  // Each run of underscores and white space becomes one hyphen: "get__x y" gives "get-x-y".
  for (char c : marked) {
    if (c == '_' || is_space(static_cast<unsigned char>(c))) {
      if (!in_run) out += '-';
      in_run = true;
    } else {
      out += c;
      in_run = false;
    }
  }
  // Leading and trailing hyphens, such as the one a leading capital adds, are cut; text of only
  // hyphens yields empty text.
  std::size_t start = out.find_first_not_of('-');
  if (start == std::string::npos) return "";
  std::size_t end = out.find_last_not_of('-');
  return out.substr(start, end - start + 1);
}

std::string to_title(std::string_view name) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t dash = name.find('-', start);
    std::string_view piece =
        name.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
    // Each hyphen becomes one blank, so "a--b" gives "A  B" with its empty middle piece.
    if (start > 0) out += ' ';
    for (std::size_t i = 0; i < piece.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(piece[i]);
      out += static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
    }
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  return out;
}

bool is_python_code(std::string_view text) {
  std::string_view trimmed = trim_left(text);
  // Text starting with "---" after white space is front matter and is rejected; the Python check
  // then runs on the untrimmed text.
  if (trimmed.empty() || trimmed.starts_with("---")) return false;
  return looks_like_python_module(text);
}

bool is_safe_path_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 3 keeps the NUL character in the search set.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace quorvan::skill
