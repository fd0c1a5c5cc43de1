/*
 * Tests the SessionManager and ConversationManager layers and the session id generator. The
 * managers return sessions and history as ordered_json mappings with a fixed key order.
 * ManagersTest gives each test both managers on the fixture's database, and keys_of reads the key
 * order back so it can be compared exactly. The tests cover default values, metadata merging
 * (including from two threads), removal of conversations on session delete, history windows and
 * single-key metadata updates on a conversation.
 */
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "storage/conversation_manager.hpp"
#include "storage/session_id.hpp"
#include "storage/session_manager.hpp"
#include "storage_fixture.hpp"

namespace quorvan::storage {
namespace {

// ordered_json keeps insertion order, so this returns the keys in the order the manager wrote
// them.
std::vector<std::string> keys_of(const ordered_json& mapping) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : mapping.items()) keys.push_back(key);
  return keys;
}

class ManagersTest : public testing::StorageTest {
 protected:
  SessionManager sessions{&db_};
  ConversationManager conversations{&db_};
};

TEST(SessionIdTest, EightCharactersFromTheAlphabet) {
  const std::regex shape("^[a-z0-9]{8}$");
  std::unordered_set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    // Passing the seen set lets the generator skip ids already handed out; all 200 draws must be
    // new and must be eight lowercase letters or digits.
    std::string id = generate_session_id(&seen);
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    EXPECT_FALSE(seen.count(id));
    seen.insert(id);
  }
}

TEST(SessionIdTest, GivesUpAfterExactlyOneHundredTakenCandidates) {
  int asked = 0;
  try {
    // The callback reports every candidate as taken, so the generator uses its full budget of 100
    // tries and then throws.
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

TEST_F(ManagersTest, SessionMappingsHaveTheirKeysInOrder) {
  ordered_json created = sessions.create_session();
  EXPECT_EQ(keys_of(created),
            (std::vector<std::string>{"id", "title", "created_at", "updated_at"}));
  EXPECT_EQ(created["title"], "New Session");
  const std::regex iso(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{6})?$)");
  EXPECT_TRUE(std::regex_match(created["created_at"].get<std::string>(), iso)) << created.dump();

  auto full = sessions.get_session(created["id"]);
  ASSERT_TRUE(full);
  EXPECT_EQ(keys_of(*full), (std::vector<std::string>{
                                "id", "title", "description", "status", "created_at", "updated_at",
                                "conversation_count", "total_tokens", "model", "metadata"}));
  // With no model in the metadata the field is an empty string, while an unset description is JSON
  // null and the metadata is an empty object.
  EXPECT_EQ((*full)["model"], "");
  EXPECT_EQ((*full)["description"], nullptr);
  EXPECT_EQ((*full)["metadata"], ordered_json::object());

  auto listed = sessions.list_sessions();
  ASSERT_EQ(listed.size(), 1u);
  // The list form has no model or metadata and puts the counters before the timestamps, unlike
  // get_session.
  EXPECT_EQ(keys_of(listed[0]),
            (std::vector<std::string>{"id", "title", "description", "status", "conversation_count",
                                      "total_tokens", "created_at", "updated_at"}));
  EXPECT_EQ(sessions.get_session("missing"), std::nullopt);
}

TEST_F(ManagersTest, ModelComesFromTheMetadata) {
  ordered_json created = sessions.create_session("Chat", ordered_json{{"model", "gpt-x"}});
  EXPECT_EQ((*sessions.get_session(created["id"]))["model"], "gpt-x");
}

TEST_F(ManagersTest, UpdateSessionMergesMetadataByKey) {
  ordered_json meta = {{"model", "a"}, {"source", "feishu"}, {"tag", 1}};
  std::string id = sessions.create_session("t", meta)["id"];
  // Merging replaces the value of an existing key in place and keeps the other keys.
  EXPECT_TRUE(sessions.update_session(id, {.metadata = ordered_json{{"source", "cli"}}}));
  EXPECT_EQ((*sessions.get_session(id))["metadata"],
            (ordered_json{{"model", "a"}, {"source", "cli"}, {"tag", 1}}));
  EXPECT_TRUE(sessions.update_session(
      id, {.description = "summary", .metadata = ordered_json{{"new", true}}}));
  auto after = *sessions.get_session(id);
  EXPECT_EQ(after["description"], "summary");
  // A new key is appended after the existing ones, so key order stays stable across merges.
  EXPECT_EQ(keys_of(after["metadata"]),
            (std::vector<std::string>{"model", "source", "tag", "new"}));

  EXPECT_FALSE(sessions.update_session("missing", {.metadata = ordered_json{{"a", 1}}}));
  // A missing id yields false whether or not any fields are given to change.
  EXPECT_FALSE(sessions.update_session("missing"));
}

TEST_F(ManagersTest, ConcurrentMetadataMergesLoseNoEntry) {
  std::string id = sessions.create_session("t", ordered_json{{"model", "a"}})["id"];
  constexpr int kRounds = 200;
  auto merge_keys = [&](const std::string& prefix) {
    for (int i = 0; i < kRounds; ++i) {
      ASSERT_TRUE(
          sessions.update_session(id, {.metadata = ordered_json{{prefix + std::to_string(i), i}}}));
    }
  };
  std::thread desktop(merge_keys, "desktop_");
  std::thread bridge(merge_keys, "bridge_");
  desktop.join();
  bridge.join();
  ordered_json meta = (*sessions.get_session(id))["metadata"];
  // Two threads each add 200 distinct keys; with the original model key the result must hold 1 + 2
  // × 200 = 401 entries, and any merge that overwrote another's would leave fewer.
  EXPECT_EQ(meta.size(), 1u + 2 * kRounds) << meta.dump();
  EXPECT_EQ(meta["model"], "a");
}

TEST_F(ManagersTest, DeleteAndExists) {
  std::string id = sessions.create_session()["id"];
  conversations.create_conversation(id, "user", "hi", "hi");
  EXPECT_TRUE(sessions.exists(id));
  EXPECT_TRUE(sessions.delete_session(id));
  EXPECT_FALSE(sessions.exists(id));
  EXPECT_FALSE(sessions.delete_session(id));
  // Deleting the session also removed its conversation.
  EXPECT_TRUE(conversations.list_session_conversations(id).empty());
}

TEST_F(ManagersTest, HistoryIsTheLastLimitOldestFirst) {
  const struct {
    int rows;
    int limit;
    int first;
  } cases[] = {{100, 80, 21}, {50, 80, 1}, {10, 100, 1}, {3, 0, 0}};
  for (const auto& c : cases) {
    std::string id = sessions.create_session()["id"];
    for (int i = 1; i <= c.rows; ++i) {
      conversations.create_conversation(id, i % 2 ? "user" : "assistant", "t", std::to_string(i));
    }
    auto history = conversations.get_conversation_history(id, c.limit);
    const int expected = c.limit == 0 ? 0 : std::min(c.rows, c.limit);
    ASSERT_EQ(static_cast<int>(history.size()), expected) << c.rows << "/" << c.limit;
    for (int i = 0; i < expected; ++i) {
      EXPECT_EQ(history[i]["content"], std::to_string(c.first + i));
      // Each history entry carries only role, content and conversation_id, in that order.
      EXPECT_EQ(keys_of(history[i]),
                (std::vector<std::string>{"role", "content", "conversation_id"}));
    }
  }
}

TEST_F(ManagersTest, CreateConversationDefaultsAndLookups) {
  std::string id = sessions.create_session()["id"];
  ConversationRead row =
      conversations.create_conversation(id, "user", "Hi", "Hello", std::nullopt, std::nullopt);
  EXPECT_EQ(row.tokens, 0);
  EXPECT_EQ(row.meta_info, ordered_json::object());
  EXPECT_EQ(row.sequence, 1);
  ConversationRead second = conversations.create_conversation(
      id, "assistant", "Re", "Answer", ordered_json{{"reply_to", row.id}}, 42);
  EXPECT_EQ(second.sequence, 2);
  EXPECT_EQ(second.meta_info["reply_to"], row.id);
  // The session's total_tokens sums its rows: 0 + 42.
  EXPECT_EQ((*sessions.get_session(id))["total_tokens"], 42);

  EXPECT_EQ(conversations.get_conversation(row.id)->content, "Hello");
  EXPECT_EQ(conversations.update_conversation(row.id, {.title = "Renamed"})->title, "Renamed");
  EXPECT_EQ(conversations.update_conversation("missing", {.title = "x"}), std::nullopt);
  EXPECT_EQ(conversations.list_session_conversations(id, 1).size(), 1u);
  EXPECT_TRUE(conversations.delete_conversation(second.id));
  EXPECT_FALSE(conversations.delete_conversation(second.id));
  // After the second row is deleted, the session's count drops back to 1.
  EXPECT_EQ((*sessions.get_session(id))["conversation_count"], 1);
}

TEST_F(ManagersTest, SetMetaFieldKeepsTheOtherKeys) {
  std::string id = sessions.create_session()["id"];
  ConversationRead row = conversations.create_conversation(id, "assistant", "Re", "Answer",
                                                           ordered_json{{"reply_to", "u1"}});
  EXPECT_TRUE(conversations.set_meta_field(row.id, "delivered", false));
  // A key with a dot is one key, not a path.
  EXPECT_TRUE(conversations.set_meta_field(row.id, "a.b", "x"));
  const auto stored = conversations.get_conversation(row.id);
  EXPECT_EQ(stored->meta_info,
            (ordered_json{{"reply_to", "u1"}, {"delivered", false}, {"a.b", "x"}}));
  // An unknown conversation id yields false, not an error.
  EXPECT_FALSE(conversations.set_meta_field("missing", "delivered", false));
}

}  // namespace
}  // namespace quorvan::storage
