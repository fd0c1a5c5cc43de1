// The titles stored with messages and sessions: cut by characters, and the
// model's suggested session title cleaned or refused.
#include "agent/session_titles.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quorvan::agent {
namespace {

struct TitleCase {
  std::string reply;
  std::optional<std::string> expected;
};

// The cleaner trims whitespace and strips straight or curly quotes, even nested ones, but keeps an
// inner apostrophe. It refuses a title that is empty after cleaning or longer than 50 characters.
TEST(SessionTitles, CleansTheModelsReply) {
  const std::string fifty(50, 'a');
  // Fifty multi-byte characters are far more than 50 bytes yet are accepted, so the limit counts
  // characters; one more is refused.
  const std::string chinese_fifty = [] {
    std::string s;
    for (int i = 0; i < 50; ++i) s += "\u6807";
    return s;
  }();
  const TitleCase cases[] = {
      {"\"Trip plan\"", "Trip plan"},
      {"  'Budget review'  \n", "Budget review"},
      {"\"'nested'\"", "nested"},
      {"\u201C\u5468\u672B\u8BA1\u5212\u201D", "\u5468\u672B\u8BA1\u5212"},
      {"\" spaced inside \"", "spaced inside"},
      {"It's fine", "It's fine"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"\"\"", std::nullopt},
      {fifty, fifty},
      {fifty + "b", std::nullopt},
      {chinese_fifty, chinese_fifty},
      {chinese_fifty + "\u6807", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean_session_title(c.reply), c.expected) << "reply: " << c.reply;
  }
}

// Message titles are cut at 50 characters and fallback titles at 30, and "..." is appended only
// when something was cut.
TEST(SessionTitles, CutsMessageAndFallbackTitlesByCharacters) {
  const std::string fifty(50, 'x');
  EXPECT_EQ(message_title(fifty), fifty);
  EXPECT_EQ(message_title(fifty + "y"), fifty + "...");
  std::string chinese;
  for (int i = 0; i < 31; ++i) chinese += "\u4E2D";
  std::string thirty;
  for (int i = 0; i < 30; ++i) thirty += "\u4E2D";
  EXPECT_EQ(fallback_session_title(chinese), thirty + "...");
  EXPECT_EQ(fallback_session_title(thirty), thirty);
  EXPECT_EQ(fallback_session_title("short"), "short");

  // Only the first 500 characters of a 600-character message reach the title prompt.
  const std::string long_message(600, 'm');
  const std::string prompt = session_title_prompt(long_message);
  EXPECT_TRUE(
      prompt.starts_with("Based on the following user message, generate a concise "
                         "session title (10-20 characters in the same language as the "
                         "message). Return ONLY the title text without quotes or "
                         "explanation.\n\nUser message: "));
  EXPECT_TRUE(prompt.ends_with("User message: " + std::string(500, 'm')));
}

}  // namespace
}  // namespace quorvan::agent
