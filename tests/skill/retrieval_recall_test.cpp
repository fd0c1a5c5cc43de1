/*
 * Tests the SQLite vector index for skill embeddings, using a real database file with the
 * sqlite-vec extension and a fake embedding server whose vectors are scripted per text.
 * EmbeddingRecall is not ready until ensure_ready learns the dimension and sets up its table.
 * After that, upsert, search, remove and cleanup all work on that one table. SkillIndexer is
 * checked as a layer over it that turns skills into embedding text.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "skill/retrieval/embedding_recall.hpp"
#include "skill/retrieval/skill_indexer.hpp"
#include "skill_library_fixture.hpp"
#include "storage/database_manager.hpp"
#include "storage/skill_service.hpp"
#include "support/fake_embedding_server.hpp"
#include "support/temp_dir.hpp"

namespace quorvan::skill {
namespace {

namespace fs = std::filesystem;
using quorvan::testing::FakeEmbeddingServer;
using quorvan::testing::TempDir;
using quorvan::testing::write_file;
using testing::LogCapture;

class EmbeddingRecallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stops early with a clear message when the extension library is absent, since every later
    // step needs it.
    ASSERT_TRUE(fs::exists(default_vec_extension_path()))
        << "sqlite-vec missing at " << default_vec_extension_path();
    db_.init(db_path_.string());
    db_.create_tables();
    server_.set_dimension(2);
    server_.set_vector("query", {1, 0});
    server_.set_vector("same", {1, 0});
    // These are unit vectors, so cosine distance to query {1, 0} is 1 minus the dot product: near
    // gives 1 - 0.8 = 0.2.
    server_.set_vector("near", {0.8, 0.6});   // cosine distance 0.2
    server_.set_vector("right", {0, 1});      // 1.0
    server_.set_vector("opposite", {-1, 0});  // 2.0
    server_.start();
    client_ = std::make_shared<EmbeddingClient>(EmbeddingClientConfig{server_.base_url()});
  }

  std::shared_ptr<EmbeddingRecall> recall(std::optional<fs::path> extension = std::nullopt) {
    // Every recall opens db_path_, the same file the fixture's database manager created its tables
    // in.
    return std::make_shared<EmbeddingRecall>(db_path_, client_, extension);
  }

  TempDir tmp_;
  fs::path db_path_ = tmp_.path() / "quorvan.db";
  storage::DatabaseManager db_;
  FakeEmbeddingServer server_;
  std::shared_ptr<EmbeddingClient> client_;
};

TEST_F(EmbeddingRecallTest, NearestSkillsWithCosineScores) {
  auto r = recall();
  EXPECT_FALSE(r->is_ready());
  ASSERT_TRUE(r->ensure_ready());
  ASSERT_TRUE(r->is_ready());
  EXPECT_EQ(r->dimension(), 2);
  // upsert_batch returns how many names were written.
  EXPECT_EQ(r->upsert_batch({{"a", "near"}, {"b", "right"}, {"c", "opposite"}, {"d", "same"}}), 4);

  auto matches = r->search("query", 10);
  ASSERT_EQ(matches.size(), 4u);
  EXPECT_EQ(matches[0].name, "d");
  // Score is 1 minus cosine distance, so "same" scores 1.0 and "near" 0.8; hits come nearest
  // first.
  EXPECT_NEAR(matches[0].score, 1.0, 1e-6);
  EXPECT_EQ(matches[1].name, "a");
  EXPECT_NEAR(matches[1].score, 0.8, 1e-6);
  EXPECT_NEAR(matches[2].score, 0.0, 1e-6);  // distance 1
  EXPECT_EQ(matches[3].name, "c");
  // "opposite" has distance 2, so 1 - 2 = -1, which is clamped to 0.
  EXPECT_EQ(matches[3].score, 0.0);  // distance 2 is raised to 0

  EXPECT_EQ(r->search("query", 2).size(), 2u);
  // A minimum score of 0.5 keeps only d (1.0) and a (0.8).
  EXPECT_EQ(r->search("query", 10, 0.5).size(), 2u);
  // The skills table beside the vector table is untouched.
  EXPECT_TRUE(storage::SkillService(&db_).list_all_names().empty());
}

TEST_F(EmbeddingRecallTest, UpsertReplacesAndDeletesRemove) {
  auto r = recall();
  ASSERT_TRUE(r->ensure_ready());
  ASSERT_TRUE(r->upsert("a", "right"));
  // A second upsert of the same name replaces its vector, so a now matches the query with score
  // 1.0.
  ASSERT_TRUE(r->upsert("a", "same"));
  ASSERT_TRUE(r->upsert("b", "near"));
  EXPECT_EQ(r->get_indexed_names(), (std::set<std::string>{"a", "b"}));
  EXPECT_NEAR(r->search("query", 1)[0].score, 1.0, 1e-6);

  LogCapture log;
  // cleanup_orphans keeps the names given and deletes all others, so only a is removed here and
  // the count is 1.
  EXPECT_EQ(r->cleanup_orphans({"b"}), 1);
  EXPECT_TRUE(log.contains("Removed 1 orphan(s) from embedding index"));
  r->remove({"b"});
  EXPECT_TRUE(r->get_indexed_names().empty());
}

TEST_F(EmbeddingRecallTest, ExistingTableKeepsItsDimension) {
  ASSERT_TRUE(recall()->ensure_ready());
  // The first recall made a table two entries wide. A client now answering with three entries
  // still becomes ready against that existing table, but its vectors no longer fit it.
  server_.set_dimension(3);
  server_.set_vector("same", {1, 0, 0});
  auto other = std::make_shared<EmbeddingRecall>(
      db_path_, std::make_shared<EmbeddingClient>(EmbeddingClientConfig{server_.base_url()}));
  ASSERT_TRUE(other->ensure_ready());
  EXPECT_TRUE(other->is_ready());
  LogCapture log;
  EXPECT_FALSE(other->upsert("a", "same"));
  EXPECT_TRUE(log.contains("Embedding upsert failed for 'a'")) << log.text();
}

TEST_F(EmbeddingRecallTest, MissingExtensionDisablesTheIndexAndIsLoggedOnce) {
  LogCapture log;
  auto r = recall(tmp_.path() / "no-such-vec0.so");
  // ensure_ready reports success once the dimension is known, but is_ready stays false because the
  // extension cannot be found.
  EXPECT_TRUE(r->ensure_ready());  // the dimension is known
  EXPECT_FALSE(r->is_ready());
  r->ensure_ready();
  EXPECT_TRUE(r->search("query").empty());
  EXPECT_FALSE(r->upsert("a", "same"));
  EXPECT_TRUE(r->get_indexed_names().empty());
  // The second ensure_ready call does not log the message again.
  EXPECT_EQ(log.count("sqlite-vec not installed, embedding recall disabled"), 1u);

  SkillIndexer indexer(r);
  EXPECT_FALSE(indexer.is_ready());
  Skill skill;
  skill.name = "a";
  EXPECT_FALSE(indexer.index(skill));
  EXPECT_EQ(indexer.index_batch({skill}), 0);
}

TEST_F(EmbeddingRecallTest, UnloadableExtensionIsReportedOnce) {
  // The file exists but is not a loadable library, which is a different failure from a missing
  // path.
  write_file(tmp_.path() / "vec0.so", "not a shared library");
  LogCapture log;
  auto r = recall(tmp_.path() / "vec0.so");
  r->ensure_ready();
  r->ensure_ready();
  EXPECT_FALSE(r->is_ready());
  EXPECT_EQ(log.count("sqlite-vec init failed"), 1u);
}

TEST_F(EmbeddingRecallTest, NoClientNeverBecomesReady) {
  EmbeddingRecall r(db_path_, nullptr);
  EXPECT_FALSE(r.ensure_ready());
  EXPECT_TRUE(r.search("query").empty());
  // A default-built indexer has no recall to prepare, so it is not ready.
  EXPECT_FALSE(SkillIndexer().ensure_ready());
}

TEST_F(EmbeddingRecallTest, ThreadsWriteThroughTheirOwnConnections) {
  auto r = recall();
  ASSERT_TRUE(r->ensure_ready());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Names s0 to s19 are distinct across the four threads, so all 20 rows must survive the
      // concurrent writes.
      for (int i = 0; i < 5; ++i) r->upsert("s" + std::to_string(t * 5 + i), "near");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(r->get_indexed_names().size(), 20u);
}

TEST_F(EmbeddingRecallTest, IndexerKeepsTheIndexInStep) {
  auto r = recall();
  SkillIndexer indexer(r);
  ASSERT_TRUE(indexer.ensure_ready());
  Skill a;
  a.name = "alpha";
  a.description = "first";
  Skill b;
  b.name = "beta";
  EXPECT_TRUE(indexer.index(a));
  // alpha is indexed again in the batch, so both skills count.
  EXPECT_EQ(indexer.index_batch({a, b}), 2);
  indexer.remove("alpha");
  EXPECT_EQ(r->get_indexed_names(), std::set<std::string>{"beta"});
  // An empty keep-list makes beta an orphan, so one row is removed.
  EXPECT_EQ(indexer.cleanup_orphans({}), 1);
  // The embedding text of a skill is what was sent.
  EXPECT_EQ(server_.batches().back().back(), b.to_embedding_text());
}

}  // namespace
}  // namespace quorvan::skill
