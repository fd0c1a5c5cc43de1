/*
 * Tests the Session, Conversation and Skill services, which read and write typed records through
 * the fixture's DatabaseManager. ServicesTest holds one service of each kind, and new_session and
 * add create rows with fixed text so each test sets only what it checks. The tests pin down
 * defaults, partial updates and metadata merging, sequence numbering, and the conversation_count
 * and total_tokens counters kept on the session row. They also cover cascading deletes, windowed
 * listing, unique skill names, and inserts from several threads or from two managers on one file.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>
#include <vector>

#include "storage/conversation_service.hpp"
#include "storage/session_service.hpp"
#include "storage/skill_service.hpp"
#include "storage_fixture.hpp"

namespace quorvan::storage {
namespace {

class ServicesTest : public testing::StorageTest {
 protected:
  // Creates a session with only a title; every other field takes the service default.
  SessionRead new_session(const std::string& title = "s") {
    return sessions.create({.title = title});
  }
  // Adds a user conversation to the session. Only tokens and an optional explicit sequence vary,
  // and a null sequence lets the service pick the next one.
  ConversationRead add(const std::string& session_id, std::int64_t tokens = 0,
                       std::optional<std::int64_t> sequence = std::nullopt) {
    ConversationCreate c;
    c.session_id = session_id;
    c.role = "user";
    c.title = "t";
    c.content = "hello";
    c.tokens = tokens;
    c.sequence = sequence;
    return conversations.create(c);
  }

  SessionService sessions{&db_};
  ConversationService conversations{&db_};
  SkillService skills{&db_};
};

TEST_F(ServicesTest, SessionCreateSuppliesDefaults) {
  SessionRead s = sessions.create({.title = "Trip", .meta_info = {{"model", "m1"}}});
  // The generated id is 36 characters long.
  EXPECT_EQ(s.id.size(), 36u);
  EXPECT_EQ(s.status, "active");
  EXPECT_EQ(s.description, std::nullopt);
  EXPECT_EQ(s.meta_info, (ordered_json{{"model", "m1"}}));
  EXPECT_EQ(s.conversation_count, 0);
  EXPECT_EQ(s.total_tokens, 0);
  // A new session has equal created and updated times.
  EXPECT_EQ(s.created_at, s.updated_at);
  EXPECT_EQ(sessions.get(s.id)->title, "Trip");
  EXPECT_EQ(sessions.get("missing"), std::nullopt);
}

TEST_F(ServicesTest, SessionUpdateReplacesGivenFieldsAndAlwaysTouchesUpdatedAt) {
  SessionRead s = sessions.create({.title = "a", .description = "d", .meta_info = {{"k", 1}}});
  // meta_info replaces the stored metadata entirely, unlike meta_info_merge; fields left unset
  // keep their stored values.
  auto updated = sessions.update(s.id, {.status = "paused", .meta_info = ordered_json{{"x", 2}}});
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->title, "a");
  EXPECT_EQ(updated->description, "d");
  EXPECT_EQ(updated->status, "paused");
  EXPECT_EQ(updated->meta_info, (ordered_json{{"x", 2}}));
  // updated_at must be strictly later, so every update writes a new time.
  EXPECT_GT(updated->updated_at, s.updated_at);
  EXPECT_EQ(sessions.update("missing", {}), std::nullopt);
  EXPECT_EQ(sessions.list_by_status("paused").size(), 1u);
  EXPECT_TRUE(sessions.list_by_status("archived").empty());
}

TEST_F(ServicesTest, RecentListMovesOnSessionUpdateButNotOnNewConversations) {
  SessionRead first = new_session("first");
  SessionRead second = new_session("second");
  SessionRead third = new_session("third");
  auto titles = [&] {
    std::vector<std::string> out;
    for (auto& s : sessions.list_recent()) out.push_back(s.title);
    return out;
  };
  EXPECT_EQ(titles(), (std::vector<std::string>{"third", "second", "first"}));
  // Adding a conversation leaves the session's updated_at alone, so the most-recent order does not
  // change.
  add(first.id);
  EXPECT_EQ(titles(), (std::vector<std::string>{"third", "second", "first"}));
  // An update with no fields still moves updated_at forward, bringing first to the top.
  sessions.update(first.id, {});
  EXPECT_EQ(titles(), (std::vector<std::string>{"first", "third", "second"}));
  EXPECT_EQ(sessions.list_recent(2).size(), 2u);
  (void)second;
  (void)third;
}

TEST_F(ServicesTest, DeletingASessionRemovesItsConversations) {
  SessionRead keep = new_session();
  SessionRead drop = new_session();
  for (int i = 0; i < 3; ++i) add(drop.id);
  add(keep.id);
  EXPECT_TRUE(sessions.remove(drop.id));
  // Removing an already removed session yields false.
  EXPECT_FALSE(sessions.remove(drop.id));
  EXPECT_TRUE(conversations.list_by_session(drop.id).empty());
  EXPECT_EQ(conversations.list_by_session(keep.id).size(), 1u);
}

TEST_F(ServicesTest, ForeignKeyCascadesWhenTheSessionRowIsDeletedDirectly) {
  SessionRead s = new_session();
  add(s.id);
  add(s.id);
  // The row is deleted with plain SQL, bypassing the service; the conversations still vanish
  // through the foreign key with foreign_keys on.
  db_.connection()->exec("DELETE FROM sessions WHERE id = '" + s.id + "'");
  EXPECT_TRUE(conversations.list_by_session(s.id).empty());
}

TEST_F(ServicesTest, ConversationForAMissingSessionIsRefused) {
  // The foreign key rejects a conversation whose session does not exist, and the count below shows
  // no row was left.
  EXPECT_THROW(add("no-such-session"), ConstraintError);
  auto stmt = db_.connection()->prepare("SELECT COUNT(*) FROM conversations");
  stmt.step();
  EXPECT_EQ(stmt.int64_at(0), 0);
}

TEST_F(ServicesTest, SequencesContinueFromTheHighest) {
  SessionRead s = new_session();
  // A session with no conversations starts at sequence 1.
  EXPECT_EQ(conversations.get_next_sequence(s.id), 1);
  EXPECT_EQ(add(s.id).sequence, 1);
  EXPECT_EQ(add(s.id).sequence, 2);
  // An explicit sequence is stored as given; the next automatic one is the highest plus one, 10 +
  // 1 = 11, not the row count plus one.
  EXPECT_EQ(add(s.id, 0, 10).sequence, 10);
  EXPECT_EQ(add(s.id).sequence, 11);
  // An unknown session also yields 1 rather than an error.
  EXPECT_EQ(conversations.get_next_sequence("unknown"), 1);
}

TEST_F(ServicesTest, CountersAreARecountAfterInsertAndDelete) {
  SessionRead s = new_session();
  add(s.id, 5);
  ConversationRead seven = add(s.id, 7);
  add(s.id, 0);
  auto stored = sessions.get(s.id);
  EXPECT_EQ(stored->conversation_count, 3);
  // Three rows carry 5 + 7 + 0 = 12 tokens.
  EXPECT_EQ(stored->total_tokens, 12);
  EXPECT_EQ(stored->updated_at, s.updated_at);  // inserts leave the session's time alone

  EXPECT_TRUE(conversations.remove(seven.id));
  EXPECT_FALSE(conversations.remove(seven.id));
  stored = sessions.get(s.id);
  // After the 7-token row is removed, the counters are recounted: 2 rows and 12 − 7 = 5 tokens.
  EXPECT_EQ(stored->conversation_count, 2);
  EXPECT_EQ(stored->total_tokens, 5);
}

TEST_F(ServicesTest, ConversationRecordCarriesEveryColumn) {
  SessionRead s = new_session();
  ConversationCreate c;
  c.session_id = s.id;
  c.role = "assistant";
  c.title = "answer";
  // Non-ASCII text must round-trip unchanged.
  c.content = "text ü";
  c.content_detail = ordered_json{{"parts", {1, 2}}};
  c.tool_calls = ordered_json::array({{{"id", "call_1"}, {"type", "function"}}});
  c.tool_call_id = "call_0";
  c.meta_info = {{"reply_to", "u1"}};
  c.tokens = 9;
  ConversationRead r = conversations.create(c);
  auto got = conversations.get(r.id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->session_id, s.id);
  EXPECT_EQ(got->role, "assistant");
  EXPECT_EQ(got->content, "text ü");
  EXPECT_EQ(got->content_detail, c.content_detail);
  EXPECT_EQ(got->tool_calls, c.tool_calls);
  EXPECT_EQ(got->tool_call_id, "call_0");
  EXPECT_EQ(got->meta_info, c.meta_info);
  EXPECT_EQ(got->tokens, 9);

  ConversationRead plain = add(s.id);
  // Optional JSON columns stay absent when not given, while meta_info defaults to an empty object.
  EXPECT_EQ(plain.content_detail, std::nullopt);
  EXPECT_EQ(plain.tool_calls, std::nullopt);
  EXPECT_EQ(plain.meta_info, ordered_json::object());

  auto updated = conversations.update(r.id, {.content = "edited"});
  EXPECT_EQ(updated->content, "edited");
  EXPECT_EQ(updated->title, "answer");
  // Only content changes and the title stays; GE allows the same timestamp when both writes fall
  // in the same instant.
  EXPECT_GE(updated->updated_at, r.updated_at);
  EXPECT_EQ(conversations.update("missing", {.title = "x"}), std::nullopt);
  EXPECT_EQ(conversations.get("missing"), std::nullopt);
}

TEST_F(ServicesTest, ListBySessionReturnsTheFirstLimitInSequenceOrder) {
  SessionRead s = new_session();
  for (int i = 0; i < 150; ++i) add(s.id);
  auto rows = conversations.list_by_session(s.id, 100);
  ASSERT_EQ(rows.size(), 100u);
  // The first 100 by sequence, which are 1 to 100 of the 150.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(rows[i].sequence, i + 1);
  EXPECT_TRUE(conversations.list_by_session("other").empty());
}

TEST_F(ServicesTest, ListBeforeReturnsTheLastRowsBelowASequenceOldestFirst) {
  SessionRead s = new_session();
  for (int i = 0; i < 250; ++i) add(s.id);
  // Rows come back ordered by sequence, so index 139 holds sequence 140; removing it leaves a gap.
  const std::string gap = conversations.list_by_session(s.id, 200)[139].id;  // sequence 140
  ASSERT_TRUE(conversations.remove(gap));
  // Below 151 lie sequences 1 to 150 less 140, which is 149 rows. The last 100 of them run from
  // 150 down to 50, skipping 140, and are returned oldest first.
  auto rows = conversations.list_before(s.id, 151, 100);
  ASSERT_EQ(rows.size(), 100u);
  EXPECT_EQ(rows.front().sequence, 50);
  EXPECT_EQ(rows.back().sequence, 150);
  EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end(),
                             [](const auto& a, const auto& b) { return a.sequence < b.sequence; }));
  // Below 50 only 1 to 49 remain, fewer than the limit of 100.
  auto first = conversations.list_before(s.id, 50, 100);
  ASSERT_EQ(first.size(), 49u);
  EXPECT_EQ(first.front().sequence, 1);
  // Nothing lies below sequence 1, and an unknown session has no rows.
  EXPECT_TRUE(conversations.list_before(s.id, 1, 100).empty());
  EXPECT_TRUE(conversations.list_before("other", 100, 100).empty());
}

TEST_F(ServicesTest, ConcurrentInsertsNeverRepeatASequenceAndCountersMatch) {
  // 8 threads each insert 200 rows round-robin over 4 sessions, 1600 rows in all; thread t adds t
  // + 1 tokens per row.
  constexpr int kThreads = 8, kPerThread = 200, kSessions = 4;
  std::vector<std::string> ids;
  for (int i = 0; i < kSessions; ++i) ids.push_back(new_session().id);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread uses its own service, and through the manager its own connection.
      ConversationService service(&db_);
      for (int i = 0; i < kPerThread; ++i) {
        try {
          ConversationCreate c;
          c.session_id = ids[(t + i) % kSessions];
          c.role = "user";
          c.title = "t";
          c.content = "c";
          c.tokens = t + 1;
          service.create(c);
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Any exception from an insert, such as a lock timeout, is counted and fails the test here.
  ASSERT_EQ(failures.load(), 0);

  std::int64_t all_rows = 0;
  for (const auto& id : ids) {
    auto rows = conversations.list_by_session(id, 100000);
    std::int64_t tokens = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // Each session's sequences must run 1, 2, 3 and so on with no gap or repeat, and its
      // counters must equal a recount of its rows.
      EXPECT_EQ(rows[i].sequence, static_cast<std::int64_t>(i) + 1) << "session " << id;
      tokens += rows[i].tokens;
    }
    auto session = sessions.get(id);
    EXPECT_EQ(session->conversation_count, static_cast<std::int64_t>(rows.size()));
    EXPECT_EQ(session->total_tokens, tokens);
    all_rows += static_cast<std::int64_t>(rows.size());
  }
  EXPECT_EQ(all_rows, kThreads * kPerThread);
}

TEST_F(ServicesTest, ConcurrentInsertsThroughTwoManagersOnOneFile) {
  // Two managers stand in for two processes: only SQLite's lock serialises them.
  DatabaseManager second;
  second.init(db_path_.string());
  SessionRead s = new_session();
  auto worker = [&](DatabaseManager* db) {
    ConversationService service(db);
    for (int i = 0; i < 100; ++i) {
      service.create(
          {.session_id = s.id, .role = "user", .title = "t", .content = "c", .tokens = 1});
    }
  };
  std::thread a(worker, &db_), b(worker, &second);
  a.join();
  b.join();
  auto rows = conversations.list_by_session(s.id);
  ASSERT_EQ(rows.size(), 200u);
  // All 200 rows must carry sequences 1 to 200 exactly, so no two inserts took the same next
  // sequence.
  for (std::size_t i = 0; i < rows.size(); ++i)
    EXPECT_EQ(rows[i].sequence, static_cast<std::int64_t>(i) + 1);
  // Each row has 1 token: 2 × 100 = 200.
  EXPECT_EQ(sessions.get(s.id)->total_tokens, 200);
}

TEST_F(ServicesTest, SessionTitleDefaultsToNewSession) {
  SessionRead s = sessions.create({});
  EXPECT_EQ(s.title, "New Session");
  // With no meta_info given, the stored metadata is an empty object.
  EXPECT_EQ(s.meta_info, ordered_json::object());
}

TEST_F(ServicesTest, SessionUpdateMergesMetadataByKey) {
  SessionRead s = sessions.create(
      {.title = "t", .meta_info = {{"model", "a"}, {"source", "feishu"}, {"tag", 1}}});
  // meta_info_merge changes only the given keys: source is replaced in place, and model and tag
  // are kept.
  auto merged = sessions.update(s.id, {.meta_info_merge = ordered_json{{"source", "cli"}}});
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->meta_info, (ordered_json{{"model", "a"}, {"source", "cli"}, {"tag", 1}}));
  EXPECT_EQ(sessions.get(s.id)->meta_info, merged->meta_info);
  EXPECT_TRUE(sessions.update(
      s.id, {.description = "summary", .meta_info_merge = ordered_json{{"new", true}}}));
  SessionRead after = *sessions.get(s.id);
  EXPECT_EQ(after.description, "summary");
  std::vector<std::string> keys;
  for (const auto& [key, value] : after.meta_info.items()) keys.push_back(key);
  // A new key goes to the end, and the existing keys keep their places.
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "source", "tag", "new"}));

  EXPECT_EQ(sessions.update("missing", {.meta_info_merge = ordered_json{{"a", 1}}}), std::nullopt);
  EXPECT_EQ(sessions.update("missing", {}), std::nullopt);
}

TEST_F(ServicesTest, ConcurrentMetadataMergesLoseNoEntry) {
  SessionRead s = sessions.create({.title = "t", .meta_info = {{"model", "a"}}});
  constexpr int kRounds = 200;
  auto merge_keys = [&](const std::string& prefix) {
    for (int i = 0; i < kRounds; ++i) {
      ASSERT_TRUE(sessions.update(
          s.id, {.meta_info_merge = ordered_json{{prefix + std::to_string(i), i}}}));
    }
  };
  std::thread desktop(merge_keys, "desktop_");
  std::thread bridge(merge_keys, "bridge_");
  desktop.join();
  bridge.join();
  ordered_json meta = sessions.get(s.id)->meta_info;
  // 400 distinct keys plus model make 401; a merge that overwrote another thread's change would
  // leave fewer.
  EXPECT_EQ(meta.size(), 1u + 2 * kRounds) << meta.dump();
  EXPECT_EQ(meta["model"], "a");
}

TEST_F(ServicesTest, SessionExistsUntilRemoved) {
  SessionRead s = new_session();
  add(s.id);
  EXPECT_TRUE(sessions.exists(s.id));
  EXPECT_FALSE(sessions.exists("missing"));
  // An empty id is simply not found.
  EXPECT_FALSE(sessions.exists(""));
  EXPECT_TRUE(sessions.remove(s.id));
  EXPECT_FALSE(sessions.exists(s.id));
  EXPECT_FALSE(sessions.remove(s.id));
  EXPECT_TRUE(conversations.list_by_session(s.id).empty());
}

TEST_F(ServicesTest, HistoryIsTheLastLimitOldestFirst) {
  // first is the sequence and content of the oldest row returned. 100 rows with limit 80 give rows
  // 21 to 100, fewer rows than the limit give all from 1, and a limit of 0 or below gives none.
  const struct {
    int rows;
    int limit;
    int first;
  } cases[] = {{100, 80, 21}, {50, 80, 1}, {10, 100, 1}, {3, 0, 0}, {3, -1, 0}};
  for (const auto& c : cases) {
    SessionRead s = new_session();
    for (int i = 1; i <= c.rows; ++i) {
      conversations.create({.session_id = s.id,
                            .role = i % 2 ? "user" : "assistant",
                            .title = "t",
                            .content = std::to_string(i)});
    }
    auto history = conversations.list_last_by_session(s.id, c.limit);
    const int expected = c.limit <= 0 ? 0 : std::min(c.rows, c.limit);
    ASSERT_EQ(static_cast<int>(history.size()), expected) << c.rows << "/" << c.limit;
    for (int i = 0; i < expected; ++i) {
      EXPECT_EQ(history[i].content, std::to_string(c.first + i));
      // Odd-numbered rows were created as user and even-numbered ones as assistant.
      EXPECT_EQ(history[i].role, (c.first + i) % 2 ? "user" : "assistant");
      EXPECT_EQ(history[i].sequence, c.first + i);
      // The sequence in the history entry matches the stored row fetched by id.
      EXPECT_EQ(conversations.get(history[i].id)->sequence, c.first + i);
    }
  }
}

TEST_F(ServicesTest, ConversationCreateDefaultsAndLookups) {
  SessionRead s = new_session();
  ConversationRead row =
      conversations.create({.session_id = s.id, .role = "user", .title = "Hi", .content = "Hello"});
  EXPECT_EQ(row.tokens, 0);
  EXPECT_EQ(row.meta_info, ordered_json::object());
  EXPECT_EQ(row.sequence, 1);
  ConversationRead second = conversations.create({.session_id = s.id,
                                                  .role = "assistant",
                                                  .title = "Re",
                                                  .content = "Answer",
                                                  .meta_info = {{"reply_to", row.id}},
                                                  .tokens = 42});
  EXPECT_EQ(second.sequence, 2);
  EXPECT_EQ(second.meta_info["reply_to"], row.id);
  EXPECT_EQ(sessions.get(s.id)->total_tokens, 42);

  EXPECT_EQ(conversations.get(row.id)->content, "Hello");
  EXPECT_EQ(conversations.update(row.id, {.title = "Renamed"})->title, "Renamed");
  EXPECT_EQ(conversations.list_by_session(s.id, 1).size(), 1u);
  EXPECT_TRUE(conversations.remove(second.id));
  EXPECT_FALSE(conversations.remove(second.id));
  EXPECT_EQ(sessions.get(s.id)->conversation_count, 1);
}

TEST_F(ServicesTest, SetMetaFieldKeepsTheOtherKeys) {
  SessionRead s = new_session();
  ConversationRead row = conversations.create({.session_id = s.id,
                                               .role = "assistant",
                                               .title = "Re",
                                               .content = "Answer",
                                               .meta_info = {{"reply_to", "u1"}}});
  EXPECT_TRUE(conversations.set_meta_field(row.id, "delivered", false));
  // A key with a dot is one key, not a path.
  EXPECT_TRUE(conversations.set_meta_field(row.id, "a.b", "x"));
  const auto stored = conversations.get(row.id);
  EXPECT_EQ(stored->meta_info,
            (ordered_json{{"reply_to", "u1"}, {"delivered", false}, {"a.b", "x"}}));
  EXPECT_FALSE(conversations.set_meta_field("missing", "delivered", false));
}

TEST_F(ServicesTest, SkillCreateDefaultsAndUniqueName) {
  // Only name and source_type are given; the other fields take the defaults checked below.
  SkillRead skill = skills.create({.name = "pdf", .source_type = "builtin"});
  EXPECT_EQ(skill.version, "0.1.0");
  EXPECT_EQ(skill.status, "active");
  EXPECT_EQ(skill.tags, ordered_json::array());
  EXPECT_EQ(skill.meta_info, ordered_json::object());
  EXPECT_EQ(skills.get(skill.id)->name, "pdf");
  EXPECT_EQ(skills.get_by_name("pdf")->id, skill.id);
  EXPECT_EQ(skills.get_by_name("none"), std::nullopt);
  // Names are unique regardless of source_type.
  EXPECT_THROW(skills.create({.name = "pdf", .source_type = "local"}), ConstraintError);
  EXPECT_EQ(skills.list_all_names(), (std::set<std::string>{"pdf"}));
}

TEST_F(ServicesTest, SkillEmbeddingIsReadOnlyWithItsOwnCall) {
  skills.create({.name = "plain", .source_type = "local"});
  // get_with_embedding returns the embedding columns; both are absent when none was stored.
  auto plain = skills.get_with_embedding("plain");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->embedding, std::nullopt);
  EXPECT_EQ(plain->embedding_model, std::nullopt);

  // The blob contains zero bytes, including a trailing one, and must come back byte for byte.
  const Bytes bytes{0, 1, 2, 255, 0};
  skills.create({.name = "vec", .source_type = "local", .embedding = bytes});
  EXPECT_EQ(skills.get_with_embedding("vec")->embedding, bytes);
  EXPECT_EQ(skills.get_with_embedding("none"), std::nullopt);
}

TEST_F(ServicesTest, SkillUpdateListsAndDelete) {
  SkillRead b = skills.create({.name = "b", .source_type = "local", .category = "doc"});
  skills.create({.name = "a", .source_type = "local", .category = "doc"});
  SkillRead c = skills.create({.name = "c", .source_type = "github", .category = "web"});

  // Only status and tags change; category keeps its value.
  auto updated = skills.update(c.id, {.status = "disabled", .tags = ordered_json{"x"}});
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->status, "disabled");
  EXPECT_EQ(updated->tags, (ordered_json{"x"}));
  EXPECT_EQ(updated->category, "web");
  EXPECT_EQ(skills.update("missing", {}), std::nullopt);

  auto names = [](const std::vector<SkillRead>& list) {
    std::vector<std::string> out;
    for (auto& s : list) out.push_back(s.name);
    return out;
  };
  // list_active skips the disabled c and returns the rest by name, so a precedes b even though b
  // was created first.
  EXPECT_EQ(names(skills.list_active()), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(names(skills.list_active(1)), (std::vector<std::string>{"a"}));
  EXPECT_EQ(names(skills.list_by_category("doc")), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(skills.list_by_category("web").empty());  // c is disabled
  // list_all_names includes disabled skills.
  EXPECT_EQ(skills.list_all_names(), (std::set<std::string>{"a", "b", "c"}));

  EXPECT_TRUE(skills.remove(b.id));
  EXPECT_FALSE(skills.remove(b.id));
  EXPECT_EQ(skills.list_all_names(), (std::set<std::string>{"a", "c"}));
}

TEST_F(ServicesTest, FailedOperationLeavesNothingBehind) {
  skills.create({.name = "dup", .source_type = "local"});
  EXPECT_THROW(skills.create({.name = "dup", .source_type = "local"}), ConstraintError);
  // The connection is usable again and holds no open transaction.
  EXPECT_FALSE(db_.connection()->in_transaction());
  // Only the first row exists, so the failed insert added nothing.
  EXPECT_EQ(skills.list_active().size(), 1u);
}

}  // namespace
}  // namespace quorvan::storage
