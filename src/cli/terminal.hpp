// Terminal output: ANSI styles (off when NO_COLOR is set or the stream is not
// a terminal), display widths, word wrapping, rules, bordered panels and
// tables.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/utf8.hpp"

namespace quorvan::cli {

// SGR parameter texts.
namespace sgr {
inline constexpr std::string_view BOLD = "1";
inline constexpr std::string_view DIM = "2";
inline constexpr std::string_view ITALIC = "3";
inline constexpr std::string_view UNDERLINE = "4";
inline constexpr std::string_view STRIKE = "9";
inline constexpr std::string_view RED = "31";
inline constexpr std::string_view GREEN = "32";
inline constexpr std::string_view YELLOW = "33";
inline constexpr std::string_view BLUE = "34";
inline constexpr std::string_view MAGENTA = "35";
inline constexpr std::string_view CYAN = "36";
inline constexpr std::string_view WHITE = "37";
inline constexpr std::string_view BRIGHT_BLUE = "94";
inline constexpr std::string_view BRIGHT_CYAN = "96";
}  // namespace sgr

// Whether to colour output written to `fd`: not when NO_COLOR is set to a
// non-empty value, nor when `fd` is not a terminal, nor when TERM is "dumb".
bool colour_enabled(int fd);

// Columns of the terminal on `fd`; COLUMNS when it is not a terminal; 80
// without either.
int terminal_width(int fd);

class Style {
 public:
  explicit Style(bool colour = false) : colour_(colour) {}
  bool colour() const { return colour_; }
  // `text` wrapped in the SGR parameters `codes` ("1;36") and a reset; the
  // text alone without colour.
  std::string apply(std::string_view codes, std::string_view text) const;
  std::string bold(std::string_view text) const { return apply(sgr::BOLD, text); }
  std::string dim(std::string_view text) const { return apply(sgr::DIM, text); }

 private:
  bool colour_;
};

// Columns that `text` takes on a terminal: escape sequences take none,
// combining marks and zero-width characters none, wide (East Asian, emoji)
// characters two.
std::size_t display_width(std::string_view text);

// Shared with the other front ends (util/utf8.hpp).
using quorvan::sanitize_for_terminal;

// Splits `text` into lines of at most `width` columns, breaking at blanks
// where it can and inside words where it must. Escape sequences pass through
// and the style active at a break is carried over to the next line. New lines
// in `text` end lines.
std::vector<std::string> wrap_text(std::string_view text, std::size_t width);

// `text` followed by blanks up to `width` columns.
std::string pad_right(std::string_view text, std::size_t width);

// A full-width horizontal line with `title` centred in it.
std::string rule(std::string_view title, std::size_t width, const Style& style,
                 std::string_view colour);

struct PanelOptions {
  std::string title;                            // already styled; empty for none
  bool title_left = false;                      // at the left of the top border, else centred
  std::string border = std::string(sgr::CYAN);  // SGR codes of the frame
  std::size_t pad_x = 1;
  std::size_t pad_y = 0;
  bool fit = false;  // as narrow as the content allows, else `width`
  std::size_t width = 80;
};

// A rounded box around `content` (wrapped to the inner width), as lines
// joined with new lines and ending with one.
std::string panel(std::string_view content, const PanelOptions& options, const Style& style);

struct TableOptions {
  std::vector<std::string> headers;
  std::vector<std::string> header_codes;  // SGR codes per header cell
  std::vector<std::size_t> min_widths;    // per column
  std::string border_codes;               // SGR codes of the frame
  std::size_t max_width = 80;
  bool heavy_head = true;  // heavy rules around the header, else light everywhere
};

// A table with a header row; cells may hold styles and are wrapped to their
// column's width.
std::string table(const std::vector<std::vector<std::string>>& rows, const TableOptions& options,
                  const Style& style);

}  // namespace quorvan::cli
