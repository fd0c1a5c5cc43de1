// The hand-written splitter against the encodings' split patterns run by
// PCRE2: every code point's classes, a table of tricky texts, every code
// point in a few contexts, and seeded random texts over a tricky alphabet.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "util/bpe_split.hpp"
#include "util/utf8_encode.hpp"

#include <gtest/gtest.h>
#include <pcre2.h>

#include <random>
#include <string>
#include <vector>

#include "util/bpe_encoding.hpp"
#include "util/bpe_pattern.hpp"
#include "util/resources.hpp"

namespace quorvan {
namespace {

// Each encoding loads once, on first use. Any name other than cl100k_base gives o200k_base.
const BpeEncoding& encoding(const std::string& name) {
  static auto cl = BpeEncoding::load("cl100k_base", assets_dir());
  static auto o2 = BpeEncoding::load("o200k_base", assets_dir());
  return name == "cl100k_base" ? *cl : *o2;
}

std::string utf8(std::uint32_t cp) {
  std::string out;
  quorvan::append_utf8(out, cp);
  return out;
}

// True for Unicode scalar values: code points up to U+10FFFF that lie outside the surrogate range
// D800–DFFF, which UTF-8 cannot encode.
bool is_scalar(std::uint32_t cp) {
  return cp < 0xD800 || (cp > 0xDFFF && cp <= 0x10FFFF);
}

// The first difference between the splitter's pieces and the pattern's, "" when none.
std::string first_difference(const std::string& name, const std::string& text) {
  // split is the hand-written splitter and split_by_pattern is the pattern's cut. The pieces are
  // compared index by index up to the shorter list.
  const auto ours = encoding(name).split(text);
  const auto reference = encoding(name).split_by_pattern(text);
  for (std::size_t i = 0; i < ours.size() && i < reference.size(); ++i) {
    if (ours[i] != reference[i]) {
      return name + ": piece " + std::to_string(i) + " is \"" + std::string(ours[i]) +
             "\", the pattern cuts \"" + std::string(reference[i]) + "\"";
    }
  }
  // This branch is reached only when one list is a prefix of the other, so only the counts differ.
  if (ours.size() != reference.size())
    return name + ": " + std::to_string(ours.size()) + " pieces, the pattern cuts " +
           std::to_string(reference.size());
  return "";
}

TEST(BpeSplit, EveryCodePointHasThePatternsClasses) {
  // Pairs each class of the split pattern with the bit that classes_of sets for it.
  const std::pair<bpe::SplitClass, std::uint8_t> classes[] = {
      {bpe::SplitClass::LETTER, bpe::C_LETTER},
      {bpe::SplitClass::NUMBER, bpe::C_NUMBER},
      {bpe::SplitClass::WHITESPACE, bpe::C_SPACE},
      {bpe::SplitClass::UPPER, bpe::C_UPPER},
      {bpe::SplitClass::LOWER, bpe::C_LOWER}};
  // One match-data block is reused for every match and freed after the loop.
  pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
  for (const auto& [which, bit] : classes) {
    const std::string pattern = "[" + bpe::split_class(which) + "]";
    int error = 0;
    PCRE2_SIZE offset = 0;
    // ANCHORED lets the bracket class match only at offset 0. UTF with UCP makes PCRE2 read the
    // text as UTF-8 and apply Unicode properties to the class.
    pcre2_code* code =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                      PCRE2_UTF | PCRE2_UCP | PCRE2_ANCHORED, &error, &offset, nullptr);
    ASSERT_NE(code, nullptr);
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    std::size_t wrong = 0;
    // Each scalar value is encoded alone and matched. Every mismatch is counted, but only the
    // first five are reported, which keeps the output short.
    for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
      if (!is_scalar(cp)) continue;
      const std::string text = utf8(cp);
      const bool in_class = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()),
                                        text.size(), 0, 0, data, nullptr) >= 0;
      if (in_class != ((bpe::classes_of(cp) & bit) != 0) && ++wrong <= 5)
        ADD_FAILURE() << "class bit " << int(bit) << " of U+" << std::hex << cp;
    }
    EXPECT_EQ(wrong, 0u);
    pcre2_code_free(code);
  }
  pcre2_match_data_free(data);
}

TEST(BpeSplit, TrickyTextsCutLikeThePattern) {
  const std::string texts[] = {
      "",
      "a",
      "I'm here, you're there; they'LL've it'S 'd 'x",
      "'s's'S'ſ'ſa 'ſ x'ſ",
      "don't DON'T Don'T don'T",
      "  leading",
      "trailing  ",
      "a   b",
      "a \t b",
      "\t\tx",
      " \u00a0x",
      "\u3000\u3000x",
      "x\n\n  y",
      "x \n \n y",
      "\r\n\r\n",
      "a\r\n",
      "\n",
      " \n",
      "\u0085\u0085a",
      "x\u2028\u2029y",
      "  \n",
      "\t",
      " ",
      "12345 x",
      "1234567",
      "١٢٣٤ ٥",
      "x2y",
      "3.14159",
      "½¾",
      "Ⅻ",
      "hello!!! world??? (yes)",
      " !!!\n\n",
      "!!!\r\n/x",
      "a/b//c\n/",
      "http://x.y/z",
      "getHTTPServer() HTTPServer XMLHttpRequest",
      "ABCdef ABC DEF aBC",
      "ǅungla ǅ",
      "ʰʰa",
      "ªbc",
      "Aʰ",
      "ʰA",
      "ABʰ'S",
      "中文's 中'S",
      "日本語テキスト",
      "é e\u0301 \u0301a \u0301 A\u0301B",
      "\u0301\u0301",
      "x\u0301'll",
      "Ο Λ λ ς Σ",
      "\xca\x95x \xca\x95X",
      "\u1c89\u1c8a \ua7cb\ua7cd",
      "\U00010D50\U00010D70",
      "emoji 😀👍🏽 👨‍👩‍👧‍👦 🇯🇵 1️⃣ ❤️‍🔥",
      "\U000E0100a \U000F0000 \U0010FFFF",
      "tab\tsep\tvalues\n",
      "x\u00a0\u00a0\u00a0y",
      "a\u200bb",
      "\u00a0'S",
      "mixed: Привет, мир! مرحبا 你好 x'LL",
  };
  for (const std::string& text : texts) {
    for (const char* name : {"cl100k_base", "o200k_base"})
      EXPECT_EQ(first_difference(name, text), "") << text;
  }
}

// Code points after, before and between the characters that the
// alternatives of the patterns turn on.
TEST(BpeSplit, EveryCodePointInContextCutsLikeThePattern) {
  // Every {} is replaced by the current code point, and the expansions for all code points join
  // into one long text. Each context therefore gives one comparison per encoding.
  const std::vector<std::string> contexts = {"'{}'s{}A{}a ", " {}\n{}{} {}1x", "{}'S{}/\r{}\t"};
  for (const std::string& context : contexts) {
    std::string text;
    for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
      // The two lowest planes whole; beyond them every sixteenth code point
      // (the ideograph blocks, tags and private use areas keep their class).
      if (!is_scalar(cp) || cp == 0 || (cp >= 0x20000 && cp % 16 != 0)) continue;
      const std::string c = utf8(cp);
      for (std::size_t i = 0; i < context.size(); ++i) {
        // A placeholder is two characters, so i skips the second brace.
        if (context.compare(i, 2, "{}") == 0) {
          text += c;
          ++i;
        } else {
          text += context[i];
        }
      }
    }
    for (const char* name : {"cl100k_base", "o200k_base"})
      EXPECT_EQ(first_difference(name, text), "") << context;
  }
}

TEST(BpeSplit, RandomTextsCutLikeThePattern) {
  const std::vector<std::string> alphabet = {
      "a",  "Z",  "'",        "s",      "S",          "ll",     "ſ",      " ",
      "  ", "\t", "\n",       "\r",     "\r\n",       "\u00a0", "\u3000", "\u0085",
      "1",  "٣",  "½",        "!",      "/",          "(",      "é",      "\u0301",
      "ʰ",  "ª",  "ǅ",        "中",     "ア",         "😀",      "\u200d", "\U000E0100",
      "Σ",  "ς",  "\xca\x95", "\u1c89", "\U00010D70", "-",      ".",      "_"};
  // The fixed seed makes every run test the same 20000 texts.
  std::mt19937 rng(20240501);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    // The length counts alphabet entries, 1 to 24. Many entries are several bytes or characters
    // long.
    const int length = 1 + static_cast<int>(rng() % 24);
    for (int k = 0; k < length; ++k) text += alphabet[rng() % alphabet.size()];
    for (const char* name : {"cl100k_base", "o200k_base"}) {
      const std::string difference = first_difference(name, text);
      // ASSERT stops at the first failing text. PrintToString shows it escaped, so control
      // characters and odd bytes are visible.
      ASSERT_EQ(difference, "") << "text: " << ::testing::PrintToString(text);
    }
  }
}

// Long runs are split in one pass (a 1 MB run of one class stays one piece or
// a handful of pieces).
TEST(BpeSplit, LongRunsOfOneClass) {
  // 1 << 20 gives a run of 1048576 letters or spaces. The marks are 100000 combining acute accents
  // with no base character.
  const std::string letters(1 << 20, 'a'), spaces(1 << 20, ' '), marks = [] {
    std::string m;
    for (int i = 0; i < 100000; ++i) m += "\u0301";
    return m;
  }();
  for (const char* name : {"cl100k_base", "o200k_base"}) {
    EXPECT_EQ(encoding(name).split(letters).size(), 1u);
    EXPECT_EQ(encoding(name).split(spaces).size(), 1u);  // the end of the text follows
    // A following letter splits the space run in two, because the last space goes with x.
    EXPECT_EQ(encoding(name).split(spaces + "x").size(), 2u);
    // The bare marks on either side of a letter are checked against the pattern rather than
    // against a fixed count.
    EXPECT_EQ(first_difference(name, marks + "a" + marks), "");
  }
}

}  // namespace
}  // namespace quorvan
