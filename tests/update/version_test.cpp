/*
 * Tests parse_version in three ways: strict ordering through both < and > over lower/higher pairs,
 * equality of alternate spellings plus the normalised text from to_string, and refusal of
 * malformed input as an empty optional.
 */
#include <gtest/gtest.h>

#include "update/version.hpp"

namespace quorvan::update {
namespace {

// One row of a pair table. In the equality test the field names only mark the left and right
// spelling.
struct Ordered {
  const char* lower;
  const char* higher;
};

TEST(VersionTest, OrdersAsTheStandardDoes) {
  const Ordered cases[] = {
      {"0.1.0", "0.2.0"},      {"1.0", "1.0.1"},
      {"1.9", "1.10"},         {"1.0.dev1", "1.0a1"},
      {"1.0a1", "1.0a2"},      {"1.0a2", "1.0b1"},
      {"1.0b1", "1.0rc1"},     {"1.0rc1", "1.0"},
      {"1.0", "1.0.post1"},    {"1.0.post1.dev1", "1.0.post1"},
      {"1.0a1.dev1", "1.0a1"}, {"1.0", "1.0+local.1"},
      {"1.0+abc", "1.0+1"},    {"1.0+1", "1.0+2"},
      {"9.9", "1!0.1"},        {"2.0", "10.0"},
      {"1.0.0", "1.0.0.1"},
  };
  for (const auto& c : cases) {
    auto a = parse_version(c.lower);
    auto b = parse_version(c.higher);
    // ASSERT rather than EXPECT, so a failed parse ends the test before either optional is
    // dereferenced.
    ASSERT_TRUE(a && b) << c.lower << " / " << c.higher;
    EXPECT_LT(*a, *b) << c.lower << " < " << c.higher;
    // Checking > as well as < catches an ordering whose two operators do not mirror each other.
    EXPECT_GT(*b, *a) << c.higher << " > " << c.lower;
  }
}

TEST(VersionTest, EquivalentSpellingsAreEqual) {
  const Ordered cases[] = {
      {"1.0", "1.0.0"},
      {"1.0alpha1", "1.0a1"},
      {"1.0-beta.2", "1.0b2"},
      {"1.0c1", "1.0rc1"},
      {"1.0-preview1", "1.0rc1"},
      {"1.0-1", "1.0.post1"},
      {"1.0.rev1", "1.0.post1"},
      {"1.0a", "1.0a0"},
      {"v1.0", "1.0"},
      {" 1.0.DEV ", "1.0.dev0"},
      {"1.0+ubuntu-1", "1.0+ubuntu.1"},
  };
  for (const auto& c : cases) {
    auto a = parse_version(c.lower);
    auto b = parse_version(c.higher);
    ASSERT_TRUE(a && b) << c.lower << " / " << c.higher;
    EXPECT_EQ(*a, *b) << c.lower << " == " << c.higher;
  }
  // to_string gives the normalised spelling: lower case, with every part kept in order.
  EXPECT_EQ(parse_version("1!2.0RC1.post3.dev4+Ubuntu.1")->to_string(),
            "1!2.0rc1.post3.dev4+ubuntu.1");
}

TEST(VersionTest, RefusesWhatIsNotAVersion) {
  for (const char* text : {"", "one.two", "1.0-", "1..0", ".1", "1.0+", "1.0+a..b", "1.0 beta x",
                           "latest", "1.0/../x", "99999999999999999999999"}) {
    // The long digit run must be refused rather than read as some wrapped or clamped number.
    EXPECT_FALSE(parse_version(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace quorvan::update
