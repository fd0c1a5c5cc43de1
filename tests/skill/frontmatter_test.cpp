/*
 * Tests the skill front-matter helpers. extract_frontmatter finds the YAML block between two "---"
 * marker lines and the offset where the body starts. parse_yaml_mapping reads that YAML into an
 * ordered_json object using YAML 1.1 scalar rules, and it refuses unknown tags, deep nesting and
 * oversized input. parse_frontmatter_value flattens a value to one line of text. emit_yaml_block
 * writes JSON back as YAML, and parse_yaml_mapping must read that YAML back to the same value.
 */
#include "skill/frontmatter.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvan::skill {
namespace {

// One row of the table: a yaml of nullopt means no block may be found, and body is the expected
// text from body_pos to the end of text.
struct ExtractCase {
  std::string text;
  std::optional<std::string> yaml;
  std::string body;
};

class ExtractFrontmatter : public ::testing::TestWithParam<ExtractCase> {};

TEST_P(ExtractFrontmatter, FindsTheBlockBetweenTheMarkers) {
  const auto& c = GetParam();
  auto match = extract_frontmatter(c.text);
  ASSERT_EQ(match.has_value(), c.yaml.has_value());
  if (!match) return;
  EXPECT_EQ(match->yaml, *c.yaml);
  // body_pos indexes the original text and points just past the closing marker, so the newline
  // after it belongs to the body: "---\nname: a\n---\nbody" leaves "\nbody".
  EXPECT_EQ(c.text.substr(match->body_pos), c.body);
}

// Rows cover spaces after the opening marker and a blank line before the YAML, and CRLF input,
// where only '\n' splits lines so "name: a\r" keeps its '\r'. Only the first closing marker
// counts. A blank line between the markers gives "", while adjacent markers, a leading space, text
// after "---", a missing closing marker or empty input give no block.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExtractFrontmatter,
    ::testing::Values(ExtractCase{"---\nname: a\n---\nbody", "name: a", "\nbody"},
                      ExtractCase{"---  \n\nname: a\n---", "name: a", ""},
                      ExtractCase{"---\r\nname: a\r\n---\r\n", "name: a\r", "\r\n"},
                      ExtractCase{"---\na: 1\n---\nb\n---\n", "a: 1", "\nb\n---\n"},
                      ExtractCase{"---\n\n---\n", "", "\n"},
                      ExtractCase{" ---\nname: a\n---\n", std::nullopt, ""},
                      ExtractCase{"---name: a\n---\n", std::nullopt, ""},
                      ExtractCase{"---\nname: a\n", std::nullopt, ""},
                      ExtractCase{"---\n---\n", std::nullopt, ""},
                      ExtractCase{"", std::nullopt, ""}));

// YAML 1.1 rules: yes/Off are booleans, 0x1F is 31, a leading 0 makes 010 octal (8), and
// underscores are dropped, so 1_000 is 1000. Quoting or !!str keeps text, a date stays a string,
// and an integer too large for a number stays as its digits.
TEST(ParseYaml, PlainScalarsResolveAsYaml11) {
  auto parsed = parse_yaml_mapping(
      "a: yes\nb: Off\nc: 0x1F\nd: 010\ne: 1_000\nf: 1.5\ng: ~\nh: \"yes\"\ni: !!str 12\n"
      "j: .inf\nk: 2024-01-02\nl: 99999999999999999999\nm: -7\n",
      "test");
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  const ordered_json& v = parsed.value();
  EXPECT_EQ(v["a"], true);
  EXPECT_EQ(v["b"], false);
  EXPECT_EQ(v["c"], 31);
  EXPECT_EQ(v["d"], 8);
  EXPECT_EQ(v["e"], 1000);
  EXPECT_EQ(v["f"], 1.5);
  EXPECT_TRUE(v["g"].is_null());
  EXPECT_EQ(v["h"], "yes");
  EXPECT_EQ(v["i"], "12");
  EXPECT_TRUE(std::isinf(v["j"].get<double>()));
  EXPECT_EQ(v["k"], "2024-01-02");
  EXPECT_EQ(v["l"], "99999999999999999999");
  EXPECT_EQ(v["m"], -7);
}

// Each row is wrapped as "v: <text>\n". A bare prefix ("0b", "0x") or a non-octal digit ("08")
// stays text. An exponent counts only with a dot and a sign ("1.0e+2" is 100, "1.0e2" and "1e+2"
// stay text). A leading underscore blocks a number, but trailing ones are dropped ("1__" is 1).
TEST(ParseYaml, NumberFormsAtTheirEdges) {
  const struct {
    const char* text;
    ordered_json expected;
  } cases[] = {
      {"0b101", 5},
      {"0b", "0b"},
      {"-0x1f", -31},
      {"0x", "0x"},
      {"+0", 0},
      {"0_7", 7},
      {"08", "08"},
      {"1_0.5", 10.5},
      {"1.", 1.0},
      {".5", 0.5},
      {".", "."},
      {"-.", "-."},
      {"1.0e+2", 100.0},
      {"1.0e2", "1.0e2"},
      {"1e+2", "1e+2"},
      {"-.nan", "-.nan"},
      {"2024-1-2", "2024-1-2"},
      {"_1", "_1"},
      {"1__", 1},
  };
  for (const auto& c : cases) {
    auto parsed = parse_yaml_mapping(std::string("v: ") + c.text + "\n", "test");
    ASSERT_TRUE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.value()["v"], c.expected) << c.text;
  }
  // NaN is checked apart from the table because NaN never compares equal, so EXPECT_EQ could not
  // match it.
  auto nan = parse_yaml_mapping("v: .NaN\n", "test");
  ASSERT_TRUE(nan.ok());
  EXPECT_TRUE(std::isnan(nan.value()["v"].get<double>()));
}

// An empty document, a sequence, a plain scalar and null all succeed as an empty object rather
// than an error.
TEST(ParseYaml, NonMappingDocumentsCountAsEmpty) {
  for (const char* text : {"", "- a\n- b\n", "just text", "~"}) {
    auto parsed = parse_yaml_mapping(text, "test");
    ASSERT_TRUE(parsed.ok()) << text;
    EXPECT_EQ(parsed.value(), ordered_json::object()) << text;
  }
}

// Each row must fail with a message holding the given part. Language-specific and custom tags are
// refused, as is a !!int tag on non-digits. A self-referencing alias and 100 nested brackets both
// hit the depth limit of 64, and an unclosed flow list names the source "test". "a: " plus
// kMaxFrontmatterBytes characters is 3 bytes over the size cap.
TEST(ParseYaml, RefusesUnsafeOrUnboundedInput) {
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  struct Case {
    std::string yaml;
    const char* message_part;
  } cases[] = {
      {"a: !!python/object:os.system x\n", "unsupported tag"},
      {"a: !custom x\n", "unsupported tag"},
      {"a: !!int twelve\n", "not a valid !!int"},
      {"a: &a [*a]\n", "nests deeper than 64"},
      {"a: " + deep + "\n", "nests deeper than 64"},
      {"a: [1\n", "Invalid YAML in test"},
      {"a: " + std::string(kMaxFrontmatterBytes, 'x'), "larger than"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_yaml_mapping(c.yaml, "test");
    ASSERT_FALSE(parsed.ok()) << c.yaml.substr(0, 40);
    EXPECT_NE(parsed.error().message.find(c.message_part), std::string::npos)
        << parsed.error().message;
  }
}

// An alias to an anchored mapping is copied into place, so "copy" reads the same x: 1 as "base".
TEST(ParseYaml, SharedAliasesWithinTheLimitAreExpanded) {
  auto parsed = parse_yaml_mapping("base: &b {x: 1}\ncopy: *b\n", "test");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed.value()["copy"]["x"], 1);
}

// List items are joined with single spaces, and a mapping contributes its values, so ["Reads
// files.", {"when": "asked"}] gives "Reads files. asked". A number gives its text, but 0, null and
// an empty object all give "".
TEST(FrontmatterValue, FlattensListsAndMappings) {
  EXPECT_EQ(parse_frontmatter_value(ordered_json::parse(R"(["Reads files.", {"when": "asked"}])")),
            "Reads files. asked");
  EXPECT_EQ(parse_frontmatter_value("text"), "text");
  EXPECT_EQ(parse_frontmatter_value(42), "42");
  EXPECT_EQ(parse_frontmatter_value(nullptr), "");
  EXPECT_EQ(parse_frontmatter_value(0), "");
  EXPECT_EQ(parse_frontmatter_value(ordered_json::object()), "");
}

// The strings that look like booleans, numbers, null or dates must come out quoted to read back as
// strings. An empty mapping is written inline as "{}". The block has no trailing newline,
// non-ASCII text is written unescaped, nesting indents by two spaces, and "yes" is quoted.
TEST(EmitYaml, ValuesReadBackUnchanged) {
  ordered_json value = ordered_json::parse(R"({
    "name": "x",
    "text_true": "true", "text_num": "123", "text_null": "null", "text_date": "2024-01-02",
    "colon": "a: b", "hash": "a #b", "dash": "- item", "quote": "say \"hi\"",
    "multi": "line one\nline two", "unicode": "Grüße 你好", "tab": "a\tb", "empty": "",
    "ctrl": "bell\u0007", "sep": "x\u2028y", "lead": " padded ",
    "num": 3, "neg": -2, "real": 2.5, "big": 1e100, "flag": false, "none": null,
    "list": ["a", 1, {"k": "v", "k2": [1, 2]}, [], {}], "nested": {"deep": {"deeper": "yes"}},
    "empty_map": {}, "empty_list": []
  })");
  const std::string yaml = emit_yaml_block(value);
  EXPECT_NE(yaml.find("empty_map: {}\n"), std::string::npos) << yaml;
  EXPECT_NE(yaml.back(), '\n');
  auto parsed = parse_yaml_mapping(yaml, "emitted");
  ASSERT_TRUE(parsed.ok()) << parsed.error().message << "\n" << yaml;
  EXPECT_EQ(parsed.value(), value) << yaml;
  EXPECT_NE(yaml.find("unicode: Grüße 你好\n"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("nested:\n  deep:\n    deeper: \"yes\"\n"), std::string::npos) << yaml;
}

}  // namespace
}  // namespace quorvan::skill
