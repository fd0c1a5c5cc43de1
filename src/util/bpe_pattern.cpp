#include "util/bpe_pattern.hpp"

#include <initializer_list>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "util/unicode16_classes.hpp"

namespace quorvan::bpe {

namespace {

// White space as Unicode's White_Space property defines it. PCRE2's \s also
// counts every Z character but leaves out U+0085, so the patterns spell the
// set out instead.
constexpr std::string_view WS =
    "\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}"
    "\\x{205F}\\x{3000}";
constexpr std::string_view CONTRACTIONS = "(?i:'s|'t|'re|'ve|'m|'ll|'d)";

constexpr std::string_view CL100K_TEMPLATE =
    "{C}|[^\\r\\n{L}{N}]?[{L}]+|[{N}]{1,3}| ?[^{WS}{L}{N}]+[\\r\\n]*|[{WS}]*[\\r\\n]+"
    "|[{WS}]+(?![^{WS}])|[{WS}]+";

constexpr std::string_view O200K_TEMPLATE =
    "[^\\r\\n{L}{N}]?[{UPPER}]*[{LOWER}]+{C}?|[^\\r\\n{L}{N}]?[{UPPER}]+[{LOWER}]*{C}?"
    "|[{N}]{1,3}| ?[^{WS}{L}{N}]+[\\r\\n/]*|[{WS}]*[\\r\\n]+|[{WS}]+(?![^{WS}])|[{WS}]+";

// Builds a pattern from a template in which {L}, {N}, {UPPER}, {LOWER} and
// {WS} stand for the contents of a character class and {C} for the
// contractions.
std::string expand(std::string_view tmpl) {
  const std::string letter = split_class(SplitClass::LETTER);
  const std::string number = split_class(SplitClass::NUMBER);
  const std::string upper = split_class(SplitClass::UPPER);
  const std::string lower = split_class(SplitClass::LOWER);
  const std::pair<std::string_view, std::string_view> names[] = {
      {"{L}", letter},    {"{N}", number}, {"{UPPER}", upper},
      {"{LOWER}", lower}, {"{WS}", WS},    {"{C}", CONTRACTIONS}};
  std::string out;
  for (std::size_t i = 0; i < tmpl.size();) {
    bool replaced = false;
    for (const auto& [name, value] : names) {
      if (tmpl.substr(i, name.size()) == name) {
        out += value;
        i += name.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += tmpl[i++];
  }
  return out;
}

// The pieces one after another (appended, not added pairwise: GCC 12 warns
// falsely on chains of string temporaries once they are inlined).
std::string joined(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (const std::string_view piece : pieces) out += piece;
  return out;
}

}  // namespace

std::string split_class(SplitClass which) {
  using namespace unicode16;
  switch (which) {
    case SplitClass::LETTER:
      return joined({"\\p{L}", LETTER});
    case SplitClass::NUMBER:
      return joined({"\\p{N}", NUMBER});
    case SplitClass::WHITESPACE:
      return std::string(WS);
    case SplitClass::UPPER:
      return joined({"\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}", UPPERCASE_LETTER, TITLECASE_LETTER,
                     MODIFIER_LETTER, OTHER_LETTER, MARK});
    case SplitClass::LOWER:
      return joined(
          {"\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}", LOWERCASE_LETTER, MODIFIER_LETTER, OTHER_LETTER, MARK});
  }
  throw std::invalid_argument("unknown split class");
}

std::string split_pattern(std::string_view encoding) {
  if (encoding == "cl100k_base") return expand(CL100K_TEMPLATE);
  if (encoding == "o200k_base") return expand(O200K_TEMPLATE);
  throw std::runtime_error("unknown encoding: " + std::string(encoding));
}

}  // namespace quorvan::bpe
