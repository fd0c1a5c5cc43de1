/*
 * Checks SkillStore, which keeps skills loaded from the library folder in memory and mirrors them
 * into the database through storage::SkillService, optionally with embeddings from an
 * EmbeddingClient. Tests cover lookup by name form, removal, hot loading, orphan cleanup, adding
 * and loading, and how disk work continues when the database fails. The last tests run
 * SkillInitializer::initialize and sync_skills_at_startup, which combine builtin sync, loading and
 * orphan cleanup.
 */
#include "skill/store/skill_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "skill/retrieval/embedding_client.hpp"
#include "skill/store/skill_initializer.hpp"
#include "skill/store/startup_sync.hpp"
#include "skill_library_fixture.hpp"
#include "storage/database_manager.hpp"
#include "storage/skill_service.hpp"
#include "support/fake_embedding_server.hpp"
#include "support/temp_dir.hpp"

namespace quorvan::skill {
namespace {

namespace fs = std::filesystem;
using quorvan::testing::TempDir;
using quorvan::testing::write_file;
using testing::LogCapture;
using testing::write_skill;

// Each test gets its own database file in a TempDir, with tables created before any store is
// built.
class SkillStoreTest : public ::testing::Test {
 protected:
  SkillStoreTest() {
    db_.init((tmp_.path() / "quorvan.db").string());
    db_.create_tables();
  }

  // Stores are created on demand so a test can write folders first. A new store reads the library
  // when it is constructed, which the refresh test relies on.
  std::unique_ptr<SkillStore> make_store(std::shared_ptr<EmbeddingClient> client = nullptr) {
    return std::make_unique<SkillStore>(library_, service_, std::move(client));
  }

  TempDir tmp_;
  fs::path library_ = tmp_.path() / "skills";
  storage::DatabaseManager db_;
  // service_ keeps a pointer to db_, which is declared above it, so db_ is built first and
  // destroyed last.
  std::shared_ptr<storage::SkillService> service_ = std::make_shared<storage::SkillService>(&db_);
};

// Kebab, snake and camel forms all resolve to the same skill, whose name is kept in snake form. A
// partial name does not match.
TEST_F(SkillStoreTest, FindsNamesInSnakeAndKebabForms) {
  write_skill(library_ / "get-weather", "get-weather", "Weather");
  auto store = make_store();
  for (const char* name : {"get-weather", "get_weather", "getWeather"}) {
    auto hit = store->find_by_name(name);
    ASSERT_TRUE(hit) << name;
    EXPECT_EQ(hit->name, "get_weather");
  }
  EXPECT_FALSE(store->find_by_name("weather"));
}

TEST_F(SkillStoreTest, RemoveDeletesTheKebabFolderAndTheRow) {
  write_skill(library_ / "get-weather", "get-weather", "Weather");
  auto store = make_store();
  store->sync_all_to_db();
  ASSERT_TRUE(service_->get_by_name("get_weather"));

  EXPECT_FALSE(store->remove_skill("unknown"));
  EXPECT_TRUE(store->remove_skill("get_weather"));
  EXPECT_FALSE(fs::exists(library_ / "get-weather"));
  EXPECT_FALSE(store->find_by_name("get_weather"));
  EXPECT_FALSE(service_->get_by_name("get_weather"));
}

TEST_F(SkillStoreTest, RemoveNeverDeletesOutsideTheLibrary) {
  // A manifest may name its skill anything; the name never becomes a path
  // that leaves the library.
  write_file(library_ / "odd" / "SKILL.md",
             "---\nname: odd\ndescription: d\nmetadata:\n  function_name: '..'\n---\n");
  write_file(tmp_.path() / "precious.txt", "keep\n");
  auto store = make_store();
  ASSERT_TRUE(store->find_by_name(".."));
  // Removing the skill named ".." reports success, yet neither the library's parent contents nor
  // the odd folder are deleted.
  EXPECT_TRUE(store->remove_skill(".."));
  EXPECT_TRUE(fs::exists(tmp_.path() / "precious.txt"));
  EXPECT_TRUE(fs::exists(library_ / "odd" / "SKILL.md"));
}

// The store already holds alpha from construction, so the first refresh loads only beta and gamma
// and writes their rows. It skips the folder whose manifest lacks front matter, and a second
// refresh finds nothing new.
TEST_F(SkillStoreTest, RefreshPicksUpNewFoldersOnce) {
  write_skill(library_ / "alpha", "alpha");
  auto store = make_store();
  write_skill(library_ / "beta", "beta");
  write_skill(library_ / "gamma", "gamma");
  write_file(library_ / "broken" / "SKILL.md", "no front matter\n");
  LogCapture log;
  EXPECT_EQ(store->refresh_from_disk(), 2);
  EXPECT_EQ(store->refresh_from_disk(), 0);
  EXPECT_TRUE(log.contains("Hot-loaded new skill from disk: beta"));
  EXPECT_TRUE(log.contains("refresh_from_disk: skip 'broken'"));
  EXPECT_TRUE(service_->get_by_name("gamma"));
}

// cleanup_orphaned_skills on a new store removes the row whose folder is gone, while rows with
// folders stay.
TEST_F(SkillStoreTest, FolderDeletedByHandLosesItsRowAtTheNextStart) {
  write_skill(library_ / "alpha", "alpha");
  write_skill(library_ / "beta", "beta");
  make_store()->sync_all_to_db();
  fs::remove_all(library_ / "beta");

  LogCapture log;
  auto store = make_store();
  EXPECT_EQ(store->cleanup_orphaned_skills(), std::vector<std::string>{"beta"});
  EXPECT_TRUE(log.contains("Cleaned up orphaned skill: beta"));
  EXPECT_TRUE(service_->get_by_name("alpha"));
  EXPECT_FALSE(service_->get_by_name("beta"));
}

// With a 4-dimension server the stored embedding is expected to hold 16 elements. Adding the skill
// again updates the row's description but keeps the first embedding, even though the server now
// answers with a different size.
TEST_F(SkillStoreTest, AddStoresEmbeddingOnCreateAndKeepsItOnUpdate) {
  quorvan::testing::FakeEmbeddingServer server;
  server.set_dimension(4);
  server.start();
  auto client = std::make_shared<EmbeddingClient>(EmbeddingClientConfig{server.base_url()});
  auto store = make_store(client);

  Skill skill;
  skill.name = "note_taker";
  skill.description = "Takes notes";
  skill.content = "---\nname: note-taker\ndescription: Takes notes\n---\nWrite notes.\n";
  store->add_skill(skill);
  EXPECT_TRUE(fs::exists(library_ / "note-taker" / "SKILL.md"));
  auto row = service_->get_with_embedding("note_taker");
  ASSERT_TRUE(row && row->embedding);
  EXPECT_EQ(row->embedding->size(), 16u);
  EXPECT_EQ(row->source_type, "local");
  const auto first = *row->embedding;

  skill.description = "Takes better notes";
  server.set_dimension(2);
  store->add_skill(skill);
  row = service_->get_with_embedding("note_taker");
  EXPECT_EQ(row->description, "Takes better notes");
  EXPECT_EQ(*row->embedding, first);
}

// An invalid name throws SkillStoreError and leaves neither a cached skill nor a row.
TEST_F(SkillStoreTest, AddFailureReachesTheCallerAndChangesNothing) {
  auto store = make_store();
  Skill skill;
  skill.name = "../escape";
  skill.description = "d";
  EXPECT_THROW(store->add_skill(skill), SkillStoreError);
  EXPECT_EQ(store->size(), 0u);
  EXPECT_TRUE(service_->list_all_names().empty());
}

// Loading from a folder outside the library caches the skill and writes its row. A missing folder
// throws.
TEST_F(SkillStoreTest, LoadFromPathCachesAndMirrors) {
  write_skill(tmp_.path() / "elsewhere" / "outside", "outside", "From afar");
  auto store = make_store();
  Skill skill = store->load_from_path(tmp_.path() / "elsewhere" / "outside");
  EXPECT_EQ(skill.name, "outside");
  EXPECT_TRUE(store->find_by_name("outside"));
  EXPECT_EQ(service_->get_by_name("outside")->description, "From afar");
  EXPECT_THROW(store->load_from_path(tmp_.path() / "missing"), SkillStoreError);
}

// Every database call fails here, yet sync, removal and cleanup still act on disk. The failed
// delete is logged, and cleanup reports nothing.
TEST_F(SkillStoreTest, DatabaseFailuresNeverStopDiskWork) {
  write_skill(library_ / "alpha", "alpha");
  storage::DatabaseManager broken;  // never initialised: every call fails
  SkillStore store(library_, std::make_shared<storage::SkillService>(&broken));
  LogCapture log;
  store.sync_all_to_db();
  EXPECT_TRUE(store.remove_skill("alpha"));
  EXPECT_FALSE(fs::exists(library_ / "alpha"));
  EXPECT_TRUE(store.cleanup_orphaned_skills().empty());
  EXPECT_TRUE(log.contains("DB delete failed for 'alpha'"));
}

// initialize copies the builtin pdf, loads it and writes its row, and drops the row of the folder
// deleted by hand.
TEST_F(SkillStoreTest, InitializeSyncsMirrorsAndCleansUp) {
  const fs::path builtin = tmp_.path() / "builtin";
  write_skill(builtin / "pdf", "pdf", "PDF");
  write_skill(library_ / "gone", "gone");
  make_store()->sync_all_to_db();
  fs::remove_all(library_ / "gone");

  auto store = make_store();
  SkillInitializer(SkillFolders{builtin, std::nullopt, library_}).initialize(*store);
  EXPECT_TRUE(store->find_by_name("pdf"));
  EXPECT_TRUE(service_->get_by_name("pdf"));
  EXPECT_FALSE(service_->get_by_name("gone"));
}

}  // namespace
}  // namespace quorvan::skill

namespace quorvan::skill {
namespace {

// The startup step reports what each phase did: one builtin copied, one skill loaded from disk,
// one orphan removed and one local skill in total, each logged with a bootstrap prefix. A second
// run copies and loads nothing.
TEST_F(SkillStoreTest, StartupStepSyncsMirrorsAndRemovesOrphans) {
  const fs::path builtin = tmp_.path() / "builtin";
  write_skill(builtin / "pdf", "pdf", "PDF");
  write_skill(library_ / "gone", "gone");
  make_store()->sync_all_to_db();
  fs::remove_all(library_ / "gone");

  SkillInitializer initializer(SkillFolders{builtin, std::nullopt, library_});
  LogCapture log;
  StartupSkillSync result =
      sync_skills_at_startup(initializer, service_, nullptr, tmp_.path() / "quorvan.db");
  EXPECT_EQ(result.builtin_synced, std::vector<std::string>{"pdf"});
  EXPECT_EQ(result.loaded_from_disk, 1);
  EXPECT_EQ(result.orphans_removed, std::vector<std::string>{"gone"});
  EXPECT_EQ(result.local_skills, 1u);
  EXPECT_TRUE(service_->get_by_name("pdf"));
  EXPECT_TRUE(log.contains("[bootstrap] Synced 1 builtin skill(s): pdf"));
  EXPECT_TRUE(log.contains("[bootstrap] Cleaned up 1 orphaned skill(s): gone"));

  result = sync_skills_at_startup(initializer, service_, nullptr, tmp_.path() / "quorvan.db");
  EXPECT_TRUE(result.builtin_synced.empty());
  EXPECT_EQ(result.loaded_from_disk, 0);
  EXPECT_TRUE(log.contains("[bootstrap] All builtin skills are up to date"));
}

}  // namespace
}  // namespace quorvan::skill
