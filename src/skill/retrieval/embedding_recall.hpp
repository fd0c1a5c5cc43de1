// The skill vector index: one embedding per skill name in a sqlite-vec
// `vec0` table (`skill_embeddings`, cosine distance) inside the program's
// database file, with nearest-neighbour queries.
//
// The extension is loaded at run time from a file (by default vec0.so in the
// assets folder). When it cannot be loaded the index stays disabled: every
// operation gives its empty result, and the reason is logged once per index.
//
// Thread safety: initialisation and every write are serialised by one mutex;
// each calling thread gets its own SQLite connection, opened on first use.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "skill/retrieval/embedding_client.hpp"

namespace quorvan::storage {
class Connection;
}

namespace quorvan::skill {

inline constexpr const char* SKILL_EMBEDDINGS_TABLE = "skill_embeddings";

struct EmbeddingMatch {
  std::string name;
  double score = 0.0;
};

// The default location of the sqlite-vec extension: <assets>/vec0.so.
std::filesystem::path default_vec_extension_path();

class EmbeddingRecall {
 public:
  EmbeddingRecall(std::filesystem::path db_path, std::shared_ptr<EmbeddingClient> client,
                  std::optional<std::filesystem::path> extension_path = std::nullopt);
  ~EmbeddingRecall();
  EmbeddingRecall(const EmbeddingRecall&) = delete;
  EmbeddingRecall& operator=(const EmbeddingRecall&) = delete;

  bool is_ready() const;
  std::optional<int> dimension() const;

  // Creates the table (when missing) with `dim`; nothing when already
  // initialised. Failures are logged; the index then stays uninitialised.
  void init(int dim);
  // Initialises on demand (probing the client for the dimension when it is
  // not known). True when a dimension is known; check is_ready().
  bool ensure_ready(const CancelToken& cancel = {});

  // Nearest skills to `query`: score = 1 - cosine distance (at least 0),
  // those below `min_score` dropped, ascending distance.
  std::vector<EmbeddingMatch> search(const std::string& query, int k = 10, double min_score = 0.0,
                                     const CancelToken& cancel = {});
  bool upsert(const std::string& name, const std::string& text, const CancelToken& cancel = {});
  // Items are (name, text); returns how many were stored (all or none).
  int upsert_batch(const std::vector<std::pair<std::string, std::string>>& items,
                   const CancelToken& cancel = {});
  void remove(const std::vector<std::string>& names);
  std::set<std::string> get_indexed_names();
  int cleanup_orphans(const std::set<std::string>& valid_names);

  std::vector<Vector> embed_texts(const std::vector<std::string>& texts,
                                  const CancelToken& cancel = {});
  Vector embed_query(const std::string& query, const CancelToken& cancel = {});
  void close();

 private:
  std::shared_ptr<storage::Connection> open_connection();
  // The calling thread's connection, or null when none can be opened.
  std::shared_ptr<storage::Connection> connection();
  bool extension_available();

  std::filesystem::path db_path_;
  std::shared_ptr<EmbeddingClient> client_;
  std::filesystem::path extension_path_;
  mutable std::mutex mutex_;  // initialisation and writes
  mutable std::mutex connections_mutex_;
  std::map<std::thread::id, std::shared_ptr<storage::Connection>> connections_;
  bool initialized_ = false;
  std::optional<int> dimension_;
  bool unavailable_logged_ = false;
};

}  // namespace quorvan::skill
