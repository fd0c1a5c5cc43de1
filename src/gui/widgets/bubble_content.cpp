/*
 * Turns a chat message's raw text into the pieces a bubble shows, and measures the bubble.
 * bubble_content first asks has_block_markdown, which checks each line and then looks for a link
 * anywhere; any hit makes the whole text one markdown part. Otherwise fenced code spans are cut
 * out as code_block parts, and the text between them goes through inline_segments. inline_segments
 * runs split_by once per inline pattern over the parts that are still plain. bubble_width and
 * bubble_footer work only on their arguments and share no state with the rest.
 */
#include "gui/widgets/bubble_content.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <regex>

#include "gui/i18n/i18n.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace quorvan::gui {

namespace {

// An empty view counts as blank, since all_of over no characters is true.
bool is_blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// Returns a view into the caller's buffer, so that buffer must outlive it; every caller here
// copies the result into a std::string at once.
std::string_view trim_view(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Accepts letters, digits and _ - + #, so fence languages such as c++ or c# pass. An empty string
// also passes, so a bare ``` line counts as a fence.
bool is_word(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '_' || c == '-' || c == '+' || c == '#';
  });
}

// One line of `text` (without its line break) against the block forms.
bool block_markdown_line(std::string_view line) {
  // Dropping a trailing CR makes CRLF text match like LF text, e.g. "---\r" still counts as a
  // rule.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Heading: one to six '#' then white space.
  std::size_t hashes = 0;
  while (hashes < line.size() && line[hashes] == '#') ++hashes;
  // "## Title" has 2 hashes followed by a space, so it is a heading. "#tag" has no space after the
  // hash and seven or more hashes are too many, so neither counts.
  if (hashes >= 1 && hashes <= 6 && hashes < line.size() &&
      std::isspace(static_cast<unsigned char>(line[hashes])))
    return true;
  if (!line.empty() && line[0] == '>') return true;
  if (line == "---") return true;
  if (line.starts_with("```") && is_word(line.substr(3))) return true;
  // Bullets and table rows may be indented by spaces or tabs. Headings, quotes, rules and numbered
  // items must start in the first column.
  std::string_view indented = line;
  while (!indented.empty() && (indented[0] == ' ' || indented[0] == '\t'))
    indented.remove_prefix(1);
  if (indented.size() >= 2 && (indented[0] == '-' || indented[0] == '*' || indented[0] == '+') &&
      std::isspace(static_cast<unsigned char>(indented[1])))
    return true;
  if (!indented.empty() && indented[0] == '|') return true;
  std::size_t digits = 0;
  while (digits < line.size() && std::isdigit(static_cast<unsigned char>(line[digits]))) ++digits;
  // "12. x" gives digits 2, '.' at index 2 and a space at index 3, so it counts. "12." alone fails
  // because digits + 1 < size needs a character after the dot.
  if (digits > 0 && digits + 1 < line.size() && line[digits] == '.' &&
      std::isspace(static_cast<unsigned char>(line[digits + 1])))
    return true;
  return false;
}

// Non-plain parts pass through untouched, so a span taken by an earlier pattern is never split
// again. Each plain part becomes alternating plain and matched pieces and always ends with its
// tail: "a `b` c" gives plain "a ", code "b", plain " c". Empty plain pieces are kept here;
// inline_segments drops them. The new part's text is capture group 1, so every pattern needs one
// group.
void split_by(std::vector<ContentPart>& parts, const std::regex& pattern, ContentPart::Kind kind) {
  std::vector<ContentPart> out;
  for (auto& part : parts) {
    if (part.kind != ContentPart::Kind::plain) {
      out.push_back(std::move(part));
      continue;
    }
    std::size_t last = 0;
    const std::string& s = part.text;
    for (auto it = std::sregex_iterator(s.begin(), s.end(), pattern); it != std::sregex_iterator();
         ++it) {
      const auto& m = *it;
      out.push_back({ContentPart::Kind::plain, s.substr(last, m.position(0) - last), {}});
      out.push_back({kind, m[1].str(), {}});
      // The next plain piece starts just past the whole match, delimiters included.
      last = m.position(0) + m.length(0);
    }
    out.push_back({ContentPart::Kind::plain, s.substr(last), {}});
  }
  parts = std::move(out);
}

}  // namespace

bool has_block_markdown(std::string_view text) {
  static const std::regex link(R"(\[[^\]\n]*\]\([^)\n]*\))");
  std::size_t start = 0;
  // The bound is <= so the last line is checked even when it is empty: "a\n" checks "a" and then
  // "". Empty text checks one empty line, and start = size + 1 ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (block_markdown_line(text.substr(start, end - start))) return true;
    start = end + 1;
  }
  // A one-line "[label](target)" anywhere in the text also selects the Markdown view.
  return std::regex_search(text.begin(), text.end(), link);
}

std::vector<ContentPart> inline_segments(const std::string& text) {
  std::vector<ContentPart> parts{{ContentPart::Kind::plain, text, {}}};
  const bool marked = text.find('`') != std::string::npos || text.find('*') != std::string::npos ||
                      text.find("<b>") != std::string::npos ||
                      text.find("<i>") != std::string::npos;
  // The regexes only run when a backtick, an asterisk or an opening tag is present. Code goes
  // first so asterisks inside backticks stay literal. Bold goes before italic so "**x**" becomes
  // bold "x" rather than an italic match on the asterisks.
  if (marked) {
    static const std::regex code("`(.+?)`");
    static const std::regex bold(R"(\*\*(.+?)\*\*)");
    static const std::regex italic(R"(\*(.+?)\*)");
    static const std::regex html_bold("<b>(.+?)</b>");
    static const std::regex html_italic("<i>(.+?)</i>");
    split_by(parts, code, ContentPart::Kind::code);
    split_by(parts, bold, ContentPart::Kind::bold);
    split_by(parts, italic, ContentPart::Kind::italic);
    split_by(parts, html_bold, ContentPart::Kind::bold);
    split_by(parts, html_italic, ContentPart::Kind::italic);
  }
  // Plain parts are trimmed and blank ones dropped: "a **b** c" gives "a", bold "b", "c". Marked
  // parts keep their inner spaces.
  std::vector<ContentPart> out;
  for (auto& part : parts) {
    if (part.kind == ContentPart::Kind::plain) {
      if (is_blank(part.text)) continue;
      part.text = std::string(trim_view(part.text));
    }
    out.push_back(std::move(part));
  }
  return out;
}

std::vector<ContentPart> bubble_content(const std::string& text) {
  if (has_block_markdown(text)) return {{ContentPart::Kind::markdown, text, {}}};
  std::vector<ContentPart> out;
  // Each stretch between fences is trimmed and split into inline parts; a blank stretch adds
  // nothing.
  auto add_text = [&](std::string_view piece) {
    if (is_blank(piece)) return;
    for (auto& part : inline_segments(std::string(trim_view(piece)))) out.push_back(part);
  };
  // Fenced blocks: ``` + optional language + line break + code + ```.
  static const std::regex fence(R"(```(\w*)\n([\s\S]*?)```)");
  // Fences reach this loop only when no line begins with ``` followed by word-like characters,
  // because such a line already made the text markdown. For example, "see ```py\nx = 1```" gives
  // plain "see" and then a py code block holding "x = 1".
  std::size_t last = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), fence);
       it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    add_text(std::string_view(text).substr(last, m.position(0) - last));
    // A fence with only white space inside adds no part, but its span is still skipped.
    if (!is_blank(m[2].str())) {
      // "PY" becomes "py"; a fence with no language gets "text".
      std::string language = to_lower_ascii(m[1].str());
      out.push_back({ContentPart::Kind::code_block, std::string(trim_view(m[2].str())),
                     language.empty() ? "text" : language});
    }
    last = m.position(0) + m.length(0);
  }
  add_text(std::string_view(text).substr(last));
  // Blank text such as "   " yields no parts, so the raw text is kept as one plain part.
  if (out.empty()) out.push_back({ContentPart::Kind::plain, text, {}});
  return out;
}

int bubble_width(std::string_view text, int max_width) {
  std::size_t chinese = 0;
  // Counts three-byte UTF-8 sequences in U+4E00..U+9FFF as wide; i += 2 skips their continuation
  // bytes. With 2 wide and 3 other characters: 32 + 24 + 40 = 96, raised to 120. With 60 wide
  // characters: 1000, capped at 700.
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if ((b0 & 0xF0) != 0xE0) continue;
    const unsigned cp = ((b0 & 0x0Fu) << 12) |
                        ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6) |
                        (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
    if (cp >= 0x4E00 && cp <= 0x9FFF) ++chinese;
    i += 2;
  }
  const std::size_t others = utf8_length(text) - chinese;
  // Computed in long long so a very long text cannot overflow int before the clamp.
  const long long width =
      static_cast<long long>(chinese) * 16 + static_cast<long long>(others) * 8 + 40;
  // The upper bound is kept at 120 or more so clamp's bounds stay ordered. A max_width under 120
  // therefore always gives 120.
  return static_cast<int>(std::clamp<long long>(width, 120, std::max(120, max_width)));
}

std::string bubble_footer(const std::string& local_time, bool is_user, std::optional<int> steps,
                          std::optional<double> duration_seconds) {
  std::string out;
  // Offset 11 holds the hours and minutes of the ISO text; a string shorter than 16 characters
  // gives no time.
  if (local_time.size() >= 16) out = local_time.substr(11, 5);
  // User rows, and answers with neither steps nor duration, get the time alone.
  if (is_user || (!steps && !duration_seconds)) return out;
  std::vector<std::string> parts;
  if (steps) parts.push_back(tp("chat.steps", *steps, {{"count", std::to_string(*steps)}}));
  if (duration_seconds) {
    char buf[32];
    // Under a second the duration is shown as whole milliseconds (0.25 gives "250ms"); otherwise
    // with one decimal (1.53 gives "1.5s").
    if (*duration_seconds < 1.0)
      std::snprintf(buf, sizeof buf, "%lldms", static_cast<long long>(*duration_seconds * 1000.0));
    else
      std::snprintf(buf, sizeof buf, "%.1fs", *duration_seconds);
    parts.push_back(buf);
  }
  out += " (";
  // Parts are joined by ", " and the group is appended in parentheses after the time.
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
  return out + ")";
}

}  // namespace quorvan::gui
