// A fake model server, a temporary home with a one-profile configuration
// pointing at it, and clients whose retry waits and clock are recorded
// instead of slept and read.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "config/config_manager.hpp"
#include "llm/llm_client.hpp"
#include "support/fake_llm_server.hpp"
#include "support/temp_dir.hpp"

namespace quorvan::testing {

// Writes a user configuration whose active profile "test" is `profile`.
void write_llm_config(const std::filesystem::path& path, const ordered_json& profile);

class LLMClientTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The test profile: model "openai/gpt-test" at the fake server, key
  // "sk-test-123", context window 32000, max_tokens 1000, time-out 5 s.
  ordered_json profile(const ordered_json& changes = ordered_json::object()) const;
  void write_profile(const ordered_json& changes = ordered_json::object());

  std::unique_ptr<llm::LLMClient> make_client(const ordered_json& changes = ordered_json::object(),
                                              llm::RetryConfig retry = {},
                                              llm::CircuitBreakerConfig breaker = {});

  // The retry waits requested so far (seconds).
  std::vector<double> sleeps() const;

  TempHome home_;
  FakeLlmServer server_;
  std::filesystem::path config_path_;
  std::unique_ptr<config::ConfigManager> config_;
  double now_ = 1000.0;  // the breaker's clock
  std::optional<std::int64_t> fixed_token_count_;

 private:
  mutable std::mutex sleeps_mutex_;
  std::vector<double> sleeps_;
};

ordered_json user_message(const std::string& text);

}  // namespace quorvan::testing
