// A thin layer over one SQLite connection: errors that name the database
// file, cached prepared statements with typed binding, and transactions that
// roll back unless committed.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace quorvan::storage {

using Bytes = std::vector<std::uint8_t>;

// Any failure reported by SQLite. The message names the database file.
class DatabaseError : public std::runtime_error {
 public:
  DatabaseError(const std::string& message, int code) : std::runtime_error(message), code_(code) {}
  // SQLite's extended result code (0 when the error did not come from SQLite).
  int code() const { return code_; }

 private:
  int code_;
};

// A constraint refused the statement (unique, foreign key, not null).
class ConstraintError : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
};

class Connection;

// A prepared statement borrowed from its connection's cache; it is reset and
// its bindings cleared when the handle goes away. Parameters count from 1,
// result columns from 0.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  Statement& bind(int index, std::nullptr_t);
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const std::string& value) {
    return bind(index, std::string_view(value));
  }
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const Bytes& value);
  template <typename T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, nullptr);
  }

  // Advances to the next row; false when there is none.
  bool step();
  // Runs a statement that returns no rows (or ignores them).
  void run();

  bool is_null(int column) const;
  std::int64_t int64_at(int column) const;
  double double_at(int column) const;
  std::string text_at(int column) const;  // "" for NULL
  std::optional<std::string> optional_text_at(int column) const;
  std::optional<Bytes> optional_blob_at(int column) const;

 private:
  friend class Connection;
  Statement(Connection& connection, sqlite3_stmt* stmt, bool owned)
      : connection_(&connection), stmt_(stmt), owned_(owned) {}
  void check_bind(int rc, int index);

  Connection* connection_;
  sqlite3_stmt* stmt_;
  bool owned_;
};

struct ConnectionOptions {
  std::chrono::milliseconds busy_timeout{5000};
  // Log every statement at info level.
  bool echo = false;
  bool read_only = false;
};

// One open database connection, used by one thread at a time. Read-write
// connections are set up with foreign keys on, write-ahead logging and
// synchronous level NORMAL.
class Connection {
 public:
  // Opens (creating when missing, unless read-only) the database file.
  // Throws DatabaseError naming the file when it cannot be opened or is not
  // a database.
  Connection(std::filesystem::path path, ConnectionOptions options = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Runs one or more statements without parameters.
  void exec(const std::string& sql);
  // A prepared statement for `sql`, cached for the connection's lifetime.
  Statement prepare(const std::string& sql);
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  bool table_exists(const std::string& name);
  // Whether a transaction is open on the connection.
  bool in_transaction() const;
  // Loads a SQLite extension from a shared library. Loading is enabled for
  // this call only (through the C interface; the SQL function stays off).
  // Throws DatabaseError naming the library when it cannot be loaded.
  void load_extension(const std::filesystem::path& library);

  // Throws the DatabaseError (or ConstraintError) for result code `rc`.
  [[noreturn]] void raise(int rc, std::string_view context = {}) const;

 private:
  std::filesystem::path path_;
  ConnectionOptions options_;
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

enum class TransactionMode {
  Read,   // BEGIN (deferred): a consistent snapshot for reads
  Write,  // BEGIN IMMEDIATE: takes the write lock up front, so a
          // read-then-write sequence cannot be interleaved by another writer
};

// One unit of work. Rolls back when destroyed without commit().
class Transaction {
 public:
  Transaction(std::shared_ptr<Connection> connection, TransactionMode mode,
              std::unique_lock<std::mutex> writer_lock = {});
  Transaction(Transaction&&) noexcept = default;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  Connection& connection() { return *connection_; }
  Statement prepare(const std::string& sql) { return connection_->prepare(sql); }
  void commit();
  void rollback();

 private:
  std::shared_ptr<Connection> connection_;
  std::unique_lock<std::mutex> writer_lock_;
  bool active_ = false;
};

}  // namespace quorvan::storage
