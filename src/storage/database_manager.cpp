/*
 * Gives each thread its own SQLite connection, kept in a pool shared by the manager and a
 * thread_local list of the pools that thread has used. connection() opens and registers a thread's
 * connection on first use. When a thread ends, its list removes that thread's entries, and dispose
 * empties the whole pool. begin wraps the connection in a Transaction and takes an in-process
 * writer mutex for writes. The process-wide manager is created lazily and never freed.
 */
#include "storage/database_manager.hpp"

#include <thread>
#include <unordered_map>
#include <vector>

#include "storage/schema.hpp"
#include "util/logger.hpp"

namespace quorvan::storage {

// The pool is held through shared_ptr, so a thread that ends after its manager is gone finds its
// weak reference expired.
struct detail::ConnectionPool {
  std::mutex mutex;
  std::unordered_map<std::thread::id, std::shared_ptr<Connection>> connections;
};

namespace {

constexpr const char* kNotInitialized = "DatabaseManager is not initialized. Call init() first.";

// Drops the ending thread's connections from every pool it used.
struct ThreadConnections {
  std::vector<std::weak_ptr<detail::ConnectionPool>> pools;
  ~ThreadConnections() {
    const auto id = std::this_thread::get_id();
    for (auto& weak : pools) {
      if (auto pool = weak.lock()) {
        // The connection is moved out under the lock but released when this block ends, after the
        // lock is dropped, so closing the database never holds the pool mutex.
        std::shared_ptr<Connection> closing;
        {
          std::lock_guard lock(pool->mutex);
          auto it = pool->connections.find(id);
          if (it == pool->connections.end()) continue;
          closing = std::move(it->second);
          pool->connections.erase(it);
        }
      }
    }
  }
};

thread_local ThreadConnections t_connections;

}  // namespace

std::filesystem::path db_path_from_url(const std::string& db_url) {
  const std::string marker = ":///";
  if (db_url.rfind("sqlite", 0) == 0) {
    auto pos = db_url.find(marker);
    if (pos != std::string::npos) return db_url.substr(pos + marker.size());
  }
  return db_url;
}

DatabaseManager::DatabaseManager() : pool_(std::make_shared<detail::ConnectionPool>()) {}

DatabaseManager::~DatabaseManager() {
  dispose();
}

void DatabaseManager::init(const std::string& db_url, bool echo,
                           std::chrono::milliseconds busy_timeout) {
  // The unlocked check keeps later calls cheap; the locked check stops a thread that waited on the
  // mutex from rebinding the manager.
  if (initialized_.load()) return;
  std::lock_guard lock(init_mutex_);
  if (initialized_.load()) return;
  db_url_ = db_url;
  db_path_ = db_path_from_url(db_url);
  options_.echo = echo;
  options_.busy_timeout = busy_timeout;
  initialized_.store(true);
  get_logger()->debug("Database manager initialized for {}", db_path_.string());
}

std::string DatabaseManager::db_url() const {
  if (!initialized_.load()) throw DatabaseError(kNotInitialized, 0);
  return db_url_;
}

std::filesystem::path DatabaseManager::db_path() const {
  if (!initialized_.load()) throw DatabaseError(kNotInitialized, 0);
  return db_path_;
}

std::shared_ptr<Connection> DatabaseManager::connection() {
  if (!initialized_.load()) throw DatabaseError(kNotInitialized, 0);
  const auto id = std::this_thread::get_id();
  {
    std::lock_guard lock(pool_->mutex);
    auto it = pool_->connections.find(id);
    if (it != pool_->connections.end()) return it->second;
  }
  // The connection is opened outside the mutex so a slow open does not block other threads. Only
  // this thread inserts its own id key, so nothing else can fill it in between.
  auto connection = std::make_shared<Connection>(db_path_, options_);
  {
    std::lock_guard lock(pool_->mutex);
    pool_->connections[id] = connection;
  }
  auto& pools = t_connections.pools;
  bool known = false;
  // Drops expired pools while checking whether this manager's pool is already recorded, so each
  // live pool is listed once.
  for (auto it = pools.begin(); it != pools.end();) {
    if (it->expired()) {
      it = pools.erase(it);
      continue;
    }
    known = known || it->lock() == pool_;
    ++it;
  }
  if (!known) pools.push_back(pool_);
  return connection;
}

Transaction DatabaseManager::begin(TransactionMode mode) {
  auto conn = connection();
  std::unique_lock<std::mutex> writer;
  // The writer lock moves into the Transaction, which holds it until the transaction ends; read
  // transactions carry an empty lock.
  if (mode == TransactionMode::Write) writer = std::unique_lock(writer_mutex_);
  return Transaction(std::move(conn), mode, std::move(writer));
}

void DatabaseManager::create_tables() {
  auto tx = begin(TransactionMode::Write);
  create_schema(tx.connection());
  tx.commit();
}

void DatabaseManager::dispose() {
  // The map is swapped out under the lock and dropped on return, so connections close outside the
  // mutex. A connection still shared by an open Transaction lives until that transaction ends.
  std::unordered_map<std::thread::id, std::shared_ptr<Connection>> closing;
  {
    std::lock_guard lock(pool_->mutex);
    closing.swap(pool_->connections);
  }
}

DatabaseManager& get_db_manager() {
  static std::mutex creation_mutex;
  static std::atomic<DatabaseManager*> instance{nullptr};
  // An atomic pointer checked before and after taking the mutex ensures racing first calls create
  // only one manager.
  if (auto* existing = instance.load()) return *existing;
  std::lock_guard lock(creation_mutex);
  if (auto* existing = instance.load()) return *existing;
  // Never destroyed: threads may still use it while the process exits.
  auto* created = new DatabaseManager();
  instance.store(created);
  return *created;
}

}  // namespace quorvan::storage
