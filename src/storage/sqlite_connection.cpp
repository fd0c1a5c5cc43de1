/*
 * Wraps one SQLite handle. The Connection constructor opens and configures it, prepare() hands out
 * Statement handles backed by a per-connection cache keyed by SQL text, and Transaction brackets
 * work with BEGIN and COMMIT and rolls back in its destructor. Every failure goes through
 * Connection::raise, which uses the primary result code to choose between ConstraintError and
 * DatabaseError and puts the file path in the message. A Statement holds a raw pointer to its
 * Connection, and the Connection destructor finalizes every cached statement, so Statements must
 * be gone before their Connection is destroyed.
 */
#include "storage/sqlite_connection.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "util/logger.hpp"

namespace quorvan::storage {
namespace {

// Trace callback for echo mode. For SQLITE_TRACE_STMT events the third argument is the statement,
// and sqlite3_expanded_sql returns a copy with bound values filled in, which must be freed with
// sqlite3_free. It returns 0, as trace_v2 callbacks do.
int trace_statement(unsigned type, void*, void* stmt, void*) {
  if (type == SQLITE_TRACE_STMT) {
    char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt));
    if (sql) {
      get_logger()->info("SQL: {}", sql);
      sqlite3_free(sql);
    }
  }
  return 0;
}

}  // namespace

// ---- Connection ----

Connection::Connection(std::filesystem::path path, ConnectionOptions options)
    : path_(std::move(path)), options_(options) {
  // NOMUTEX turns off SQLite's per-connection locking, which fits the one-thread-at-a-time rule.
  // Only read-write connections get CREATE, so opening a missing file read-only fails here.
  int flags =
      SQLITE_OPEN_NOMUTEX |
      (options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  // ":memory:" and the empty path name no file on disk, so there is nothing to create ahead of
  // time.
  if (!options.read_only && path_ != ":memory:" && !path_.empty()) {
    // A new database is private (0600); SQLite gives its -wal and -shm files
    // the database file's mode.
    int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // Because of O_EXCL, an existing file makes open fail and keeps its mode. The result is
    // otherwise ignored because sqlite3_open_v2 below reports any real problem with the path.
    if (fd >= 0) ::close(fd);
  }
  int rc = sqlite3_open_v2(path_.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // sqlite3_open_v2 usually returns a handle even when it fails, and that handle holds the
    // specific message. Only when allocation itself failed is db_ null, and then the generic text
    // for rc is used.
    std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw DatabaseError("Cannot open database '" + path_.string() + "': " + message, rc);
  }
  // With extended codes on, rc and sqlite3_extended_errcode carry detail such as
  // SQLITE_CONSTRAINT_UNIQUE. raise() masks with 0xff to get the primary code back.
  sqlite3_extended_result_codes(db_, 1);
  // The busy handler retries locked operations for up to this many milliseconds before SQLITE_BUSY
  // reaches raise().
  sqlite3_busy_timeout(db_, static_cast<int>(options.busy_timeout.count()));
  if (options.echo) sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, trace_statement, nullptr);
  try {
    if (options.read_only) {
      // Reading the schema makes a file that is not a database fail here.
      exec("SELECT count(*) FROM sqlite_master;");
    } else {
      // Foreign key enforcement is set per connection and is off by default in SQLite, so every
      // read-write connection turns it on.
      exec("PRAGMA foreign_keys = ON;");
      // While another process creates the same database, the switch to WAL
      // can answer SQLITE_BUSY at once, without the busy handler (SQLite does
      // not wait where waiting could deadlock): retried until the busy time-out.
      static constexpr const char* kWal = "PRAGMA journal_mode = WAL;";
      const auto deadline = std::chrono::steady_clock::now() + options.busy_timeout;
      for (;;) {
        const int rc = sqlite3_exec(db_, kWal, nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK) break;
        // The low byte of an extended code is its primary code, so for example
        // SQLITE_BUSY_RECOVERY counts as SQLITE_BUSY here.
        const int primary = rc & 0xff;
        if ((primary != SQLITE_BUSY && primary != SQLITE_LOCKED) ||
            std::chrono::steady_clock::now() >= deadline) {
          // Errors other than busy or locked, and a busy error past the deadline, both end in
          // raise(). raise() reports busy errors as "locked (still busy after N ms)".
          raise(rc, kWal);
        }
        // Polls every 5 ms. With the default 5000 ms time-out that allows about 1000 tries.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      // In WAL mode, NORMAL leaves out the fsync on each commit and syncs the database at
      // checkpoints.
      exec("PRAGMA synchronous = NORMAL;");
      // A conversation insert touches seven b-trees: a 16 MiB page cache
      // keeps their pages in memory, and checkpointing every 4000 pages
      // (instead of 1000) cuts the fsyncs of the database file by four.
      exec("PRAGMA cache_size = -16384;");
      exec("PRAGMA wal_autocheckpoint = 4000;");
    }
  } catch (...) {
    // The constructor has not finished, so the destructor will not run. The handle is closed here
    // by hand before rethrowing, and the statement cache is still empty at this point.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw;
  }
}

void Connection::load_extension(const std::filesystem::path& library) {
  sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr);
  char* error = nullptr;
  int rc = sqlite3_load_extension(db_, library.c_str(), nullptr, &error);
  // Loading is switched off again right after the attempt, whether or not it worked, and before
  // any throw.
  sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite allocates the error text, so it is copied into the message and then freed with
    // sqlite3_free, which also accepts null.
    std::string message = error ? error : sqlite3_errstr(rc);
    sqlite3_free(error);
    throw DatabaseError("Cannot load extension '" + library.string() + "': " + message, rc);
  }
}

Connection::~Connection() {
  // Cached statements are finalized before the handle is closed. Any Statement still borrowing one
  // of them would be left pointing at a finalized statement.
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  if (db_) sqlite3_close_v2(db_);
}

void Connection::raise(int rc, std::string_view context) const {
  // When a handle exists, its extended code becomes the exception code (for example
  // SQLITE_CONSTRAINT_FOREIGNKEY). The switch below still picks the case from rc's primary code.
  int code = db_ ? sqlite3_extended_errcode(db_) : rc;
  std::string detail = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  // The context is the SQL text, or for bind failures a "binding parameter N of ..." description.
  if (!context.empty()) detail += " (while running: " + std::string(context) + ")";
  const std::string file = "'" + path_.string() + "'";
  switch (rc & 0xff) {
    case SQLITE_CONSTRAINT:
      throw ConstraintError("Constraint failed in database " + file + ": " + detail, code);
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      throw DatabaseError("Database " + file + " is locked (still busy after " +
                              std::to_string(options_.busy_timeout.count()) + " ms): " + detail,
                          code);
    case SQLITE_NOTADB:
      throw DatabaseError("File " + file + " is not a database: " + detail, code);
    default:
      throw DatabaseError("Database error in " + file + ": " + detail, code);
  }
}

// sqlite3_exec runs the statements in sql in order and stops at the first failure. Its error text
// is thrown away because raise() reads the same message from sqlite3_errmsg.
void Connection::exec(const std::string& sql) {
  char* error = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error);
  sqlite3_free(error);
  if (rc != SQLITE_OK) raise(rc, sql);
}

// A cached statement is reused unless it is in the middle of stepping (sqlite3_stmt_busy). In that
// case a separate statement is prepared and owned by the returned handle, so it is finalized
// rather than reset when the handle dies. Only the first preparation of a given SQL text is
// cached, with the PERSISTENT hint.
Statement Connection::prepare(const std::string& sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end()) {
    if (!sqlite3_stmt_busy(it->second)) return Statement(*this, it->second, false);
  }
  sqlite3_stmt* stmt = nullptr;
  // cache is false only when an entry exists but was busy, so the new statement is not added to
  // the map.
  const bool cache = it == cache_.end();
  int rc = sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()),
                              cache ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, nullptr);
  // On a prepare failure nothing goes into the cache.
  if (rc != SQLITE_OK) raise(rc, sql);
  if (!cache) return Statement(*this, stmt, true);
  cache_.emplace(sql, stmt);
  return Statement(*this, stmt, false);
}

bool Connection::in_transaction() const {
  // Autocommit is off exactly while a BEGIN is open, including one started through exec() rather
  // than Transaction.
  return sqlite3_get_autocommit(db_) == 0;
}

std::int64_t Connection::changes() const {
  return sqlite3_changes64(db_);
}

bool Connection::table_exists(const std::string& name) {
  auto stmt = prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
  stmt.bind(1, name);
  // The returned Statement resets when this returns, so the cached query is ready for the next
  // call. True means at least one row matched.
  return stmt.step();
}

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : connection_(other.connection_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      owned_(other.owned_) {}

Statement::~Statement() {
  // Moved-from handles carry a null stmt_ and do nothing.
  if (!stmt_) return;
  if (owned_) {
    sqlite3_finalize(stmt_);
  } else {
    // Resetting and then clearing bindings returns the shared cached statement to a clean state,
    // so the next prepare() of the same SQL sees no old parameters.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

void Statement::check_bind(int rc, int index) {
  if (rc != SQLITE_OK) {
    // An index out of range gives SQLITE_RANGE. The message includes the statement's SQL from
    // sqlite3_sql.
    connection_->raise(rc,
                       "binding parameter " + std::to_string(index) + " of " + sqlite3_sql(stmt_));
  }
}

Statement& Statement::bind(int index, std::nullptr_t) {
  check_bind(sqlite3_bind_null(stmt_, index), index);
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  check_bind(sqlite3_bind_int64(stmt_, index, value), index);
  return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
  check_bind(
      sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8),
      index);
  return *this;
}

Statement& Statement::bind(int index, const Bytes& value) {
  check_bind(sqlite3_bind_blob64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT),
             index);
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Any other code, including SQLITE_BUSY after the busy time-out, throws. raise is [[noreturn]],
  // so no return value is needed after it.
  connection_->raise(rc, sqlite3_sql(stmt_));
}

void Statement::run() {
  // Steps until SQLITE_DONE and discards any rows.
  while (step()) {
  }
}

bool Statement::is_null(int column) const {
  // Reads the current row, so the column accessors are only meaningful after step() has returned
  // true.
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::int64_t Statement::int64_at(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

double Statement::double_at(int column) const {
  return sqlite3_column_double(stmt_, column);
}

std::string Statement::text_at(int column) const {
  auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // A NULL column gives a null pointer, so SQL NULL and '' both read as "".
  if (!text) return {};
  // The byte count is used instead of strlen, so embedded NUL bytes are kept. It is read after
  // sqlite3_column_text, so the count matches the text returned.
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::optional<std::string> Statement::optional_text_at(int column) const {
  if (is_null(column)) return std::nullopt;
  return text_at(column);
}

std::optional<Bytes> Statement::optional_blob_at(int column) const {
  if (is_null(column)) return std::nullopt;
  auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
  // A zero-length blob comes back with null data and gives an empty vector, which is different
  // from nullopt for SQL NULL.
  return data ? Bytes(data, data + size) : Bytes();
}

// ---- Transaction ----

Transaction::Transaction(std::shared_ptr<Connection> connection, TransactionMode mode,
                         std::unique_lock<std::mutex> writer_lock)
    : connection_(std::move(connection)), writer_lock_(std::move(writer_lock)) {
  // If BEGIN throws, active_ stays false. The caller's writer lock is released as the
  // already-built members are destroyed.
  connection_->exec(mode == TransactionMode::Write ? "BEGIN IMMEDIATE" : "BEGIN");
  active_ = true;
}

Transaction::~Transaction() {
  // connection_ is null in a moved-from Transaction, so only the current owner rolls back.
  if (active_ && connection_) {
    try {
      // An exception must not leave a destructor, so a failed rollback is only logged.
      rollback();
    } catch (const std::exception& e) {
      get_logger()->warn("Rollback failed: {}", e.what());
    }
  }
}

void Transaction::commit() {
  // If COMMIT throws (for example still busy), active_ stays true and the destructor rolls back.
  connection_->exec("COMMIT");
  active_ = false;
}

void Transaction::rollback() {
  // active_ is cleared first, so a ROLLBACK that throws is not tried a second time by the
  // destructor.
  active_ = false;
  // A failed statement may already have ended the transaction.
  if (connection_->in_transaction()) connection_->exec("ROLLBACK");
}

}  // namespace quorvan::storage
