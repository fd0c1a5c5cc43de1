/*
 * Checks, through gtest, the conversation rows that one question-and-answer turn leaves behind.
 * Titles and token counts are compared against the same helpers the program uses, and each
 * meta_info object must hold an exact set of keys. keys_of turns a JSON object into a set of its
 * keys, so a key that is missing or extra shows up as a set difference in the failure message.
 */
#include "support/turn_rows.hpp"

#include <gtest/gtest.h>

#include <set>

#include "agent/session_titles.hpp"
#include "util/token_counter.hpp"

namespace quorvan::testing {
namespace {

std::set<std::string> keys_of(const ordered_json& object) {
  std::set<std::string> keys;
  // A meta_info that is not an object yields an empty set, so the exact-key checks below fail
  // instead of throwing.
  if (!object.is_object()) return keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.insert(it.key());
  return keys;
}

}  // namespace

void expect_turn_rows(const std::vector<storage::ConversationRead>& rows,
                      const std::string& question, const std::optional<std::string>& answer) {
  // ASSERT rather than EXPECT: the rows[1] read below would run past the vector if the count were
  // wrong.
  ASSERT_EQ(rows.size(), answer ? 2u : 1u);
  const storage::ConversationRead& user = rows[0];
  EXPECT_EQ(user.role, "user");
  EXPECT_EQ(user.content.value_or(""), question);
  EXPECT_EQ(user.title, agent::message_title(question));
  EXPECT_EQ(user.tokens, static_cast<std::int64_t>(estimate_tokens(question)));
  EXPECT_EQ(keys_of(user.meta_info), (std::set<std::string>{"timestamp"}));
  if (!answer) return;
  const storage::ConversationRead& reply = rows[1];
  EXPECT_EQ(reply.role, "assistant");
  EXPECT_EQ(reply.content.value_or(""), *answer);
  EXPECT_EQ(reply.title, agent::message_title(*answer));
  EXPECT_EQ(reply.tokens, static_cast<std::int64_t>(estimate_tokens(*answer)));
  std::set<std::string> keys = keys_of(reply.meta_info);
  // Present when the run had them: the provider's usage, the context size,
  // what the run did, and the mark of a stopped run.
  keys.erase("tokens");
  // Optional keys are removed from the set before the exact comparison, and each one's type is
  // checked only when it is present.
  if (keys.erase("context_tokens") > 0)
    EXPECT_TRUE(reply.meta_info["context_tokens"].is_number_integer());
  if (keys.erase("activity") > 0) {
    EXPECT_TRUE(reply.meta_info["activity"].is_array());
    EXPECT_FALSE(reply.meta_info["activity"].empty());
  }
  if (keys.erase("stopped") > 0) EXPECT_EQ(reply.meta_info["stopped"], true);
  EXPECT_EQ(keys, (std::set<std::string>{"timestamp", "reply_to", "steps", "duration_seconds"}));
  EXPECT_EQ(reply.meta_info.value("reply_to", std::string()), user.id);
  EXPECT_TRUE(reply.meta_info["steps"].is_number_integer());
  EXPECT_TRUE(reply.meta_info["duration_seconds"].is_number());
}

}  // namespace quorvan::testing
