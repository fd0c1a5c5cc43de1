// The pre-tokenisation of the byte-pair encodings, written by hand: cuts a
// text into the pieces that the encoding's split pattern (bpe_pattern.hpp)
// matches one after the other, at the same places, without a regex engine.
//
// Each step looks at the code point at the cursor and takes the first
// alternative of the pattern that matches there, reproducing the pattern's
// greedy runs and its one backtracking case (o200k_base's "upper letters,
// then lower letters" word whose last letter belongs to both sets). Every
// step reads each code point of the piece a bounded number of times, so a
// text is split in linear time.
//
// The character classes come from a generated table (bpe_split_table.cpp)
// that holds, per range of code points, the classes PCRE2 gives them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorvan::bpe {

// Class bits of a code point.
inline constexpr std::uint8_t C_LETTER = 1;  // \p{L}
inline constexpr std::uint8_t C_NUMBER = 2;  // \p{N}
inline constexpr std::uint8_t C_SPACE = 4;   // White_Space
inline constexpr std::uint8_t C_UPPER = 8;   // Lu Lt Lm Lo M
inline constexpr std::uint8_t C_LOWER = 16;  // Ll Lm Lo M

namespace detail {
struct ClassRange {
  std::uint32_t first, last;
  std::uint8_t flags;
};
extern const ClassRange CLASS_RANGES[];
extern const std::size_t CLASS_RANGE_COUNT;
// Flat table of the class bits of U+0000..U+3FFFF (built on first use).
extern const std::uint8_t* const& low_classes();
inline constexpr std::uint32_t LOW_LIMIT = 0x40000;
std::uint8_t high_classes(std::uint32_t cp);
}  // namespace detail

// The class bits of a code point.
inline std::uint8_t classes_of(std::uint32_t cp) {
  return cp < detail::LOW_LIMIT ? detail::low_classes()[cp] : detail::high_classes(cp);
}

enum class SplitRules { CL100K, O200K };

// Cuts valid UTF-8 text (callers sanitise first) into pieces.
class Splitter {
 public:
  explicit Splitter(SplitRules rules) : rules_(rules) {}

  // Calls on_piece(const char* data, std::size_t size) for each piece, in order.
  template <class OnPiece>
  void split(std::string_view text, OnPiece&& on_piece) const {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    const std::uint8_t* table = detail::low_classes();
    std::size_t i = 0;
    while (i < n) {
      const std::size_t end =
          rules_ == SplitRules::CL100K ? next_cl100k(s, i, n, table) : next_o200k(s, i, n, table);
      on_piece(text.data() + i, end - i);
      i = end;
    }
  }

  // The end of the piece that starts at `i` (i < n).
  static std::size_t next_cl100k(const unsigned char* s, std::size_t i, std::size_t n,
                                 const std::uint8_t* table);
  static std::size_t next_o200k(const unsigned char* s, std::size_t i, std::size_t n,
                                const std::uint8_t* table);

 private:
  SplitRules rules_;
};

}  // namespace quorvan::bpe
