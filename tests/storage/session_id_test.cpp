/*
 * Tests session ID generation: IDs drawn against a growing set of taken ones must each be eight
 * lowercase letters or digits and unseen, and the retry limit must be exactly 100.
 */
#include <gtest/gtest.h>

#include <regex>
#include <unordered_set>

#include "storage/session_id.hpp"

namespace quorvan::storage {
namespace {

TEST(SessionIdTest, EightCharactersFromTheAlphabet) {
  const std::regex shape("^[a-z0-9]{8}$");
  std::unordered_set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = generate_session_id(&seen);
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    EXPECT_FALSE(seen.count(id));
    seen.insert(id);
  }
}

TEST(SessionIdTest, GivesUpAfterExactlyOneHundredTakenCandidates) {
  int asked = 0;
  try {
    // The callback reports every candidate as taken, so only the attempt limit can end the call.
    generate_session_id([&](const std::string&) {
      ++asked;
      return true;
    });
    FAIL() << "expected an error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Failed to generate unique session ID after 100 attempts");
  }
  EXPECT_EQ(asked, 100);
}

}  // namespace
}  // namespace quorvan::storage
