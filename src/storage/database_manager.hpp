// The storage room owns the SQLite database: the DatabaseManager, the schema and its revisions, and
// one store per table (sessions, conversations, skills). It may use util only; everything that
// keeps rows goes through it.
//
// The process-wide holder of the database: where it is, one connection per
// thread (opened on first use), and transactions for the services.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "storage/sqlite_connection.hpp"
#include "storage/timestamps.hpp"

namespace quorvan::storage {

namespace detail {
struct ConnectionPool;
}

class DatabaseManager {
 public:
  static constexpr std::chrono::milliseconds kDefaultBusyTimeout{5000};

  DatabaseManager();
  ~DatabaseManager();
  DatabaseManager(const DatabaseManager&) = delete;
  DatabaseManager& operator=(const DatabaseManager&) = delete;

  // Binds the manager to a database: "sqlite:///<path>" (any
  // "sqlite+<driver>" form) or a plain file path. Only the first call has an
  // effect, also when several threads make it at once. Opens nothing yet.
  void init(const std::string& db_url, bool echo = false,
            std::chrono::milliseconds busy_timeout = kDefaultBusyTimeout);
  bool is_initialized() const { return initialized_.load(); }

  // Before init these throw DatabaseError "DatabaseManager is not
  // initialized. Call init() first."
  std::string db_url() const;
  std::filesystem::path db_path() const;

  // The calling thread's connection, opened on first use with the pragmas
  // of Connection. A thread's connection closes when the thread ends.
  std::shared_ptr<Connection> connection();

  // A transaction on the calling thread's connection. Write transactions of
  // this manager are also serialised in-process, so writers wait on a mutex
  // instead of polling SQLite's lock. Do not open a second transaction on
  // the same thread while one is open.
  Transaction begin(TransactionMode mode = TransactionMode::Read);

  // Creates every table and index that does not exist yet; existing tables
  // are left as they are.
  void create_tables();

  // Closes every pooled connection (one that is in use closes when its
  // transaction ends). Later use opens new connections.
  void dispose();

 private:
  std::atomic<bool> initialized_{false};
  std::mutex init_mutex_;
  std::string db_url_;
  std::filesystem::path db_path_;
  ConnectionOptions options_;
  std::shared_ptr<detail::ConnectionPool> pool_;
  std::mutex writer_mutex_;
};

// The single process-wide manager, created on first use.
DatabaseManager& get_db_manager();

// The file path named by a database address ("sqlite:///<path>",
// "sqlite+aiosqlite:///<path>" or a plain path).
std::filesystem::path db_path_from_url(const std::string& db_url);

}  // namespace quorvan::storage
