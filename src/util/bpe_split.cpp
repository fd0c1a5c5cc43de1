#include "util/bpe_split.hpp"

#include <algorithm>
#include <memory>

namespace quorvan::bpe {

namespace detail {

const std::uint8_t* const& low_classes() {
  static const std::uint8_t* const table = [] {
    // Leaked on purpose: read by every thread until the process ends.
    auto* t = new std::uint8_t[LOW_LIMIT]();
    for (std::size_t r = 0; r < CLASS_RANGE_COUNT; ++r) {
      const ClassRange& range = CLASS_RANGES[r];
      if (range.first >= LOW_LIMIT) break;
      const std::uint32_t last = std::min(range.last, LOW_LIMIT - 1);
      std::fill(t + range.first, t + last + 1, range.flags);
    }
    return static_cast<const std::uint8_t*>(t);
  }();
  return table;
}

std::uint8_t high_classes(std::uint32_t cp) {
  const ClassRange* end = CLASS_RANGES + CLASS_RANGE_COUNT;
  const ClassRange* it = std::upper_bound(
      CLASS_RANGES, end, cp, [](std::uint32_t c, const ClassRange& r) { return c < r.first; });
  if (it == CLASS_RANGES) return 0;
  --it;
  return cp <= it->last ? it->flags : 0;
}

}  // namespace detail

namespace {

constexpr std::size_t NONE = static_cast<std::size_t>(-1);

struct Char {
  std::uint32_t cp;
  std::uint32_t len;
  std::uint8_t cls;
};

// The code point at `i` (valid UTF-8, i < n) with its length and classes.
inline Char at(const unsigned char* s, std::size_t i, const std::uint8_t* table) {
  const unsigned char b = s[i];
  if (b < 0x80) return {b, 1, table[b]};
  std::uint32_t cp;
  std::uint32_t len;
  if (b < 0xE0) {
    cp = (b & 0x1Fu) << 6 | (s[i + 1] & 0x3Fu);
    len = 2;
  } else if (b < 0xF0) {
    cp = (b & 0x0Fu) << 12 | (s[i + 1] & 0x3Fu) << 6 | (s[i + 2] & 0x3Fu);
    len = 3;
  } else {
    cp =
        (b & 0x07u) << 18 | (s[i + 1] & 0x3Fu) << 12 | (s[i + 2] & 0x3Fu) << 6 | (s[i + 3] & 0x3Fu);
    len = 4;
  }
  return {cp, len, cp < detail::LOW_LIMIT ? table[cp] : detail::high_classes(cp)};
}

inline bool is_newline(std::uint32_t cp) {
  return cp == '\r' || cp == '\n';
}

// Length of (?i:'s|'t|'re|'ve|'m|'ll|'d) at `i`, 0 when none matches. Under
// Unicode case folding "s" also matches U+017F (long s).
inline std::size_t contraction(const unsigned char* s, std::size_t i, std::size_t n) {
  if (i + 1 >= n || s[i] != '\'') return 0;
  const unsigned char c = s[i + 1];
  const auto next_is = [&](char lower) {
    return i + 2 < n && (s[i + 2] | 0x20) == static_cast<unsigned char>(lower);
  };
  switch (c | 0x20) {
    case 's':
    case 't':
    case 'm':
    case 'd':
      return 2;
    case 'r':
    case 'v':
      return next_is('e') ? 3 : 0;
    case 'l':
      return next_is('l') ? 3 : 0;
    default:
      break;
  }
  if (c == 0xC5 && i + 2 < n && s[i + 2] == 0xBF) return 3;  // 'ſ
  return 0;
}

// End of the run of code points from `i` having any of `classes`.
inline std::size_t run_end(const unsigned char* s, std::size_t i, std::size_t n,
                           const std::uint8_t* table, std::uint8_t classes) {
  while (i < n) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      if (!(table[b] & classes)) break;
      ++i;
      continue;
    }
    const Char c = at(s, i, table);
    if (!(c.cls & classes)) break;
    i += c.len;
  }
  return i;
}

// \p{N}{1,3} from `i`, whose code point is a number.
inline std::size_t numbers_end(const unsigned char* s, std::size_t i, std::size_t n,
                               const std::uint8_t* table, std::uint32_t first_len) {
  std::size_t j = i + first_len;
  for (int k = 1; k < 3 && j < n; ++k) {
    const Char d = at(s, j, table);
    if (!(d.cls & C_NUMBER)) break;
    j += d.len;
  }
  return j;
}

// [^\s\p{L}\p{N}]+ then [\r\n]* (with `slash`, [\r\n/]*) from `j`, the
// optional leading space having been taken already.
inline std::size_t symbols_end(const unsigned char* s, std::size_t j, std::size_t n,
                               const std::uint8_t* table, bool slash) {
  while (j < n) {
    const Char d = at(s, j, table);
    if (d.cls & (C_LETTER | C_NUMBER | C_SPACE)) break;
    j += d.len;
  }
  while (j < n && (s[j] == '\r' || s[j] == '\n' || (slash && s[j] == '/'))) ++j;
  return j;
}

// The white-space alternatives, from `i` whose code point is white space:
// \s*[\r\n]+ (up to the run's last line break), else \s+(?!\S) (the run but
// its last code point, or the whole run at the end of the text), else \s+.
inline std::size_t spaces_end(const unsigned char* s, std::size_t i, std::size_t n,
                              const std::uint8_t* table) {
  std::size_t j = i, last_break = NONE, last_start = i, count = 0;
  while (j < n) {
    const Char d = at(s, j, table);
    if (!(d.cls & C_SPACE)) break;
    if (is_newline(d.cp)) last_break = j;
    last_start = j;
    j += d.len;
    ++count;
  }
  if (last_break != NONE) return last_break + 1;
  if (j == n || count == 1) return j;
  return last_start;
}

// [UPPER]*[LOWER]+ from `p`: the end of the match, NONE when there is none.
// When no lower-only letter follows the upper run, the pattern backtracks to
// the last code point of that run that is in both sets.
inline std::size_t cased_word_end(const unsigned char* s, std::size_t p, std::size_t n,
                                  const std::uint8_t* table) {
  std::size_t u = p, last_lower_end = NONE;
  while (u < n) {
    const Char d = at(s, u, table);
    if (!(d.cls & C_UPPER)) break;
    u += d.len;
    if (d.cls & C_LOWER) last_lower_end = u;
  }
  const std::size_t l = run_end(s, u, n, table, C_LOWER);
  return l > u ? l : last_lower_end;
}

inline std::size_t with_contraction(const unsigned char* s, std::size_t e, std::size_t n) {
  return e + contraction(s, e, n);
}

}  // namespace

std::size_t Splitter::next_cl100k(const unsigned char* s, std::size_t i, std::size_t n,
                                  const std::uint8_t* table) {
  const Char c = at(s, i, table);
  // (?i:'s|'t|'re|'ve|'m|'ll|'d)
  if (c.cp == '\'') {
    if (std::size_t k = contraction(s, i, n)) return i + k;
  }
  // [^\r\n\p{L}\p{N}]?\p{L}+
  if (c.cls & C_LETTER) return run_end(s, i + c.len, n, table, C_LETTER);
  if (!(c.cls & C_NUMBER) && !is_newline(c.cp) && i + c.len < n) {
    const Char d = at(s, i + c.len, table);
    if (d.cls & C_LETTER) return run_end(s, i + c.len + d.len, n, table, C_LETTER);
  }
  // \p{N}{1,3}
  if (c.cls & C_NUMBER) return numbers_end(s, i, n, table, c.len);
  // ` ?[^\s\p{L}\p{N}]+[\r\n]*`
  if (!(c.cls & C_SPACE)) return symbols_end(s, i, n, table, false);
  if (c.cp == ' ' && i + 1 < n) {
    const Char d = at(s, i + 1, table);
    if (!(d.cls & (C_LETTER | C_NUMBER | C_SPACE))) return symbols_end(s, i + 1, n, table, false);
  }
  return spaces_end(s, i, n, table);
}

std::size_t Splitter::next_o200k(const unsigned char* s, std::size_t i, std::size_t n,
                                 const std::uint8_t* table) {
  const Char c = at(s, i, table);
  const bool prefix = !(c.cls & (C_LETTER | C_NUMBER)) && !is_newline(c.cp) && i + c.len < n;
  // [^\r\n\p{L}\p{N}]?[UPPER]*[LOWER]+(?i:'s|...)?
  if (prefix) {
    if (std::size_t e = cased_word_end(s, i + c.len, n, table); e != NONE)
      return with_contraction(s, e, n);
  }
  if (c.cls & (C_UPPER | C_LOWER)) {
    if (std::size_t e = cased_word_end(s, i, n, table); e != NONE) return with_contraction(s, e, n);
  }
  // [^\r\n\p{L}\p{N}]?[UPPER]+[LOWER]*(?i:'s|...)? (no lower letter can follow here)
  if (prefix) {
    const std::size_t u = run_end(s, i + c.len, n, table, C_UPPER);
    if (u > i + c.len) return with_contraction(s, u, n);
  }
  if (c.cls & C_UPPER) return with_contraction(s, run_end(s, i, n, table, C_UPPER), n);
  // \p{N}{1,3}
  if (c.cls & C_NUMBER) return numbers_end(s, i, n, table, c.len);
  // ` ?[^\s\p{L}\p{N}]+[\r\n/]*`
  if (!(c.cls & C_SPACE)) return symbols_end(s, i, n, table, true);
  if (c.cp == ' ' && i + 1 < n) {
    const Char d = at(s, i + 1, table);
    if (!(d.cls & (C_LETTER | C_NUMBER | C_SPACE))) return symbols_end(s, i + 1, n, table, true);
  }
  return spaces_end(s, i, n, table);
}

}  // namespace quorvan::bpe
