/*
 * Tests the helpers in llm/convenience. looks_like_tool_call_text reports whether reply text
 * contains tool-call markup. chat_completions_async sends system text and messages through a given
 * client and returns the reply text. chat_completions does the same through a shared client
 * configured from the user's config file.
 */
#include <gtest/gtest.h>

#include "llm/convenience.hpp"
#include "llm_fixture.hpp"
#include "util/paths.hpp"

namespace quorvan::testing {
namespace {

using namespace llm;

TEST(LooksLikeToolCallText, RecognisesMarkupOnly) {
  struct Case {
    const char* text;
    bool expected;
  };
  // JSON that merely looks like a call does not count. Only special tokens of the form <|...|> and
  // the <function= form do, so a bare "<function" is rejected.
  const Case cases[] = {
      {"", false},
      {"A plain answer.", false},
      {R"({"name": "execute_skill", "arguments": {"q": 1}})", false},
      {"<|tool_calls_section_begin|> ...", true},
      {"text <|tool_call_begin|> functions.x:0", true},
      {"<|plugin|>", true},
      {"I will now call <function=execute_skill>{...}</function>", true},
      {"<function", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(looks_like_tool_call_text(c.text), c.expected);
  }
}

TEST_F(LLMClientTest, ExplicitMaxTokensReplacesTheComputedLimit) {
  auto client = make_client({{"context_window", 8000}, {"max_tokens", 4096}});
  fixed_token_count_ = 7900;  // the client alone would send 256
  server_.enqueue(fake::text("summary"));
  // A reply with null content comes back from the helper as an empty string.
  server_.enqueue({{"content", nullptr}});

  // The fourth argument replaces the computed limit. Without it, 8000-7900 leaves 100, which is
  // floored to 256. The system text is sent as the first message.
  EXPECT_EQ(chat_completions_async(*client, "summarise", user_message("long"), 800), "summary");
  EXPECT_EQ(chat_completions_async(*client, "summarise", user_message("long")), "");

  auto requests = server_.chat_requests();
  EXPECT_EQ(requests[0].json()["max_tokens"], 800);
  EXPECT_EQ(requests[0].json()["messages"][0]["content"], "summarise");
  EXPECT_EQ(requests[1].json()["max_tokens"], 256);
}

TEST_F(LLMClientTest, SharedClientKeepsTheProfileOfItsFirstUse) {
  // The shared client reads the user's own configuration file.
  write_llm_config(PathManager::get_config_file(), profile({{"model", "openai/first-model"}}));
  server_.enqueue(fake::text("one"));
  EXPECT_EQ(chat_completions("sys", user_message("a")), "one");

  // The shared client was configured when first used, so the second model written to the file is
  // never read.
  write_llm_config(PathManager::get_config_file(), profile({{"model", "openai/second-model"}}));
  server_.enqueue(fake::text("two"));
  EXPECT_EQ(chat_completions("sys", user_message("b")), "two");

  auto requests = server_.chat_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].json()["model"], "first-model");
  EXPECT_EQ(requests[1].json()["model"], "first-model");
}

}  // namespace
}  // namespace quorvan::testing
