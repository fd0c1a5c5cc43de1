// Conversation storage: inserts (each its own transaction with sequence
// assignment and counter recount) and the agent's history read of 80 rows
// from a 10,000-row session. Targets: >= 5,000 inserts/s, history < 2 ms.
// The reference is a bare one-row INSERT transaction on the same file setup.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "storage/conversation_service.hpp"
#include "storage/database_manager.hpp"
#include "storage/session_service.hpp"

namespace {

using namespace quorvan::storage;
namespace fs = std::filesystem;

// Rows per timed iteration in both insert benchmarks and the size of the session the history read
// draws from; it is also the per-iteration count behind the inserts_per_s counters.
constexpr int kRows = 10000;

// Each instance gets its own temporary folder and database file with tables created, so every
// benchmark starts empty; the destructor disposes the database before deleting the folder.
class BenchDatabase {
 public:
  BenchDatabase() {
    std::string pattern = (fs::temp_directory_path() / "quorvan-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    db.init((dir_ / "quorvan.db").string());
    db.create_tables();
  }
  ~BenchDatabase() {
    db.dispose();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  DatabaseManager db;

 private:
  fs::path dir_;
};

std::string new_session(DatabaseManager& db) {
  return SessionService(&db).create({.title = "bench"}).id;
}

void BM_ConversationInsert(benchmark::State& state) {
  BenchDatabase bench;
  ConversationService conversations(&bench.db);
  const std::string content(400, 'c');
  for (auto _ : state) {
    // A new session for each iteration, so each iteration's 10,000 rows go into an empty session,
    // as in the first iteration.
    const std::string session = new_session(bench.db);
    for (int i = 0; i < kRows; ++i) {
      // Roles alternate: even i gives "user", odd i gives "assistant".
      conversations.create({.session_id = session,
                            .role = i % 2 ? "assistant" : "user",
                            .title = "title",
                            .content = content,
                            .tokens = 25});
    }
  }
  // The rate counter multiplies kRows by the iterations and divides by elapsed time: 2 iterations
  // of 10,000 rows in 4 s gives 5,000 inserts/s, exactly the target.
  state.counters["inserts_per_s"] =
      benchmark::Counter(kRows, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ConversationInsert)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ReferenceBareInsert(benchmark::State& state) {
  BenchDatabase bench;
  auto connection = bench.db.connection();
  connection->exec("CREATE TABLE bare (id INTEGER PRIMARY KEY, content TEXT)");
  const std::string content(400, 'c');
  for (auto _ : state) {
    for (int i = 0; i < kRows; ++i) {
      // One write transaction per row, so the reference pays the same per-insert commit cost as
      // each conversation create.
      auto tx = bench.db.begin(TransactionMode::Write);
      tx.prepare("INSERT INTO bare (content) VALUES (?)").bind(1, content).run();
      tx.commit();
    }
  }
  state.counters["inserts_per_s"] =
      benchmark::Counter(kRows, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ReferenceBareInsert)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ConversationHistory80(benchmark::State& state) {
  BenchDatabase bench;
  const std::string session = new_session(bench.db);
  ConversationService conversations(&bench.db);
  const std::string content(400, 'c');
  // Seeding happens before the timed loop, so only the read of the last 80 rows is measured.
  for (int i = 0; i < kRows; ++i) {
    conversations.create({.session_id = session,
                          .role = "user",
                          .title = "title",
                          .content = content,
                          .tokens = 25});
  }
  for (auto _ : state) {
    auto history = conversations.list_last_by_session(session, 80);
    benchmark::DoNotOptimize(history);
    // A short read is flagged rather than timed, so the timing always covers exactly 80 rows.
    if (history.size() != 80) state.SkipWithError("history is not 80 rows");
  }
}
BENCHMARK(BM_ConversationHistory80)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
