// Context assembly of one run for a session with 10,000 stored messages and
// an input budget of 100,000 tokens, model calls excluded (the history fits,
// so nothing is compacted): load the history through the conversation store
// (80 rows), write the intent prompt's history summary and assemble the
// message list with a 40-skill list. Target: under 20 ms per run.
//
// Variants: a cached manager (later runs of a session), a new manager (first
// run of a session: date folder, scratchpad, skill list) and a cold token
// cache (every message counted from scratch). The reference is the bare
// 80-row history read, measured in the same run.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "config/config_manager.hpp"
#include "context/context_manager.hpp"
#include "skill/gateway.hpp"
#include "storage/conversation_service.hpp"
#include "storage/database_manager.hpp"
#include "storage/session_service.hpp"
#include "util/json_util.hpp"
#include "util/token_counter.hpp"

namespace {

using namespace quorvan;
namespace fs = std::filesystem;

constexpr int kRows = 10000;

class BenchGateway : public skill::SkillGateway {
 public:
  BenchGateway() {
    for (int i = 0; i < 40; ++i) {
      skill::SkillManifest m;
      m.name = "skill_" + std::to_string(i);
      m.description = "Does task number " + std::to_string(i) + " " + std::string(150, 'd');
      skills_.push_back(m);
    }
  }
  std::vector<skill::SkillManifest> discover() override { return skills_; }
  std::vector<skill::SkillManifest> search(const std::string&, int, bool,
                                           const CancelToken&) override {
    return {};
  }
  skill::SkillExecutionResponse execute(const std::string&, const ordered_json&,
                                        const std::optional<skill::SkillExecOptions>&,
                                        const CancelToken&) override {
    return {};
  }

 private:
  std::vector<skill::SkillManifest> skills_;
};

// A temporary home with a configuration of budget 100,000 and a database
// holding one session of 10,000 messages of varied text.
class BenchSetup {
 public:
  BenchSetup() {
    std::string pattern = (fs::temp_directory_path() / "quorvan-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    setenv("HOME", dir_.c_str(), 1);
    unsetenv("QUORVAN_PACKAGED");
    ordered_json data = read_json_file(config::config_resources_dir() / "user_config_tlp.json");
    ordered_json profile = {{"model", "openai/gpt-bench"},
                            {"api_key", "sk-bench"},
                            {"base_url", "http://127.0.0.1:9/v1"},
                            {"context_window", 104096},
                            {"max_tokens", 4096}};
    data["llm"] = {{"active_profile", "bench"}, {"profiles", {{"bench", profile}}}};
    write_json_file(dir_ / "config.json", data);
    config = std::make_unique<config::ConfigManager>(dir_ / "config.json");
    config->load();

    db.init((dir_ / "quorvan.db").string());
    db.create_tables();
    session = storage::SessionService(&db).create({.title = "bench"}).id;
    storage::ConversationService conversations(&db);
    for (int i = 0; i < kRows; ++i) {
      std::string text = "Message " + std::to_string(i) + ": ";
      for (int w = 0; w < 60; ++w) text += "token" + std::to_string((i * 7 + w) % 997) + " ";
      conversations.create({.session_id = session,
                            .role = i % 2 ? "user" : "assistant",
                            .title = "",
                            .content = text});
    }
    last_message = conversations.list_last_by_session(session, 1)[0].content.value_or("");
  }
  ~BenchSetup() {
    db.dispose();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  context::HistoryLoader loader() {
    return [this](const std::string& id, std::size_t limit) {
      ordered_json out = ordered_json::array();
      storage::ConversationService conversations(&db);
      for (auto& e : conversations.list_last_by_session(id, static_cast<int>(limit))) {
        out.push_back({{"role", e.role}, {"content", e.content.value_or("")}});
      }
      return out;
    };
  }

  std::unique_ptr<context::ContextManager> manager() {
    context::ContextManagerHooks hooks;
    hooks.config = config.get();
    return std::make_unique<context::ContextManager>(session, context::ContextConfig{}, &gateway,
                                                     loader(), hooks);
  }

  std::unique_ptr<config::ConfigManager> config;
  storage::DatabaseManager db;
  BenchGateway gateway;
  std::string session;
  std::string last_message;

 private:
  fs::path dir_;
};

BenchSetup& setup() {
  static BenchSetup instance;
  return instance;
}

void one_run(benchmark::State& state, context::ContextManager& manager) {
  ordered_json history = manager.load_history();
  std::string summary = manager.build_history_summary(history, 3, 800);
  ordered_json messages =
      manager.assemble_messages(history, setup().last_message, std::nullopt, "", "", nullptr);
  benchmark::DoNotOptimize(summary);
  benchmark::DoNotOptimize(messages);
  if (history.size() != 80 || messages.size() != 81) {
    state.SkipWithError(("unexpected counts: history " + std::to_string(history.size()) +
                         ", messages " + std::to_string(messages.size()))
                            .c_str());
  }
}

void BM_AssembleRunCachedManager(benchmark::State& state) {
  auto manager = setup().manager();
  one_run(state, *manager);  // the skill list and the Python probe are paid once
  for (auto _ : state) one_run(state, *manager);
}
BENCHMARK(BM_AssembleRunCachedManager)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_AssembleRunNewManager(benchmark::State& state) {
  setup().manager();  // the once-per-process Python probe
  for (auto _ : state) {
    auto manager = setup().manager();
    one_run(state, *manager);
  }
}
BENCHMARK(BM_AssembleRunNewManager)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_AssembleRunColdTokenCache(benchmark::State& state) {
  auto manager = setup().manager();
  one_run(state, *manager);
  for (auto _ : state) {
    clear_token_cache();
    one_run(state, *manager);
  }
}
BENCHMARK(BM_AssembleRunColdTokenCache)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ReferenceHistoryRead80(benchmark::State& state) {
  storage::ConversationService conversations(&setup().db);
  for (auto _ : state) {
    auto history = conversations.list_last_by_session(setup().session, 80);
    benchmark::DoNotOptimize(history);
  }
}
BENCHMARK(BM_ReferenceHistoryRead80)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
