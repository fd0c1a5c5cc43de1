// A fake model server and a client of a one-profile configuration pointing
// at it, for the agent's single-call phases. Failed calls are not retried.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "config/config_manager.hpp"
#include "llm/llm_client.hpp"
#include "support/fake_llm_server.hpp"
#include "support/temp_dir.hpp"

namespace quorvan::testing {

class PhaseTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override { server_.stop(); }

  // Recreates the client with these profile values changed.
  void use_profile(const ordered_json& changes);
  // The single user message of the n-th chat request.
  std::string prompt_of(std::size_t n) const;
  ordered_json request_body(std::size_t n) const;

  TempHome home_;
  FakeLlmServer server_;
  std::unique_ptr<config::ConfigManager> config_;
  std::unique_ptr<llm::LLMClient> client_;
};

}  // namespace quorvan::testing
