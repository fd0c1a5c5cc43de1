// A temporary home with a one-profile configuration pointing at the fake
// model server, an LLM client whose retry waits are skipped, a skill gateway
// double and builders of context managers over them.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "config/config_manager.hpp"
#include "context/context_manager.hpp"
#include "llm/llm_client.hpp"
#include "skill/gateway.hpp"
#include "support/fake_llm_server.hpp"
#include "support/temp_dir.hpp"

namespace quorvan::context::testing {

// A gateway whose local skills are a fixed list; counts `discover` calls.
class ListGateway : public skill::SkillGateway {
 public:
  std::vector<skill::SkillManifest> skills;
  std::atomic<int> discover_calls{0};

  void add(const std::string& name, const std::string& description);
  std::vector<skill::SkillManifest> discover() override;
  std::vector<skill::SkillManifest> search(const std::string&, int, bool,
                                           const CancelToken&) override {
    return {};
  }
  skill::SkillExecutionResponse execute(const std::string&, const ordered_json&,
                                        const std::optional<skill::SkillExecOptions>&,
                                        const CancelToken&) override {
    return {};
  }
};

class ContextTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Rewrites the configuration with the profile's context window and reply
  // limit and reloads it.
  void set_budget(std::int64_t context_window, std::int64_t max_tokens);

  std::unique_ptr<ContextManager> make_manager(
      const std::string& session_id = "s1", HistoryLoader loader = {},
      skill::SkillGateway* gateway = nullptr,
      std::function<std::chrono::system_clock::time_point()> clock = {});

  // A loader over a fixed list that records the limits asked for.
  HistoryLoader fixed_loader(ordered_json messages);

  std::filesystem::path context_dir() const;

  quorvan::testing::TempHome home_;
  quorvan::testing::FakeLlmServer server_;
  std::unique_ptr<config::ConfigManager> config_;
  std::unique_ptr<llm::LLMClient> client_;
  std::vector<std::size_t> loader_limits_;
};

ordered_json msg(const std::string& role, const std::string& content);
// A text of about `words` tokens ("word " repeated).
std::string words(std::size_t count, const std::string& word = "word");

}  // namespace quorvan::context::testing
