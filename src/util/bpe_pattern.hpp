// The pre-tokenisation patterns of the byte-pair encodings, as PCRE2 regular
// expressions, and the character classes they are built from.
//
// The hand-written splitter (bpe_split.hpp) cuts where these patterns cut;
// the patterns stay the reference it is tested against, and the source of
// its character table (scripts/gen_split_classes.cpp).
#pragma once

#include <string>
#include <string_view>

namespace quorvan::bpe {

// The classes the patterns use, as the contents of a PCRE2 character class.
enum class SplitClass {
  LETTER,      // \p{L}
  NUMBER,      // \p{N}
  WHITESPACE,  // Unicode White_Space
  UPPER,       // Lu Lt Lm Lo M (o200k_base's leading part of a word)
  LOWER,       // Ll Lm Lo M (o200k_base's trailing part of a word)
};
std::string split_class(SplitClass which);

// The split pattern of "cl100k_base" or "o200k_base"; throws
// std::runtime_error for any other name.
std::string split_pattern(std::string_view encoding);

}  // namespace quorvan::bpe
