/*
 * Keeps one embedding per skill name in a sqlite-vec table and answers nearest-neighbour queries
 * for skill text. init or ensure_ready must run first: until `initialized_` is set, every query
 * and write returns its empty result (empty list, false, 0) without touching the database. Query
 * and write methods embed text through the shared client, then use the calling thread's own
 * connection from `connections_`. Writes hold `mutex_` and then `connections_mutex_` inside
 * connection(); init and close take the two mutexes in the same order.
 */
#include "skill/retrieval/embedding_recall.hpp"

#include <algorithm>
#include <system_error>

#include "storage/sqlite_connection.hpp"
#include "util/logger.hpp"
#include "util/resources.hpp"

namespace quorvan::skill {
namespace fs = std::filesystem;

fs::path default_vec_extension_path() {
  return assets_dir() / "vec0.so";
}

// A missing `extension_path` falls back to default_vec_extension_path(); nothing is opened or
// checked until init.
EmbeddingRecall::EmbeddingRecall(fs::path db_path, std::shared_ptr<EmbeddingClient> client,
                                 std::optional<fs::path> extension_path)
    : db_path_(std::move(db_path)),
      client_(std::move(client)),
      extension_path_(extension_path ? std::move(*extension_path) : default_vec_extension_path()) {}

EmbeddingRecall::~EmbeddingRecall() = default;

bool EmbeddingRecall::is_ready() const {
  std::lock_guard lock(mutex_);
  return initialized_;
}

std::optional<int> EmbeddingRecall::dimension() const {
  std::lock_guard lock(mutex_);
  return dimension_;
}

// Once `unavailable_logged_` is set, this returns false even if the file later appears. That flag
// is also set when init fails, so a failed init keeps the index disabled for the life of this
// object. Callers hold `mutex_`, which guards the flag.
bool EmbeddingRecall::extension_available() {
  std::error_code ec;
  if (!unavailable_logged_ && fs::is_regular_file(extension_path_, ec)) return true;
  if (!unavailable_logged_) {
    get_logger()->warn("sqlite-vec not installed, embedding recall disabled");
    unavailable_logged_ = true;
  }
  return false;
}

// Throws when the database or the extension cannot be opened; each caller catches and logs.
std::shared_ptr<storage::Connection> EmbeddingRecall::open_connection() {
  auto conn = std::make_shared<storage::Connection>(db_path_);
  conn->load_extension(extension_path_);
  return conn;
}

// Connections are cached per thread id and dropped only by close. A failure is not cached, so the
// next call from that thread tries to open again. Unlike extension_available, this checks only
// whether the file exists, not `unavailable_logged_`.
std::shared_ptr<storage::Connection> EmbeddingRecall::connection() {
  const auto id = std::this_thread::get_id();
  std::lock_guard lock(connections_mutex_);
  if (auto it = connections_.find(id); it != connections_.end()) return it->second;
  std::error_code ec;
  if (!fs::is_regular_file(extension_path_, ec)) {
    get_logger()->warn("sqlite-vec not installed, cannot create embedding connection");
    return nullptr;
  }
  try {
    auto conn = open_connection();
    connections_[id] = conn;
    return conn;
  } catch (const std::exception& e) {
    get_logger()->warn("Failed to create SQLite connection with sqlite-vec: {}", e.what());
    return nullptr;
  }
}

void EmbeddingRecall::init(int dim) {
  std::lock_guard lock(mutex_);
  if (initialized_) return;
  // The dimension is recorded even when the extension is missing, so dimension() can report it
  // while is_ready() stays false.
  dimension_ = dim;
  if (!extension_available()) return;
  try {
    auto conn = open_connection();
    // The vector length is fixed in the table definition. An existing table keeps the length it
    // was created with, because of IF NOT EXISTS.
    conn->exec("CREATE VIRTUAL TABLE IF NOT EXISTS " + std::string(SKILL_EMBEDDINGS_TABLE) +
               " USING vec0(skill_name TEXT PRIMARY KEY, embedding float[" + std::to_string(dim) +
               "] distance_metric=cosine);");
    auto count = conn->prepare("SELECT count(*) FROM " + std::string(SKILL_EMBEDDINGS_TABLE));
    // The row count is used only in the log line below.
    const std::int64_t existing = count.step() ? count.int64_at(0) : 0;
    {
      std::lock_guard connections_lock(connections_mutex_);
      // The connection that created the table is kept as this thread's cached connection, so the
      // next call from this thread reuses it.
      connections_[std::this_thread::get_id()] = conn;
    }
    initialized_ = true;
    get_logger()->info("EmbeddingRecall initialized: db={}, dim={}, existing={}", db_path_.string(),
                       dim, existing);
  } catch (const std::exception& e) {
    // A library that is present but cannot be loaded disables the index for good.
    get_logger()->warn("sqlite-vec init failed: {}", e.what());
    unavailable_logged_ = true;
  }
}

// Returns true once any dimension is known, even if init then left the index disabled. When the
// client has no dimension yet, one throwaway text is embedded so that the client learns the vector
// length. Cancelled passes through; other errors are logged and give false.
bool EmbeddingRecall::ensure_ready(const CancelToken& cancel) {
  if (is_ready()) return true;
  if (!client_) return false;
  try {
    std::optional<int> dim = client_->dimension();
    if (!dim) {
      client_->embed({"dimension probe"}, cancel);
      dim = client_->dimension();
    }
    if (!dim) return false;
    init(*dim);
    return true;
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    get_logger()->warn("EmbeddingRecall auto-init failed: {}", e.what());
    return false;
  }
}

std::vector<EmbeddingMatch> EmbeddingRecall::search(const std::string& query, int k,
                                                    double min_score, const CancelToken& cancel) {
  // Holds no `mutex_`, so searches run alongside writes, each on its own thread's connection.
  if (!is_ready() || !client_) return {};
  try {
    const Vector vector = client_->embed_query(query, cancel);
    auto conn = connection();
    if (!conn) return {};
    auto stmt =
        conn->prepare("SELECT skill_name, distance FROM " + std::string(SKILL_EMBEDDINGS_TABLE) +
                      " WHERE embedding MATCH ? AND k = ? ORDER BY distance");
    stmt.bind(1, serialize_f32(vector)).bind(2, k);
    std::vector<EmbeddingMatch> matches;
    while (stmt.step()) {
      // Cosine distance becomes a similarity: distance 0.25 gives 0.75, and any distance above 1
      // (for example 1.4) gives 0. Rows below `min_score` are skipped, so fewer than `k` matches
      // can come back.
      const double score = std::max(0.0, 1.0 - stmt.double_at(1));
      if (score < min_score) continue;
      matches.push_back({stmt.text_at(0), score});
    }
    return matches;
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    get_logger()->warn("Embedding search failed: {}", e.what());
    return {};
  }
}

bool EmbeddingRecall::upsert(const std::string& name, const std::string& text,
                             const CancelToken& cancel) {
  if (!is_ready() || !client_) return false;
  try {
    // The vector is fetched before `mutex_` is taken, so the network call does not block other
    // writers.
    const Vector vector = client_->embed_query(text, cancel);
    std::lock_guard lock(mutex_);
    auto conn = connection();
    if (!conn) return false;
    // The delete and the insert together replace any earlier row for `name`. Commit runs only
    // after both succeed.
    storage::Transaction tx(conn, storage::TransactionMode::Write);
    tx.prepare("DELETE FROM " + std::string(SKILL_EMBEDDINGS_TABLE) + " WHERE skill_name = ?")
        .bind(1, name)
        .run();
    tx.prepare("INSERT INTO " + std::string(SKILL_EMBEDDINGS_TABLE) +
               " (skill_name, embedding) VALUES (?, ?)")
        .bind(1, name)
        .bind(2, serialize_f32(vector))
        .run();
    tx.commit();
    return true;
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    get_logger()->warn("Embedding upsert failed for '{}': {}", name, e.what());
    return false;
  }
}

int EmbeddingRecall::upsert_batch(const std::vector<std::pair<std::string, std::string>>& items,
                                  const CancelToken& cancel) {
  if (!is_ready() || !client_ || items.empty()) return 0;
  try {
    std::vector<std::string> texts;
    texts.reserve(items.size());
    for (const auto& item : items) texts.push_back(item.second);
    const std::vector<Vector> vectors = client_->embed(texts, cancel);
    // A vector count that differs from the item count stores nothing and returns 0.
    if (vectors.size() != items.size()) return 0;
    std::lock_guard lock(mutex_);
    auto conn = connection();
    if (!conn) return 0;
    storage::Transaction tx(conn, storage::TransactionMode::Write);
    const std::string del =
        "DELETE FROM " + std::string(SKILL_EMBEDDINGS_TABLE) + " WHERE skill_name = ?";
    const std::string ins = "INSERT INTO " + std::string(SKILL_EMBEDDINGS_TABLE) +
                            " (skill_name, embedding) VALUES (?, ?)";
    // All items share one transaction, so the method stores every item or none of them.
    for (std::size_t i = 0; i < items.size(); ++i) {
      tx.prepare(del).bind(1, items[i].first).run();
      tx.prepare(ins).bind(1, items[i].first).bind(2, serialize_f32(vectors[i])).run();
    }
    tx.commit();
    return static_cast<int>(items.size());
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    get_logger()->warn("Batch embedding upsert failed: {}", e.what());
    return 0;
  }
}

// Needs no embedding client. Failures are logged and not reported to the caller.
void EmbeddingRecall::remove(const std::vector<std::string>& names) {
  if (!is_ready() || names.empty()) return;
  try {
    std::lock_guard lock(mutex_);
    auto conn = connection();
    if (!conn) return;
    storage::Transaction tx(conn, storage::TransactionMode::Write);
    for (const auto& name : names) {
      tx.prepare("DELETE FROM " + std::string(SKILL_EMBEDDINGS_TABLE) + " WHERE skill_name = ?")
          .bind(1, name)
          .run();
    }
    tx.commit();
  } catch (const std::exception& e) {
    get_logger()->warn("Embedding delete failed: {}", e.what());
  }
}

// Returns an empty set when the index is not ready or the query fails, so the caller cannot tell
// these apart from an empty index.
std::set<std::string> EmbeddingRecall::get_indexed_names() {
  std::set<std::string> names;
  if (!is_ready()) return names;
  try {
    auto conn = connection();
    if (!conn) return names;
    auto stmt = conn->prepare("SELECT skill_name FROM " + std::string(SKILL_EMBEDDINGS_TABLE));
    while (stmt.step()) names.insert(stmt.text_at(0));
  } catch (const std::exception& e) {
    get_logger()->warn("Listing indexed skills failed: {}", e.what());
  }
  return names;
}

// Example: indexed {a, b, c} with valid {a, c} removes b and returns 1. The count is taken before
// remove, which logs its failures instead of reporting them.
int EmbeddingRecall::cleanup_orphans(const std::set<std::string>& valid_names) {
  std::vector<std::string> orphans;
  for (const auto& name : get_indexed_names()) {
    if (!valid_names.contains(name)) orphans.push_back(name);
  }
  if (orphans.empty()) return 0;
  remove(orphans);
  get_logger()->info("Removed {} orphan(s) from embedding index", orphans.size());
  return static_cast<int>(orphans.size());
}

// Without a client these return empty results. Client errors, including Cancelled, propagate from
// here.
std::vector<Vector> EmbeddingRecall::embed_texts(const std::vector<std::string>& texts,
                                                 const CancelToken& cancel) {
  return client_ ? client_->embed(texts, cancel) : std::vector<Vector>{};
}

Vector EmbeddingRecall::embed_query(const std::string& query, const CancelToken& cancel) {
  return client_ ? client_->embed_query(query, cancel) : Vector{};
}

// `dimension_` and `unavailable_logged_` are kept, so a later ensure_ready can initialise again.
// Connections still held by callers through shared_ptr stay open until those callers release them.
void EmbeddingRecall::close() {
  std::lock_guard lock(mutex_);
  std::lock_guard connections_lock(connections_mutex_);
  connections_.clear();
  initialized_ = false;
}

}  // namespace quorvan::skill
