// A trivial script run in the sandbox on a warm virtual environment, against
// the interpreter alone running the same file (the reference). The venv is
// made once in a temporary home before the benchmarks start.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>

#include "config/config_manager.hpp"
#include "skill/sandbox/uv_local_sandbox.hpp"
#include "skill/sandbox/uv_tool.hpp"
#include "util/subprocess.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvan;

struct WarmSandbox {
  WarmSandbox() {
    char pattern[] = "/tmp/quorvan-bench-XXXXXX";
    home = ::mkdtemp(pattern);
    ::setenv("HOME", home.c_str(), 1);
    for (const char* name :
         {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "QUORVAN_PACKAGED"}) {
      ::unsetenv(name);
    }
    g_config.load();
    skill::ensure_uv_available();
    sandbox = skill::get_sandbox();
    runner = home / "runner.py";
    std::ofstream(runner) << "print('hi')\n";
    skill.name = "bench";
    skill.description = "bench";
  }
  ~WarmSandbox() {
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  fs::path home, runner;
  std::unique_ptr<skill::UvLocalSandbox> sandbox;
  skill::Skill skill;
};

WarmSandbox& warm() {
  static WarmSandbox instance;
  return instance;
}

// The reference: the venv's interpreter running a one-line file.
void BM_InterpreterAlone(benchmark::State& state) {
  auto& w = warm();
  for (auto _ : state) {
    SubprocessResult r =
        run_subprocess({w.sandbox->python_executable().string(), w.runner.string()});
    if (!r.ok()) state.SkipWithError("interpreter failed");
  }
}
BENCHMARK(BM_InterpreterAlone)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// run_code: working folder, syntax check, run, judging, artifact snapshot.
void BM_TrivialRunCode(benchmark::State& state) {
  auto& w = warm();
  for (auto _ : state) {
    auto outcome = w.sandbox->run_code("print('hi')\n", w.skill);
    if (!outcome.success) state.SkipWithError("run failed");
  }
}
BENCHMARK(BM_TrivialRunCode)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The syntax check alone (one interpreter start without site).
void BM_SyntaxCheck(benchmark::State& state) {
  auto& w = warm();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        skill::check_python_syntax(w.sandbox->python_executable(), "print('hi')\n"));
  }
}
BENCHMARK(BM_SyntaxCheck)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Constructing a sandbox on an existing venv (what every bash call does).
void BM_SandboxConstruction(benchmark::State& state) {
  warm();
  for (auto _ : state) benchmark::DoNotOptimize(skill::get_sandbox());
}
BENCHMARK(BM_SandboxConstruction)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
