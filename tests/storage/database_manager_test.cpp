#include "storage/database_manager.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <set>
#include <thread>

#include "storage/session_service.hpp"
#include "storage/timestamps.hpp"
#include "storage_fixture.hpp"
#include "support/temp_dir.hpp"

namespace quorvan::storage {
namespace {

using testing::StorageTest;
using namespace std::chrono;

// Collects object names of the given type from sqlite_master, skipping SQLite's own
// sqlite_-prefixed objects so only the schema the code creates is compared.
std::set<std::string> names_of(Connection& c, const std::string& type) {
  auto stmt =
      c.prepare("SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%'");
  stmt.bind(1, type);
  std::set<std::string> names;
  while (stmt.step()) names.insert(stmt.text_at(0));
  return names;
}

std::string pragma(Connection& c, const std::string& name) {
  auto stmt = c.prepare("PRAGMA " + name);
  EXPECT_TRUE(stmt.step());
  return stmt.text_at(0);
}

TEST_F(StorageTest, CreatesTablesIndexesAndSetsPragmasOnEveryConnection) {
  auto conn = db_.connection();
  EXPECT_EQ(names_of(*conn, "table"),
            (std::set<std::string>{"sessions", "conversations", "skills"}));
  EXPECT_EQ(names_of(*conn, "index"),
            (std::set<std::string>{"idx_session_status", "idx_session_created",
                                   "idx_session_updated", "idx_conversation_session",
                                   "idx_conversation_sequence", "idx_conversation_role",
                                   "idx_conversation_updated", "idx_skill_name", "idx_skill_status",
                                   "idx_skill_source", "idx_skill_category", "idx_skill_created"}));

  // Another thread gets its own connection, set up the same way.
  std::shared_ptr<Connection> other;
  // Connections are per thread: a new thread gets a different one, while the calling thread gets
  // back the same one it already holds.
  std::thread([&] { other = db_.connection(); }).join();
  ASSERT_NE(other, conn);
  EXPECT_EQ(db_.connection(), conn);
  for (Connection* c : {conn.get(), other.get()}) {
    EXPECT_EQ(pragma(*c, "foreign_keys"), "1");
    EXPECT_EQ(pragma(*c, "journal_mode"), "wal");
    EXPECT_EQ(pragma(*c, "synchronous"), "1");  // NORMAL
  }

  // Creating again leaves existing tables and their rows alone.
  SessionService(&db_).create({.title = "kept"});
  // create_tables runs a second time over a table that holds a row; a count of 1 afterwards shows
  // no table was dropped or emptied.
  db_.create_tables();
  EXPECT_EQ(SessionService(&db_).list_recent().size(), 1u);
}

TEST(DatabaseManagerTest, UseBeforeInitFails) {
  DatabaseManager db;
  EXPECT_FALSE(db.is_initialized());
  try {
    db.connection();
    FAIL() << "expected an error";
  } catch (const DatabaseError& e) {
    EXPECT_STREQ(e.what(), "DatabaseManager is not initialized. Call init() first.");
  }
  EXPECT_THROW(SessionService(&db).list_recent(), DatabaseError);
}

TEST(DatabaseManagerTest, InitTakesEffectOnceAlsoFromTwoThreads) {
  quorvan::testing::TempDir dir;
  const std::string a = "sqlite:///" + (dir.path() / "a.db").string();
  const std::string b = "sqlite+aiosqlite:///" + (dir.path() / "b.db").string();
  DatabaseManager db;
  // Two threads race to init with different URLs, one in each accepted scheme; only one URL takes
  // effect, and the later init with c.db is ignored.
  std::thread t1([&] { db.init(a); });
  std::thread t2([&] { db.init(b); });
  t1.join();
  t2.join();
  const std::string winner = db.db_url();
  EXPECT_TRUE(winner == a || winner == b);
  db.init("sqlite:///" + (dir.path() / "c.db").string());
  EXPECT_EQ(db.db_url(), winner);
  EXPECT_EQ(db.db_path(), db_path_from_url(winner));
}

TEST(DatabaseManagerTest, ProcessWideManagerIsOneInstance) {
  DatabaseManager* seen[4] = {};
  std::vector<std::thread> threads;
  // Each thread writes the address it sees into its own slot, so the threads share no write; all
  // four must equal the main thread's.
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = &get_db_manager(); });
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, &get_db_manager());
}

TEST(DatabaseManagerTest, AddressForms) {
  EXPECT_EQ(db_path_from_url("sqlite:////home/u/quorvan.db"), "/home/u/quorvan.db");
  EXPECT_EQ(db_path_from_url("sqlite+aiosqlite:////tmp/x.db"), "/tmp/x.db");
  EXPECT_EQ(db_path_from_url("/plain/path.db"), "/plain/path.db");
}

TEST_F(StorageTest, DisposeClosesConnectionsAndLaterUseReopens) {
  auto before = db_.connection();
  std::weak_ptr<Connection> weak = before;
  // The local reference is dropped first, so the weak pointer can expire after dispose only if the
  // manager let go of its own reference.
  before.reset();
  db_.dispose();
  EXPECT_TRUE(weak.expired());
  SessionService(&db_).create({.title = "after dispose"});
  EXPECT_EQ(SessionService(&db_).list_recent().size(), 1u);
}

TEST(TimestampTest, StoredTimeIsUtcPlus8AcrossMidnight) {
  // 2024-12-31 23:30:00.250 UTC
  const auto utc = sys_days{year{2024} / 12 / 31} + hours(23) + minutes(30) + milliseconds(250);
  EXPECT_EQ(format_east_8_time(utc), "2025-01-01 07:30:00.250000");
  // 2024 is a leap year: 16:00 UTC on 28 February plus eight hours lands on 29 February at
  // midnight, with six zero fraction digits.
  const auto whole = sys_days{year{2024} / 2 / 28} + hours(16);
  EXPECT_EQ(format_east_8_time(whole), "2024-02-29 00:00:00.000000");
  // 26 characters is the stored form YYYY-MM-DD HH:MM:SS.ffffff: 10 for the date, 1 space, 8 for
  // the time, 1 dot and 6 fraction digits.
  EXPECT_EQ(get_east_8_time().size(), 26u);
}

TEST(TimestampTest, IsoFormShowsTheFractionOnlyWhenNonZero) {
  const struct {
    std::optional<std::string> stored;
    std::optional<std::string> iso;
  } cases[] = {
      {"2025-01-01 07:30:00.000000", "2025-01-01T07:30:00"},
      {"2025-01-01 07:30:00.250000", "2025-01-01T07:30:00.250000"},
      {std::nullopt, std::nullopt},
  };
  // A zero fraction is dropped and a non-zero one is kept in full; an absent value stays absent.
  for (const auto& c : cases) EXPECT_EQ(to_iso_datetime(c.stored), c.iso);
}

TEST(TimestampTest, StoredTimeShownOnTheLocalClock) {
  // 2025-03-01 03:26 UTC+8 is 2025-02-28 19:26 UTC.
  const struct {
    const char* tz;  // POSIX form: "XYZ-2" is two hours east of UTC
    std::string stored;
    std::string local;
  } cases[] = {
      {"UTC", "2025-03-01 03:26:00.123456", "2025-02-28 19:26:00"},
      {"XYZ-2", "2025-03-01 03:26:00.123456", "2025-02-28 21:26:00"},
      {"XYZ-8", "2025-03-01T03:26:00", "2025-03-01 03:26:00"},
      {"XYZ+5", "2025-01-01 02:00:00.000000", "2024-12-31 13:00:00"},
      // Text that is not a stored time is shown as it is.
      {"UTC", "yesterday", "yesterday"},
      {"UTC", "2025-13-01 00:00:00.000000", "2025-13-01 00:00:00.000000"},
      {"UTC", "", ""},
  };
  // Trace for XYZ+5, five hours west: 02:00 on 1 January at UTC+8 is 18:00 on 31 December UTC, and
  // minus five hours gives 13:00. The local form drops the fraction, and the T-separated input is
  // read as well.
  for (const auto& c : cases) {
    // tzset is called after each change so the C library reads the new TZ before east_8_to_local
    // converts.
    quorvan::testing::ScopedEnv tz("TZ", c.tz);
    ::tzset();
    EXPECT_EQ(east_8_to_local(c.stored), c.local) << c.tz << " " << c.stored;
  }
  ::tzset();
}

TEST(DatabaseFailureTest, FileThatIsNotADatabaseGivesAnErrorNamingIt) {
  quorvan::testing::TempDir dir;
  const auto path = dir.path() / "broken.db";
  // 4096 bytes of 'x' carry no SQLite header; init accepts the path, and the error only appears on
  // first use.
  quorvan::testing::write_file(path, std::string(4096, 'x'));
  DatabaseManager db;
  db.init(path.string());
  try {
    SessionService(&db).list_recent();
    FAIL() << "expected an error";
  } catch (const DatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("not a database"), std::string::npos) << e.what();
  }
}

TEST(DatabaseFailureTest, WriteLockedPastTheBusyTimeoutGivesAnErrorNamingTheFile) {
  quorvan::testing::TempDir dir;
  const auto path = dir.path() / "quorvan.db";
  DatabaseManager db;
  // A busy timeout of 200 ms means a writer waiting on the lock gives up after about that long.
  db.init(path.string(), false, milliseconds(200));
  db.create_tables();

  // A separate Connection outside the manager holds a write transaction, so the manager's write
  // must wait on SQLite's file lock.
  auto holder = std::make_shared<Connection>(path);  // another process, in effect
  Transaction lock(holder, TransactionMode::Write);
  const auto start = steady_clock::now();
  try {
    SessionService(&db).create({.title = "blocked"});
    FAIL() << "expected an error";
  } catch (const DatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("locked"), std::string::npos) << e.what();
  }
  // At least 150 ms must pass, showing the writer waited out the busy timeout rather than failing
  // at once; the margin below 200 ms allows for timer slack.
  EXPECT_GE(steady_clock::now() - start, milliseconds(150));
  // Readers are not blocked by the writer.
  EXPECT_TRUE(SessionService(&db).list_recent().empty());
  // Rolling back releases the lock, after which the same kind of write succeeds.
  lock.rollback();
  EXPECT_EQ(SessionService(&db).create({.title = "free"}).title, "free");
}

TEST(DatabaseFailureTest, MissingFolderGivesAnErrorNamingTheFile) {
  quorvan::testing::TempDir dir;
  const auto path = dir.path() / "missing" / "quorvan.db";
  DatabaseManager db;
  // init does not touch the file, so the missing folder is only noticed when create_tables opens
  // it.
  db.init(path.string());
  try {
    db.create_tables();
    FAIL() << "expected an error";
  } catch (const DatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace quorvan::storage
