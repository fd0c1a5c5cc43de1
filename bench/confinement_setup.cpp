// What confinement adds to starting a model-run child: the same trivial
// child (/bin/true) started unconfined (the reference) and confined, with the
// ruleset prepared per child as the bash tool does (ConfinedRun: run temp
// folder, home listing, rules) and with one prepared ruleset reused (the
// cost of applying it alone). Also the peak memory of capturing 1 GB of
// output under a 200 KB limit. Reports the per-child difference in ms.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "config/config_manager.hpp"
#include "policy/confinement.hpp"
#include "util/subprocess.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvan;

struct Home {
  Home() {
    char pattern[] = "/tmp/quorvan-bench-XXXXXX";
    path = ::mkdtemp(pattern);
    ::setenv("HOME", path.c_str(), 1);
    for (const char* name :
         {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "QUORVAN_PACKAGED"}) {
      ::unsetenv(name);
    }
    g_config.load();
    fs::create_directories(g_config.get_workspace_dir());
    // A home folder with some entries, as a user's has.
    for (int i = 0; i < 30; ++i) fs::create_directories(path / ("folder" + std::to_string(i)));
    fs::create_directories(path / ".ssh");
  }
  ~Home() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

Home& home() {
  static Home h;
  return h;
}

SubprocessOptions base_options() {
  SubprocessOptions options;
  options.env = current_environment();
  return options;
}

void BM_ChildUnconfined(benchmark::State& state) {
  home();
  for (auto _ : state) {
    SubprocessOptions options = base_options();
    benchmark::DoNotOptimize(run_subprocess({"/bin/true"}, options));
  }
}
BENCHMARK(BM_ChildUnconfined)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ChildConfinedPerRun(benchmark::State& state) {
  home();
  if (policy::landlock_abi() < 1) {
    state.SkipWithError("no Landlock in this kernel");
    return;
  }
  for (auto _ : state) {
    SubprocessOptions options = base_options();
    policy::ConfinedRun run;
    run.apply(options);
    options.track_leftovers = false;
    benchmark::DoNotOptimize(run_subprocess({"/bin/true"}, options));
  }
}
BENCHMARK(BM_ChildConfinedPerRun)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ChildConfinedPrepared(benchmark::State& state) {
  home();
  if (policy::landlock_abi() < 1) {
    state.SkipWithError("no Landlock in this kernel");
    return;
  }
  policy::ConfinedRun run;
  for (auto _ : state) {
    SubprocessOptions options = base_options();
    run.apply(options);
    options.track_leftovers = false;
    benchmark::DoNotOptimize(run_subprocess({"/bin/true"}, options));
  }
}
BENCHMARK(BM_ChildConfinedPrepared)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_CappedGigabyteOutput(benchmark::State& state) {
  for (auto _ : state) {
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    SubprocessOptions options;
    options.stdout_limit = 200 * 1024;
    auto r = run_shell("head -c 1000000000 /dev/zero", options);
    ::getrusage(RUSAGE_SELF, &after);
    state.counters["peak_growth_MB"] =
        static_cast<double>(after.ru_maxrss - before.ru_maxrss) / 1024.0;
    state.counters["kept_KB"] = static_cast<double>(r.stdout_text.size()) / 1024.0;
  }
}
BENCHMARK(BM_CappedGigabyteOutput)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
