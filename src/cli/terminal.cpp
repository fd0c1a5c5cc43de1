/*
 * Terminal text helpers. They measure the columns a UTF-8 string takes on screen, wrap it to a
 * width while carrying SGR colour codes across breaks, and draw rules, bordered panels and box
 * tables from the results. display_width and wrap_text share the decoder, the width tables and the
 * escape scanner, so escape codes add no columns and an invalid byte counts as one replacement
 * character. panel and table wrap their content with wrap_text and pad it with pad_right, so their
 * borders line up only while those two agree on widths. colour_enabled and terminal_width read the
 * environment and the descriptor to decide styling and layout width.
 */
#include "cli/terminal.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <numeric>

namespace quorvan::cli {
namespace {

constexpr char32_t kInvalid = 0xFFFD;
// VARIATION SELECTOR-16: the character before it is shown as a (wide) emoji.
constexpr char32_t kEmojiPresentation = 0xFE0F;

// Decodes the code point at `i` and advances `i`; an invalid byte decodes as
// U+FFFD and advances by one.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  // The lead byte gives the length: 0xxxxxxx is 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4, and
  // anything else 0; e.g. C3 A9 gives len 2 and cp (0x03 << 6) | 0x29 = 0xE9.
  unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t len = c < 0x80           ? 1
                    : (c >> 5) == 0x6  ? 2
                    : (c >> 4) == 0xE  ? 3
                    : (c >> 3) == 0x1E ? 4
                                       : 0;
  // A sequence cut off by the end of the string also decodes as U+FFFD; advancing a single byte
  // lets the following bytes be decoded on their own.
  if (len == 0 || i + len > s.size()) {
    ++i;
    return kInvalid;
  }
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    // On a bad continuation byte only the lead byte is consumed, so decoding resumes at the byte
    // after it.
    if ((cc & 0xC0) != 0x80) {
      ++i;
      return kInvalid;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  i += len;
  return cp;
}

struct Range {
  char32_t first, last;
};

// Ranges must be sorted and must not overlap. upper_bound finds the first range that starts above
// cp, so only the range before it can contain cp; e.g. 0x3042 stops at {0x3400,…} and is found in
// {0x3041, 0x33FF}.
bool in_ranges(char32_t cp, const Range* ranges, std::size_t count) {
  const Range* end = ranges + count;
  const Range* it =
      std::upper_bound(ranges, end, cp, [](char32_t v, const Range& r) { return v < r.first; });
  return it != ranges && cp <= (it - 1)->last;
}

constexpr Range kZeroWidth[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD},   {0x0610, 0x061A}, {0x064B, 0x065F},
    {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E},   {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},
    {0x200B, 0x200F}, {0x2028, 0x202E}, {0x2060, 0x2064},   {0x20D0, 0x20FF}, {0xFE00, 0xFE0F},
    {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xE0100, 0xE01EF},
};

constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x23E9, 0x23EC},   {0x23F0, 0x23F0},
    {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},
    {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},   {0x26AA, 0x26AB},
    {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},   {0x26D4, 0x26D4},
    {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},   {0x26FA, 0x26FA},
    {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},
    {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},   {0x2757, 0x2757},
    {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},   {0x2B1B, 0x2B1C},
    {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x2E80, 0x303E},   {0x3041, 0x33FF},
    {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xA960, 0xA97F},
    {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},
    {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF},
    {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F251}, {0x1F300, 0x1F320},
    {0x1F32D, 0x1F335}, {0x1F337, 0x1F37C}, {0x1F37E, 0x1F393}, {0x1F3A0, 0x1F3CA},
    {0x1F3CF, 0x1F3D3}, {0x1F3E0, 0x1F3F0}, {0x1F3F4, 0x1F3F4}, {0x1F3F8, 0x1F43E},
    {0x1F440, 0x1F440}, {0x1F442, 0x1F4FC}, {0x1F4FF, 0x1F53D}, {0x1F54B, 0x1F54E},
    {0x1F550, 0x1F567}, {0x1F57A, 0x1F57A}, {0x1F595, 0x1F596}, {0x1F5A4, 0x1F5A4},
    {0x1F5FB, 0x1F64F}, {0x1F680, 0x1F6C5}, {0x1F6CC, 0x1F6CC}, {0x1F6D0, 0x1F6D2},
    {0x1F6D5, 0x1F6D7}, {0x1F6EB, 0x1F6EC}, {0x1F6F4, 0x1F6FC}, {0x1F7E0, 0x1F7EB},
    {0x1F90C, 0x1F93A}, {0x1F93C, 0x1F945}, {0x1F947, 0x1F9FF}, {0x1FA70, 0x1FAFF},
    {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

std::size_t code_point_width(char32_t cp) {
  // C0 and C1 control characters take no columns; everything else below U+0300 is one column,
  // which skips the table lookups for ASCII and Latin-1.
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return 0;
  if (cp < 0x300) return 1;
  if (in_ranges(cp, kZeroWidth, std::size(kZeroWidth))) return 0;
  if (in_ranges(cp, kWide, std::size(kWide))) return 2;
  return 1;
}

// Length of the escape sequence starting at `i` (ESC [ ... final byte, or
// ESC and one byte), 0 when there is none.
std::size_t escape_length(std::string_view s, std::size_t i) {
  // A lone ESC at the end of the string is not a sequence. ESC followed by anything but '[' counts
  // as two bytes; e.g. "\x1b[1;36m" scans to 'm' and returns 7.
  if (s[i] != '\x1b' || i + 1 >= s.size()) return 0;
  if (s[i + 1] != '[') return 2;
  std::size_t j = i + 2;
  while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7E)) ++j;
  // A CSI with no final byte takes in the rest of the string.
  return j < s.size() ? j - i + 1 : s.size() - i;
}

struct Token {
  enum Kind { WORD, SPACE, ESCAPE } kind;
  std::string text;
  std::size_t width;
  bool wide = false;  // a single wide character
};

std::vector<Token> tokenize(std::string_view line) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < line.size()) {
    if (std::size_t esc = escape_length(line, i)) {
      tokens.push_back({Token::ESCAPE, std::string(line.substr(i, esc)), 0});
      i += esc;
      continue;
    }
    std::size_t start = i;
    char32_t cp = next_code_point(line, i);
    bool space = cp == ' ' || cp == '\t';
    Token::Kind kind = space ? Token::SPACE : Token::WORD;
    // A tab counts as 4 columns and its text becomes four spaces, so the measured width matches
    // what is emitted.
    std::size_t width = cp == '\t' ? 4 : code_point_width(cp);
    // VS16 after a narrow character makes the pair 2 columns wide; e.g. U+263A followed by VS16
    // gives 1 + 1. After a wide character VS16 keeps its zero width from kZeroWidth.
    if (cp == kEmojiPresentation && !tokens.empty() && tokens.back().kind == Token::WORD &&
        !tokens.back().wide) {
      width = 1;
    }
    std::string text(line.substr(start, i - start));
    if (cp == '\t') text = "    ";
    // Wide characters (CJK text has no blanks) break like words of their own;
    // zero-width marks stay with what precedes them.
    bool wide = width == 2;
    Token* last = tokens.empty() ? nullptr : &tokens.back();
    // Tokens join when they are the same kind and are blanks, a zero-width mark, or two narrow
    // pieces; e.g. "ab" followed by two CJK characters gives three words, and a combining accent
    // stays on the character before it.
    bool join = last && last->kind == kind &&
                (kind == Token::SPACE || width == 0 || (!wide && !last->wide));
    if (join) {
      last->text += text;
      last->width += width;
    } else {
      tokens.push_back({kind, text, width, wide});
    }
  }
  return tokens;
}

// Tracks the SGR sequences in effect so that a wrapped line can reopen them.
struct ActiveStyle {
  std::string sequences;
  void feed(const std::string& escape) {
    if (escape == "\x1b[0m" || escape == "\x1b[m") {
      sequences.clear();
    } else if (escape.size() > 2 && escape.back() == 'm') {
      sequences += escape;
    }
  }
};

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (std::size_t k = 0; k < n; ++k) out += unit;
  return out;
}

}  // namespace

bool colour_enabled(int fd) {
  // A non-empty NO_COLOR turns colour off, but an empty one does not; TERM=dumb also turns it off,
  // and otherwise colour depends only on whether fd is a terminal.
  const char* no_colour = std::getenv("NO_COLOR");
  if (no_colour && *no_colour) return false;
  const char* term = std::getenv("TERM");
  if (term && std::string_view(term) == "dumb") return false;
  return ::isatty(fd) == 1;
}

int terminal_width(int fd) {
  struct winsize size {};
  // The kernel's window size comes first, then a positive COLUMNS, then 80; e.g. piped output with
  // COLUMNS=120 gives 120.
  if (::isatty(fd) == 1 && ::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    return size.ws_col;
  }
  if (const char* columns = std::getenv("COLUMNS")) {
    int n = std::atoi(columns);
    if (n > 0) return n;
  }
  return 80;
}

std::string Style::apply(std::string_view codes, std::string_view text) const {
  // The closing "\x1b[0m" is a full reset, so it also ends any style the caller had open around
  // this text.
  if (!colour_ || codes.empty()) return std::string(text);
  std::string out = "\x1b[";
  out += codes;
  out += 'm';
  out += text;
  out += "\x1b[0m";
  return out;
}

std::size_t display_width(std::string_view text) {
  std::size_t width = 0, i = 0, previous = 0;
  while (i < text.size()) {
    if (std::size_t esc = escape_length(text, i)) {
      i += esc;
      continue;
    }
    char32_t cp = next_code_point(text, i);
    std::size_t w = cp == '\t' ? 4 : code_point_width(cp);
    // previous is set to 2 after VS16, so a second VS16 in a row adds nothing. A zero-width mark
    // sets previous to 0, so VS16 after it adds nothing either.
    if (cp == kEmojiPresentation && previous == 1) w = 1;
    width += w;
    previous = cp == kEmojiPresentation ? 2 : w;
  }
  return width;
}

std::vector<std::string> wrap_text(std::string_view text, std::size_t width) {
  // A width of 0 is treated as 1, so each character still gets a line.
  if (width == 0) width = 1;
  std::vector<std::string> lines;
  ActiveStyle active;
  std::size_t start = 0;
  while (true) {
    // Each '\n'-separated line wraps on its own; a trailing newline yields a final empty line,
    // e.g. "a\n" gives {"a", ""}.
    std::size_t end = text.find('\n', start);
    std::string_view source =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Each output line opens with the styles in effect, so colour continues across wrapped lines
    // and across '\n'.
    std::string line = active.sequences;
    std::size_t line_width = 0;
    bool line_has_word = false;
    std::vector<Token> pending;  // blanks and escapes before the next word
    auto break_line = [&] {
      if (!active.sequences.empty()) line += "\x1b[0m";
      lines.push_back(line);
      line = active.sequences;
      line_width = 0;
      line_has_word = false;
    };
    // Pending blanks and escapes are emitted before the word, and each escape is fed into active
    // so later lines reopen it.
    auto place = [&](const Token& word) {
      for (const Token& p : pending) {
        if (p.kind == Token::ESCAPE) active.feed(p.text);
        line += p.text;
        line_width += p.width;
      }
      pending.clear();
      line += word.text;
      line_width += word.width;
      line_has_word = true;
    };
    for (const Token& token : tokenize(source)) {
      if (token.kind != Token::WORD) {
        pending.push_back(token);
        continue;
      }
      std::size_t pending_width = 0;
      for (const Token& p : pending) pending_width += p.width;
      // The blanks before the word count toward the fit; e.g. width 10 with "hello" placed, one
      // pending blank and "world" gives 11, so the line breaks.
      if (line_width + pending_width + token.width <= width) {
        place(token);
        continue;
      }
      if (line_has_word) {
        // Blanks at the break are dropped; escapes move to the next line.
        std::vector<Token> escapes;
        for (const Token& p : pending) {
          if (p.kind == Token::ESCAPE) escapes.push_back(p);
        }
        pending = escapes;
        break_line();
      } else {
        // Leading blanks that leave no room are dropped.
        std::vector<Token> kept;
        std::size_t kept_width = 0;
        for (const Token& p : pending) {
          // On a line with no word yet, escapes are always kept, but blanks are kept only while
          // they and the word still fit.
          if (p.kind == Token::ESCAPE || line_width + kept_width + p.width + token.width <= width) {
            kept.push_back(p);
            kept_width += p.width;
          }
        }
        pending = kept;
      }
      // min() keeps the room from underflowing when line_width already exceeds width.
      if (token.width <= width - std::min(width, line_width)) {
        place(token);
        continue;
      }
      // A word longer than a line is cut at code points.
      std::size_t i = 0;
      while (i < token.text.size()) {
        std::size_t cp_start = i;
        char32_t cp = next_code_point(token.text, i);
        std::size_t w = code_point_width(cp);
        // A new line is started only when the current one has content, so a character wider than
        // the whole width goes on an empty line by itself; e.g. width 1 puts each CJK character on
        // its own line.
        if (line_width + w > width && line_width > 0) break_line();
        Token piece{Token::WORD, token.text.substr(cp_start, i - cp_start), w};
        place(piece);
      }
    }
    // After the last word, escapes are always kept so closing codes survive. Blanks are kept only
    // on a line with no word and only while they fit, so trailing blanks after words are dropped.
    for (const Token& p : pending) {
      if (p.kind == Token::ESCAPE) {
        active.feed(p.text);
        line += p.text;
      } else if (!line_has_word && line_width + p.width <= width) {
        line += p.text;
        line_width += p.width;
      }
    }
    // Only lines followed by '\n' get a closing reset; the last line gets none added. active
    // carries over, so the next source line reopens the styles.
    if (!active.sequences.empty() && end != std::string_view::npos) {
      line += "\x1b[0m";
    }
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

std::string pad_right(std::string_view text, std::size_t width) {
  std::string out(text);
  std::size_t w = display_width(text);
  // Pads by display width, not bytes; text already wider than width is returned unchanged, not
  // cut.
  if (w < width) out.append(width - w, ' ');
  return out;
}

std::string rule(std::string_view title, std::size_t width, const Style& style,
                 std::string_view colour) {
  if (title.empty()) return style.apply(colour, repeat("─", width));
  std::size_t title_width = display_width(title) + 2;
  // The title needs 2 blanks and at least 2 rule characters; otherwise only the title is returned.
  // E.g. width 80 with a 20-column title gives 29 rule characters on each side.
  if (title_width + 2 > width) return std::string(title);
  std::size_t left = (width - title_width) / 2;
  // An odd remainder goes to the right: width 81 with a 20-column title gives 29 on the left and
  // 30 on the right.
  std::size_t right = width - title_width - left;
  return style.apply(colour, repeat("─", left)) + " " + std::string(title) + " " +
         style.apply(colour, repeat("─", right));
}

std::string panel(std::string_view content, const PanelOptions& options, const Style& style) {
  // Outer width is at least two corners, both paddings and one content column; e.g. pad_x 2 needs
  // 7. Width 80 with pad_x 1 leaves a max_inner of 76.
  std::size_t outer = std::max<std::size_t>(options.width, 2 * options.pad_x + 3);
  std::size_t max_inner = outer - 2 - 2 * options.pad_x;
  std::size_t inner = max_inner;
  if (options.fit) {
    std::size_t widest = 0;
    for (const std::string& line : wrap_text(content, max_inner)) {
      widest = std::max(widest, display_width(line));
    }
    if (!options.title.empty()) {
      std::size_t title_need = display_width(options.title) + 4;
      // A title needs its width plus 4 columns (two blanks and one rule character on each side)
      // within the span, so fitting never makes the box too narrow for its title.
      if (title_need > widest + 2 * options.pad_x) widest = title_need - 2 * options.pad_x;
    }
    inner = std::min(max_inner, std::max<std::size_t>(widest, 1));
  }
  // Wrapped again at the final inner width; in the fit case inner is at least the widest wrapped
  // line, so the lines match the first wrap.
  std::vector<std::string> lines = wrap_text(content, inner);
  std::size_t span = inner + 2 * options.pad_x;  // columns between the corners

  auto border = [&](std::string_view s) { return style.apply(options.border, s); };
  std::string out;
  // Top border with the title.
  std::string top;
  // A title wider than the span minus its two blanks is dropped, and the top border is drawn
  // plain.
  if (options.title.empty() || display_width(options.title) + 2 > span) {
    top = border("╭" + repeat("─", span) + "╮");
  } else {
    std::size_t title_width = display_width(options.title) + 2;
    // A left-aligned title keeps one rule character before it; a centred one puts the odd column
    // on the right.
    std::size_t left = options.title_left ? 1 : (span - title_width) / 2;
    std::size_t right = span - title_width - left;
    top = border("╭" + repeat("─", left)) + " " + options.title + " " +
          border(repeat("─", right) + "╮");
  }
  out += top + "\n";
  std::string side = border("│");
  std::string blank_row = side + std::string(span, ' ') + side + "\n";
  for (std::size_t k = 0; k < options.pad_y; ++k) out += blank_row;
  std::string margin(options.pad_x, ' ');
  for (const std::string& line : lines) {
    out += side + margin + pad_right(line, inner) + margin + side + "\n";
  }
  for (std::size_t k = 0; k < options.pad_y; ++k) out += blank_row;
  out += border("╰" + repeat("─", span) + "╯") + "\n";
  return out;
}

std::string table(const std::vector<std::vector<std::string>>& rows, const TableOptions& options,
                  const Style& style) {
  // The column count is the longest of the header row and any data row, and short rows get empty
  // cells; with no headers and no cells the result is "".
  std::size_t columns = options.headers.size();
  for (const auto& row : rows) columns = std::max(columns, row.size());
  if (columns == 0) return {};
  auto cell = [](const std::vector<std::string>& row, std::size_t c) -> std::string {
    return c < row.size() ? row[c] : std::string();
  };
  // Natural widths are the widest line in any cell, at least 1, raised to each column's min_widths
  // entry; wrapping at 1000000 splits only at newlines.
  std::vector<std::size_t> widths(columns, 1);
  auto widen = [&](const std::string& text, std::size_t c) {
    for (const std::string& line : wrap_text(text, 1000000)) {
      widths[c] = std::max(widths[c], display_width(line));
    }
  };
  for (std::size_t c = 0; c < columns; ++c) {
    widen(cell(options.headers, c), c);
    if (c < options.min_widths.size()) widths[c] = std::max(widths[c], options.min_widths[c]);
  }
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < columns; ++c) widen(cell(row, c), c);
  }
  // Frame and padding take 3 columns per column plus one.
  auto total = [&] {
    // E.g. widths 10, 8 and 40 give 58 + 3 × 3 + 1 = 68.
    return std::accumulate(widths.begin(), widths.end(), std::size_t{0}) + 3 * columns + 1;
  };
  // Columns above their minimum give way first, the widest first; then any.
  auto min_of = [&](std::size_t c) {
    return c < options.min_widths.size() ? std::max<std::size_t>(options.min_widths[c], 3) : 3;
  };
  // Each step narrows the widest column above its floor by one; ties go to the leftmost column.
  // The first pass keeps each column's minimum (at least 3), the second only 3; e.g. 68 against a
  // max_width of 60 narrows 40 to 32. If every column reaches 3, the table stays wider than
  // max_width.
  for (bool respect_minimum : {true, false}) {
    while (total() > options.max_width) {
      std::size_t pick = columns;
      for (std::size_t c = 0; c < columns; ++c) {
        std::size_t floor = respect_minimum ? min_of(c) : 3;
        if (widths[c] > floor && (pick == columns || widths[c] > widths[pick])) pick = c;
      }
      if (pick == columns) break;
      --widths[pick];
    }
  }

  // A heavy head is drawn only when requested and when there are headers.
  bool heavy = options.heavy_head && !options.headers.empty();
  auto frame = [&](std::string_view s) { return style.apply(options.border_codes, s); };
  auto horizontal = [&](std::string_view left, std::string_view fill, std::string_view mid,
                        std::string_view right) {
    std::string line(left);
    for (std::size_t c = 0; c < columns; ++c) {
      // Each column's fill covers its width plus the two padding blanks.
      line += repeat(fill, widths[c] + 2);
      line += c + 1 < columns ? mid : right;
    }
    return frame(line) + "\n";
  };
  auto row_lines = [&](const std::vector<std::string>& row, std::string_view bar,
                       const std::vector<std::string>* codes) {
    std::vector<std::vector<std::string>> wrapped(columns);
    std::size_t height = 1;
    for (std::size_t c = 0; c < columns; ++c) {
      std::string text = cell(row, c);
      // Header codes are applied before wrapping, so wrap_text carries the style onto every line
      // of the cell.
      if (codes && c < codes->size()) text = style.apply((*codes)[c], text);
      wrapped[c] = wrap_text(text, widths[c]);
      height = std::max(height, wrapped[c].size());
    }
    std::string out;
    // Every column gets the same number of lines; shorter cells are padded with blank lines so the
    // bars line up.
    for (std::size_t h = 0; h < height; ++h) {
      out += frame(bar);
      for (std::size_t c = 0; c < columns; ++c) {
        std::string part = h < wrapped[c].size() ? wrapped[c][h] : std::string();
        out += " " + pad_right(part, widths[c]) + " " + frame(bar);
      }
      out += "\n";
    }
    return out;
  };

  std::string out;
  if (heavy) {
    out += horizontal("┏", "━", "┳", "┓");
    out += row_lines(options.headers, "┃", &options.header_codes);
    out += horizontal("┡", "━", "╇", "┩");
  } else {
    out += horizontal("┌", "─", "┬", "┐");
    if (!options.headers.empty()) {
      out += row_lines(options.headers, "│", &options.header_codes);
      out += horizontal("├", "─", "┼", "┤");
    }
  }
  for (const auto& row : rows) out += row_lines(row, "│", nullptr);
  out += horizontal("└", "─", "┴", "┘");
  return out;
}

}  // namespace quorvan::cli
