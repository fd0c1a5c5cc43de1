// Start-up skill synchronisation with the built-in skills already installed
// and unchanged. Target: the built-in sync under 5 ms. The reference is
// hashing every fingerprinted file of source and library copy (what a sync
// without the install record would read); the ratio of CPU times is reported
// as "ratio_vs_hashing". A second benchmark times the whole start-up skill step
// (built-in and project sync, library load, database mirror, orphan check).
//
// The built-in set is nine generated skills of realistic size, or the folder
// named by QUORVAN_BENCH_BUILTIN_DIR.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <time.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "skill/store/skill_fingerprint.hpp"
#include "skill/store/skill_initializer.hpp"
#include "skill/store/skill_store.hpp"
#include "skill/store/startup_sync.hpp"
#include "storage/database_manager.hpp"
#include "storage/skill_service.hpp"
#include "util/logger.hpp"

namespace {

using namespace quorvan::skill;
namespace fs = std::filesystem;

void write(const fs::path& path, std::size_t bytes, char fill) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(bytes, fill);
}

class BenchLibrary {
 public:
  BenchLibrary() {
    std::string pattern = (fs::temp_directory_path() / "quorvan-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    if (const char* given = std::getenv("QUORVAN_BENCH_BUILTIN_DIR"); given && *given) {
      builtin = given;
    } else {
      builtin = dir_ / "builtin";
      for (const char* name : {"docx", "filesystem", "image-analysis", "pdf", "pptx",
                               "skill-creator", "uv-pip-install", "web-search", "xlsx"}) {
        const fs::path skill = builtin / name;
        fs::create_directories(skill);
        std::ofstream(skill / "SKILL.md")
            << "---\nname: " << name << "\ndescription: Built-in skill " << name << "\n---\n"
            << std::string(8000, 'm') << "\n";
        for (int i = 0; i < 5; ++i) {
          write(skill / "scripts" / ("tool_" + std::to_string(i) + ".py"), 20000, 's');
        }
        write(skill / "scripts" / "lib" / "helpers.py", 30000, 'h');
        write(skill / "references" / "guide.md", 30000, 'r');
        write(skill / "assets" / "template.bin", 200000, 'a');
      }
    }
    library = dir_ / "skills";
    folders = SkillFolders{builtin, std::nullopt, library};
    SkillInitializer(folders).sync_builtin_skills();  // install once
    SkillInitializer(folders).sync_builtin_skills();  // record the stamps
    db_path = dir_ / "quorvan.db";
    db.init(db_path.string());
    db.create_tables();
  }
  ~BenchLibrary() {
    db.dispose();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path builtin;
  fs::path library;
  SkillFolders folders;
  fs::path db_path;
  quorvan::storage::DatabaseManager db;

 private:
  fs::path dir_;
};

// CPU time of the calling thread, in seconds: steadier than wall time on a
// loaded machine, and all the work here is on this thread.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_SyncBuiltinUnchanged(benchmark::State& state) {
  quorvan::get_logger()->set_level(spdlog::level::warn);
  BenchLibrary bench;
  // Reference: hash both sides of every skill.
  constexpr int kReferenceRuns = 20;
  double start = thread_cpu_seconds();
  for (int i = 0; i < kReferenceRuns; ++i) {
    for (const auto& entry : fs::directory_iterator(bench.builtin)) {
      benchmark::DoNotOptimize(compute_fingerprint(entry.path()));
      benchmark::DoNotOptimize(compute_fingerprint(bench.library / entry.path().filename()));
    }
  }
  const double reference = (thread_cpu_seconds() - start) / kReferenceRuns;

  std::int64_t runs = 0;
  start = thread_cpu_seconds();
  for (auto _ : state) {
    auto copied = SkillInitializer(bench.folders).sync_builtin_skills();
    if (!copied.empty()) state.SkipWithError("an unchanged skill was copied");
    ++runs;
  }
  const double per_sync = (thread_cpu_seconds() - start) / static_cast<double>(runs);
  state.counters["sync_cpu_ms"] = per_sync * 1000.0;
  state.counters["reference_cpu_ms"] = reference * 1000.0;
  state.counters["ratio_vs_hashing"] = per_sync / reference;
}
BENCHMARK(BM_SyncBuiltinUnchanged)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_StartupSkillStepUnchanged(benchmark::State& state) {
  quorvan::get_logger()->set_level(spdlog::level::warn);
  BenchLibrary bench;
  auto service = std::make_shared<quorvan::storage::SkillService>(&bench.db);
  SkillStore(bench.library, service).sync_all_to_db();
  for (auto _ : state) {
    SkillInitializer initializer(bench.folders);
    sync_skills_at_startup(initializer, service, nullptr, bench.db_path);
  }
}
BENCHMARK(BM_StartupSkillStepUnchanged)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
