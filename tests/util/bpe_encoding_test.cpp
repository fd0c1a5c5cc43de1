/*
 * Tests the byte-pair tokenizer for the two shipped encodings. It checks counts and encodings
 * against a fixture table, known token ids, the pre-split into pieces, invalid UTF-8, very long
 * runs and special-token detection. RankTable is tested on its own: parsing rank lines, refusing
 * bad ones, and the binary copy that load_cached writes into a cache folder and map_binary reads
 * back, including damaged and stale copies. The encodings load once and are shared through
 * function-local statics.
 */
#include "util/bpe_encoding.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/temp_dir.hpp"
#include "test_paths.hpp"
#include "util/json_util.hpp"
#include "util/resources.hpp"

namespace quorvan {
namespace {

// The statics load each encoding on first call and keep it for the whole run. Any name other than
// cl100k_base returns o200k_base.
const BpeEncoding& encoding(const std::string& name) {
  static auto cl = BpeEncoding::load("cl100k_base", assets_dir());
  static auto o2 = BpeEncoding::load("o200k_base", assets_dir());
  return name == "cl100k_base" ? *cl : *o2;
}

json reference_counts() {
  std::ifstream in(std::string(QUORVAN_TEST_FIXTURES_DIR) + "/tokens/reference_counts.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return json::parse(ss.str());
}

// Counts taken from the reference tokenizer for prose, CJK, emoji sequences,
// combining marks, white-space and digit runs, code and random Unicode.
TEST(BpeEncoding, CountsMatchReferenceTable) {
  json cases = reference_counts();
  // Needing more than 40 rows keeps an empty or truncated fixture from passing by checking
  // nothing.
  ASSERT_GT(cases.size(), 40u);
  for (const char* name : {"cl100k_base", "o200k_base"}) {
    for (const auto& c : cases) {
      const std::string text = c["text"];
      // Each row holds the text and one expected count per encoding name. Both count and encode
      // are compared, so the counting path and the full encoding each match the table.
      EXPECT_EQ(encoding(name).count(text), c[name].get<std::size_t>()) << name << ": " << text;
      EXPECT_EQ(encoding(name).encode(text).size(), c[name].get<std::size_t>()) << name;
    }
  }
}

// Long texts count their merged pieces through a memo of piece counts; the
// counts equal those of encoding, which merges every piece.
TEST(BpeEncoding, LongTextsCountAsTheyEncode) {
  const char* words[] = {" zxqvy", " Привет",      " 日本語テキスト", "      ",  "\t\t\n", " the",
                         " naïve", "😀👍🏽", " quorvanesque",   "1234567", "x'LL",   " ab"};
  std::string text;
  // A fixed seed and a linear congruential step give the same text on every run. Bits from 16 up
  // pick the word, because the low bits of such a generator repeat quickly.
  unsigned state = 7;
  while (text.size() < 60000) {
    state = state * 1103515245u + 12345u;
    text += words[(state >> 16) % std::size(words)];
  }
  for (const char* name : {"cl100k_base", "o200k_base"})
    EXPECT_EQ(encoding(name).count(text), encoding(name).encode(text).size()) << name;
}

TEST(BpeEncoding, KnownTokenIds) {
  // "hello world" in cl100k_base is [15339, 1917].
  EXPECT_EQ(encoding("cl100k_base").encode("hello world"), (std::vector<Rank>{15339, 1917}));
  EXPECT_EQ(encoding("cl100k_base").encode("'s"), (std::vector<Rank>{596}));
}

TEST(BpeEncoding, SplitCutsLikeThePattern) {
  struct Case {
    const char* encoding;
    std::string text;
    std::vector<std::string_view> pieces;
  };
  // Rows give the pieces split cuts before any merging. Digit runs break into groups of at most
  // three, and a space run leaves its last space to lead the next word. In o200k_base an
  // upper-case run stays joined to the capitalised word it ends in.
  const Case cases[] = {
      {"cl100k_base", "I'm here", {"I", "'m", " here"}},
      {"cl100k_base", "12345 x", {"123", "45", " x"}},
      {"cl100k_base", "a   b", {"a", "  ", " b"}},
      {"cl100k_base", "x\n\n  y", {"x", "\n\n", " ", " y"}},
      {"cl100k_base", "a \xc2\x85 b", {"a", " \xc2\x85", " b"}},  // U+0085 is white space
      {"o200k_base", "HTTPServer", {"HTTPServer"}},
      {"o200k_base", "getHTTPResponse", {"get", "HTTPResponse"}},
      {"o200k_base", "a/b\n/", {"a", "/b", "\n", "/"}},
      {"o200k_base", "x.\n/", {"x", ".\n/"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(encoding(c.encoding).split(c.text), c.pieces) << c.encoding << ": " << c.text;
}

TEST(BpeEncoding, InvalidUtf8CountsAsReplacementCharacters) {
  for (const char* name : {"cl100k_base", "o200k_base"}) {
    const auto& enc = encoding(name);
    // A lone 0xFF byte counts as one replacement character.
    EXPECT_EQ(enc.count("ab\xff"
                        "cd"),
              enc.count("ab\xEF\xBF\xBD"
                        "cd"))
        << name;
    // A truncated multi-byte prefix counts as one replacement character per byte, so two here.
    EXPECT_EQ(enc.count("\xe4\xbd"), enc.count("\xEF\xBF\xBD\xEF\xBF\xBD")) << name;
    // One hundred stray continuation bytes count like one hundred replacement characters.
    EXPECT_EQ(enc.count(std::string(100, '\x80')), enc.count([] {
      std::string s;
      for (int i = 0; i < 100; ++i) s += "\xEF\xBF\xBD";
      return s;
    }()))
        << name;
  }
}

// All three counts work out to one token per eight letters: 200000 / 8 = 25000 and 1000000 / 8 =
// 125000.
TEST(BpeEncoding, LongRunsOfOneCharacter) {
  // The reference gives 25000 for 200000 letters "a" in both encodings.
  EXPECT_EQ(encoding("cl100k_base").count(std::string(200000, 'a')), 25000u);
  EXPECT_EQ(encoding("o200k_base").count(std::string(200000, 'a')), 25000u);
  // One piece of a million bytes still merges to a handful of tokens per 8 letters.
  EXPECT_EQ(encoding("cl100k_base").count(std::string(1000000, 'a')), 125000u);
}

// Detection depends on the encoding. The fim marker is special only in cl100k_base, and a marker
// with spaces inside does not match.
TEST(BpeEncoding, SpecialTokenStringsAreDetected) {
  EXPECT_TRUE(encoding("cl100k_base").contains_special_token("x <|endoftext|> y"));
  EXPECT_TRUE(encoding("cl100k_base").contains_special_token("<|fim_middle|>"));
  EXPECT_FALSE(encoding("o200k_base").contains_special_token("<|fim_middle|>"));
  EXPECT_FALSE(encoding("cl100k_base").contains_special_token("<| endoftext |>"));
}

TEST(RankTable, ParsesAndFinds) {
  // Each line holds encoded bytes, a space and a rank. Ranks need not be consecutive, and find
  // returns NO_RANK for both absent and empty byte strings.
  RankTable t = RankTable::parse("YQ== 0\nYg== 1\nYWI= 7\n");
  EXPECT_EQ(t.size(), 3u);
  EXPECT_EQ(t.find("ab"), 7u);
  EXPECT_EQ(t.find("b"), 1u);
  EXPECT_EQ(t.find("abc"), NO_RANK);
  EXPECT_EQ(t.find(""), NO_RANK);
}

TEST(RankTable, RejectsMalformedLines) {
  // The bad rows are: no rank, a non-numeric rank, a character outside the encoding's alphabet, no
  // bytes, and an eleven-digit rank. Each must throw runtime_error.
  for (const char* bad : {"YQ==\n", "YQ== x1\n", "Y!== 3\n", " 3\n", "YQ== 99999999999\n"})
    EXPECT_THROW(RankTable::parse(bad), std::runtime_error) << bad;
}

TEST(BpeEncoding, MappedRankTablesCountLikeParsedOnes) {
  testing::TempDir cache;
  json cases = reference_counts();
  for (const char* name : {"cl100k_base", "o200k_base"}) {
    // The first load writes the binary copy, the second maps it.
    BpeEncoding::load(name, assets_dir(), cache.path());
    auto mapped = BpeEncoding::load(name, assets_dir(), cache.path());
    EXPECT_EQ(mapped->ranks().size(), encoding(name).ranks().size());
    for (const auto& c : cases) {
      const std::string text = c["text"];
      EXPECT_EQ(mapped->count(text), c[name].get<std::size_t>()) << name << ": " << text;
    }
  }
  // The cache ends up holding exactly one .ranks file per encoding.
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(cache.path())) {
    EXPECT_EQ(entry.path().extension(), ".ranks");
    ++files;
  }
  EXPECT_EQ(files, 2u);
}

TEST(RankTable, BinaryCopyFollowsItsSourceAndSurvivesDamage) {
  namespace fs = std::filesystem;
  testing::TempDir dir;
  const fs::path source = dir.path() / "tiny.tiktoken";
  const fs::path cache = dir.path() / "cache";
  auto binary_files = [&] {
    std::vector<fs::path> found;
    if (fs::exists(cache))
      for (const auto& e : fs::directory_iterator(cache)) found.push_back(e.path());
    return found;
  };

  const std::string text = "YQ== 0\nYg== 1\nYWI= 7\n";
  testing::write_file(source, text);
  EXPECT_EQ(RankTable::load_cached(source, cache).find("ab"), 7u);  // written
  // Exactly one file exists, so its path can be taken straight from the listing.
  ASSERT_EQ(binary_files().size(), 1u);
  const fs::path binary = binary_files()[0];
  std::string contents = testing::read_file(binary);
  auto mapped = RankTable::map_binary(binary, text.size(), RankTable::content_hash(text));
  ASSERT_TRUE(mapped.has_value());
  EXPECT_EQ(mapped->find("ab"), 7u);
  EXPECT_EQ(mapped->find("b"), 1u);
  EXPECT_EQ(mapped->find("abc"), NO_RANK);
  EXPECT_EQ(mapped->size(), 3u);

  // Offsets past the arena in a damaged copy never lead a lookup outside it.
  std::string wild = contents;
  // Overwrites four-byte words every 16 bytes, starting at byte 68 and stopping four bytes short
  // of the end. The copy still maps, and lookups miss instead of reading elsewhere.
  for (std::size_t at = 64 + 4; at + 4 <= wild.size() - 4; at += 16)
    wild.replace(at, 4, "\xF0\xFF\xFF\xFF");
  testing::write_file(binary, wild);
  mapped = RankTable::map_binary(binary, text.size(), RankTable::content_hash(text));
  ASSERT_TRUE(mapped.has_value());
  EXPECT_EQ(mapped->find("ab"), NO_RANK);

  // Damaged copies (cut short, wrong magic, a header alone) are refused, and
  // a load rebuilds them.
  const std::string damaged[] = {contents.substr(0, contents.size() - 1), "XX" + contents.substr(2),
                                 contents.substr(0, 40)};
  // After each rebuild the file is byte-identical to the first copy, so the writer is
  // deterministic.
  for (const auto& bytes : damaged) {
    testing::write_file(binary, bytes);
    EXPECT_EQ(RankTable::load_cached(source, cache).find("ab"), 7u);
    EXPECT_EQ(testing::read_file(binary), contents);
  }

  // A changed source gets its own binary copy; the old one is never used for it.
  testing::write_file(source, "YQ== 0\nYg== 1\nYWI= 9\n");
  // The edited source gets a second file and the first one stays, so the cache now holds two.
  EXPECT_EQ(RankTable::load_cached(source, cache).find("ab"), 9u);
  EXPECT_EQ(binary_files().size(), 2u);

  // An unwritable cache folder only costs the parse.
  testing::write_file(dir.path() / "blocked", "");
  // "blocked" is a regular file, so the cache folder beneath it cannot be created. The load still
  // returns the parsed table.
  EXPECT_EQ(RankTable::load_cached(source, dir.path() / "blocked" / "sub").find("ab"), 9u);
  EXPECT_THROW(RankTable::load_cached(dir.path() / "missing.tiktoken", cache), std::runtime_error);
}

TEST(BpeEncoding, LoadFailsWithoutRankFile) {
  // Both a missing folder and an encoding name with no rank file throw runtime_error.
  EXPECT_THROW(BpeEncoding::load("cl100k_base", "/nonexistent-folder"), std::runtime_error);
  EXPECT_THROW(BpeEncoding::load("p50k_base", assets_dir()), std::runtime_error);
}

}  // namespace
}  // namespace quorvan
