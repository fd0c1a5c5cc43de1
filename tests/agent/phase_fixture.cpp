/*
 * Sets up PhaseTest: starts the fake server, saves a config whose test profile points at it, and
 * builds a client that never retries. The request helpers read back what the client sent.
 */
#include "phase_fixture.hpp"

namespace quorvan::testing {

void PhaseTest::SetUp() {
  server_.start();
  config_ = std::make_unique<config::ConfigManager>(home_.path() / "quorvan" / "config.json");
  use_profile(ordered_json::object());
}

void PhaseTest::use_profile(const ordered_json& changes) {
  // A returned value from save_raw_config fails the test before any client is built.
  ASSERT_FALSE(config_
                   ->save_raw_config(fake::with_test_profile(config_->load_user_template(),
                                                             server_.base_url(), changes))
                   .has_value());
  // Reloaded so the new client sees the just-saved profile.
  config_->load();
  client_ = std::make_unique<llm::LLMClient>(config_.get(), llm::RetryConfig{.max_retries = 0});
}

ordered_json PhaseTest::request_body(std::size_t n) const {
  auto requests = server_.chat_requests();
  // An index past the recorded requests gives null, which prompt_of turns into "".
  if (n >= requests.size()) return nullptr;
  return requests[n].json();
}

std::string PhaseTest::prompt_of(std::size_t n) const {
  ordered_json body = request_body(n);
  if (body.is_null() || body["messages"].size() != 1) return "";
  return body["messages"][0]["content"].get<std::string>();
}

}  // namespace quorvan::testing
