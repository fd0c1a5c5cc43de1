// The JSON that `quorvan sessions export --format json` prints, built from
// sessions and messages stored in a real database.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "cli/session_export.hpp"
#include "storage/conversation_service.hpp"
#include "storage/database_manager.hpp"
#include "storage/session_service.hpp"
#include "support/temp_dir.hpp"

namespace quorvan::cli {
namespace {

// ordered_json keeps keys in insertion order, so this list shows the exact order in which the
// exporter wrote them.
std::vector<std::string> keys_of(const ordered_json& mapping) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : mapping.items()) keys.push_back(key);
  return keys;
}

class SessionExport : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a fresh SQLite file in its own temporary directory; the tables must exist
    // before either service is used.
    db_.init("sqlite:///" + (dir_.path() / "quorvan.db").string());
    db_.create_tables();
  }

  quorvan::testing::TempDir dir_;
  storage::DatabaseManager db_;
  // Both services hold a pointer to db_, which is declared before them and so is constructed
  // before them and destroyed after them.
  storage::SessionService sessions_{&db_};
  storage::ConversationService conversations_{&db_};
};

TEST_F(SessionExport, SessionKeysInOrderWithIsoTimes) {
  const storage::SessionRead session = sessions_.create({});
  // A session created with no fields exports its defaults: title "New Session", null description,
  // "active" status, empty model and empty metadata.
  const ordered_json out = session_json(*sessions_.get(session.id));
  EXPECT_EQ(keys_of(out), (std::vector<std::string>{
                              "id", "title", "description", "status", "created_at", "updated_at",
                              "conversation_count", "total_tokens", "model", "metadata"}));
  EXPECT_EQ(out["id"], session.id);
  EXPECT_EQ(out["title"], "New Session");
  EXPECT_EQ(out["description"], nullptr);
  EXPECT_EQ(out["status"], "active");
  EXPECT_EQ(out["model"], "");
  EXPECT_EQ(out["metadata"], ordered_json::object());
  // Times use a T separator, and the six-digit fraction is optional, as the next test shows.
  const std::regex iso(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{6})?$)");
  EXPECT_TRUE(std::regex_match(out["created_at"].get<std::string>(), iso)) << out.dump();
  EXPECT_TRUE(std::regex_match(out["updated_at"].get<std::string>(), iso)) << out.dump();
}

TEST_F(SessionExport, ModelAndCountersComeFromTheStoredSession) {
  const struct {
    const char* name;
    ordered_json meta;
    ordered_json model;
  } cases[] = {
      {"model given", {{"model", "gpt-x"}, {"source", "cli"}}, "gpt-x"},
      {"no model", {{"source", "feishu"}}, ""},
      {"empty", ordered_json::object(), ""},
  };
  // Each case makes its own session with one three-token message, so the counters are 1 and 3 per
  // session rather than adding up across cases.
  for (const auto& c : cases) {
    const std::string id = sessions_.create({.title = "Chat", .meta_info = c.meta}).id;
    conversations_.create(
        {.session_id = id, .role = "user", .title = "hi", .content = "hi", .tokens = 3});
    // model is read from the metadata's "model" key and is "" when the key is absent, while
    // metadata is the stored meta passed through whole.
    const ordered_json out = session_json(*sessions_.get(id));
    EXPECT_EQ(out["model"], c.model) << c.name;
    EXPECT_EQ(out["metadata"], c.meta) << c.name;
    EXPECT_EQ(out["conversation_count"], 1) << c.name;
    EXPECT_EQ(out["total_tokens"], 3) << c.name;
  }
}

TEST_F(SessionExport, TimesWithoutAFractionLoseIt) {
  const std::string id = sessions_.create({.title = "Evening run"}).id;
  // The UPDATE has no WHERE, which is harmless because only this session exists; the stored times
  // use a space, the export a T, and a zero fraction is dropped while .250000 is kept.
  db_.connection()->exec(
      "UPDATE sessions SET created_at = '2025-03-01 03:26:00.000000', "
      "updated_at = '2025-03-01 03:26:00.250000'");
  const ordered_json out = session_json(*sessions_.get(id));
  EXPECT_EQ(out["created_at"], "2025-03-01T03:26:00");
  EXPECT_EQ(out["updated_at"], "2025-03-01T03:26:00.250000");
}

TEST_F(SessionExport, MessageKeysInOrder) {
  const std::string id = sessions_.create({.title = "Chat"}).id;
  const storage::ConversationRead row = conversations_.create({.session_id = id,
                                                               .role = "assistant",
                                                               .title = "Re",
                                                               .content = "Answer",
                                                               .meta_info = {{"reply_to", "u1"}},
                                                               .tokens = 7});
  // The first message of a session gets sequence 1, and created_at is exported exactly as the
  // stored row holds it.
  const ordered_json out = conversation_json(row);
  EXPECT_EQ(keys_of(out), (std::vector<std::string>{"id", "sequence", "role", "title", "content",
                                                    "meta_info", "tokens", "created_at"}));
  EXPECT_EQ(out["sequence"], 1);
  EXPECT_EQ(out["content"], "Answer");
  EXPECT_EQ(out["meta_info"], (ordered_json{{"reply_to", "u1"}}));
  EXPECT_EQ(out["tokens"], 7);
  EXPECT_EQ(out["created_at"], row.created_at);
}

}  // namespace
}  // namespace quorvan::cli
