/*
 * Tests SchemaRevisions and the helpers get_schema_status and run_auto_upgrade. They read numbered
 * .sql files from the folder named in migrations.json, record the applied revision in a
 * schema_revision table and apply pending ones. The fixture builds a migrations folder and a
 * database URL in a fresh temporary directory per test. create_tables makes the normal schema
 * through DatabaseManager, add_revision drops a file into the revisions folder and has_column
 * checks the result. Cases cover ordering by number, all-or-nothing failure, stamping a new
 * database and broken configurations.
 */
#include "storage/schema_revisions.hpp"

#include <gtest/gtest.h>

#include "storage/database_manager.hpp"
#include "support/temp_dir.hpp"

namespace quorvan::storage {
namespace {

namespace fs = std::filesystem;
using quorvan::testing::TempDir;
using quorvan::testing::write_file;

class SchemaRevisionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    migrations_ = dir_.path() / "migrations";
    // migrations.json names the revisions folder relative to the migrations folder.
    write_file(migrations_ / "migrations.json", R"({"revisions_dir": "revisions"})");
    fs::create_directories(migrations_ / "revisions");
    db_path_ = dir_.path() / "quorvan.db";
    url_ = "sqlite:///" + db_path_.string();
  }

  void create_tables() {
    DatabaseManager db;
    db.init(url_);
    db.create_tables();
  }

  bool has_column(const std::string& table, const std::string& column) {
    Connection c(db_path_);
    auto stmt = c.prepare("SELECT 1 FROM pragma_table_info(?) WHERE name = ?");
    stmt.bind(1, table).bind(2, column);
    return stmt.step();
  }

  void add_revision(const std::string& name, const std::string& sql) {
    write_file(migrations_ / "revisions" / name, sql);
  }

  TempDir dir_;
  fs::path migrations_, db_path_;
  std::string url_;
};

TEST_F(SchemaRevisionsTest, ShippedResourcesHoldNoRevision) {
  // Built without a folder, it reads the shipped resources, which hold no revision, so there is no
  // head either.
  SchemaRevisions shipped;
  EXPECT_TRUE(shipped.revisions().empty());
  EXPECT_EQ(shipped.head(), std::nullopt);

  create_tables();
  SchemaStatus status = get_schema_status(url_);
  EXPECT_FALSE(status.needs_upgrade);
  EXPECT_EQ(status.current, std::nullopt);
  EXPECT_EQ(status.head, std::nullopt);
  EXPECT_NO_THROW(run_auto_upgrade(url_));
  Connection c(db_path_);
  // With nothing to apply, no schema_revision table is created.
  EXPECT_FALSE(c.table_exists("schema_revision"));
}

TEST_F(SchemaRevisionsTest, PendingRevisionsApplyInNumberOrder) {
  create_tables();
  // 10 sorts before 2 as text; numbers decide.
  add_revision("2_add_pinned.sql",
               "ALTER TABLE sessions ADD COLUMN pinned INTEGER NOT NULL DEFAULT 0;");
  add_revision("10_index_pinned.sql", "CREATE INDEX idx_session_pinned ON sessions (pinned);");
  SchemaRevisions revisions(migrations_);
  ASSERT_EQ(revisions.revisions().size(), 2u);
  // A revision's id is its file name without .sql, and the head is the one with the highest
  // number.
  EXPECT_EQ(revisions.revisions()[0].id, "2_add_pinned");
  EXPECT_EQ(revisions.head(), "10_index_pinned");

  SchemaStatus before = get_schema_status(url_, migrations_);
  EXPECT_TRUE(before.needs_upgrade);
  EXPECT_EQ(before.current, std::nullopt);
  EXPECT_EQ(before.head, "10_index_pinned");

  run_auto_upgrade(url_, migrations_);
  EXPECT_TRUE(has_column("sessions", "pinned"));
  SchemaStatus after = get_schema_status(url_, migrations_);
  EXPECT_FALSE(after.needs_upgrade);
  EXPECT_EQ(after.current, "10_index_pinned");
  // upgrade returns the ids it applied, here none since the database already stands at the head.
  EXPECT_TRUE(revisions.upgrade(db_path_).empty());  // nothing pending

  add_revision("11_add_notes.sql", "CREATE TABLE notes (id INTEGER PRIMARY KEY);");
  EXPECT_EQ(SchemaRevisions(migrations_).upgrade(db_path_),
            (std::vector<std::string>{"11_add_notes"}));
  EXPECT_EQ(SchemaRevisions(migrations_).current(db_path_), "11_add_notes");
}

TEST_F(SchemaRevisionsTest, AFailingRevisionLeavesTheDatabaseUnchanged) {
  create_tables();
  add_revision("1_add_pinned.sql", "ALTER TABLE sessions ADD COLUMN pinned INTEGER;");
  add_revision("2_broken.sql", "ALTER TABLE no_such_table ADD COLUMN x INTEGER;");
  try {
    // Revision 1 would succeed alone, but 2 fails; the checks below show 1 was undone as well and
    // no revision was recorded.
    run_auto_upgrade(url_, migrations_);
    FAIL() << "expected an error";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("2_broken"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(has_column("sessions", "pinned"));
  EXPECT_EQ(SchemaRevisions(migrations_).current(db_path_), std::nullopt);
}

TEST_F(SchemaRevisionsTest, ANewDatabaseIsOnlyStamped) {
  add_revision("1_add_pinned.sql", "ALTER TABLE sessions ADD COLUMN pinned INTEGER;");
  // The database does not exist yet, so ALTER TABLE sessions could not run on it; current still
  // becomes 1_add_pinned, so the revision is recorded without being run.
  run_auto_upgrade(url_, migrations_);
  EXPECT_EQ(SchemaRevisions(migrations_).current(db_path_), "1_add_pinned");
  create_tables();
  // Tables made afterwards through create_tables count as being at the head.
  EXPECT_FALSE(get_schema_status(url_, migrations_).needs_upgrade);
}

TEST_F(SchemaRevisionsTest, MissingPiecesAndBadStates) {
  add_revision("1_a.sql", "SELECT 1;");
  // 01 and 1 are the same number, so the two files clash.
  add_revision("01_b.sql", "SELECT 1;");
  EXPECT_THROW(SchemaRevisions{migrations_}, std::runtime_error);  // two revisions numbered 1
  fs::remove(migrations_ / "revisions" / "01_b.sql");
  add_revision("notes.sql", "SELECT 1;");
  EXPECT_THROW(SchemaRevisions{migrations_}, std::runtime_error);  // no number
  fs::remove(migrations_ / "revisions" / "notes.sql");

  // A database at a revision this program does not ship.
  create_tables();
  {
    Connection c(db_path_);
    // Records by hand a revision id that no file in the folder has.
    c.exec(
        "CREATE TABLE schema_revision (revision VARCHAR(64) NOT NULL PRIMARY KEY);"
        "INSERT INTO schema_revision VALUES ('99_future');");
  }
  EXPECT_THROW(run_auto_upgrade(url_, migrations_), std::runtime_error);

  fs::remove_all(migrations_ / "revisions");
  try {
    run_auto_upgrade(url_, migrations_);
    FAIL() << "expected an error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("not found"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find((migrations_ / "revisions").string()), std::string::npos);
  }
  EXPECT_TRUE(get_schema_status(url_, migrations_).needs_upgrade);  // unreadable: try the upgrade

  fs::remove(migrations_ / "migrations.json");
  SchemaStatus none = get_schema_status(url_, migrations_);
  // Without migrations.json there is nothing to compare, so status reports no upgrade and no head,
  // while an upgrade still throws.
  EXPECT_FALSE(none.needs_upgrade);
  EXPECT_EQ(none.head, std::nullopt);
  EXPECT_THROW(run_auto_upgrade(url_, migrations_), std::runtime_error);
}

}  // namespace
}  // namespace quorvan::storage
