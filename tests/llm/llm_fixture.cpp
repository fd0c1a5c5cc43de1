/*
 * Implements the LLMClientTest fixture. Each test starts the fake server, points a ConfigManager
 * at config.json in a temporary home, and writes a one-profile llm section there. make_client
 * rewrites that profile with the test's changes and then builds a client whose hooks read fixture
 * state. Retry waits are recorded instead of slept, the clock reads now_, and token counting uses
 * fixed_token_count_ when it is set.
 */
#include "llm_fixture.hpp"

#include "util/json_util.hpp"

namespace quorvan::testing {

void write_llm_config(const std::filesystem::path& path, const ordered_json& profile) {
  // Starts from the bundled user configuration so every other section stays valid, and replaces
  // only "llm" with a single active profile "test".
  ordered_json data = read_json_file(config::config_resources_dir() / "user_config_tlp.json");
  data["llm"] = {{"active_profile", "test"}, {"profiles", {{"test", profile}}}};
  std::filesystem::create_directories(path.parent_path());
  write_json_file(path, data);
}

void LLMClientTest::SetUp() {
  server_.start();
  config_path_ = home_.path() / "config.json";
  config_ = std::make_unique<config::ConfigManager>(config_path_);
  write_profile();
}

void LLMClientTest::TearDown() {
  server_.stop();
}

ordered_json LLMClientTest::profile(const ordered_json& changes) const {
  ordered_json p = {{"model", "openai/gpt-test"},
                    {"api_key", "sk-test-123"},
                    {"base_url", server_.base_url()},
                    {"context_window", 32000},
                    {"max_tokens", 1000},
                    {"temperature", 0.5},
                    {"timeout", 5}};
  // Each change overwrites or adds one key. A null value, as in {"base_url", nullptr}, stores null
  // rather than removing the key.
  for (const auto& [key, value] : changes.items()) p[key] = value;
  return p;
}

void LLMClientTest::write_profile(const ordered_json& changes) {
  write_llm_config(config_path_, profile(changes));
}

std::unique_ptr<llm::LLMClient> LLMClientTest::make_client(const ordered_json& changes,
                                                           llm::RetryConfig retry,
                                                           llm::CircuitBreakerConfig breaker) {
  write_profile(changes);
  llm::LLMClientHooks hooks;
  // A cancelled token ends the wait with Cancelled before anything is recorded. Otherwise the
  // requested seconds are appended under the mutex and the hook returns at once.
  hooks.sleep = [this](double seconds, const CancelToken& cancel) {
    if (cancel.cancelled()) throw Cancelled();
    std::lock_guard lock(sleeps_mutex_);
    sleeps_.push_back(seconds);
  };
  hooks.clock = [this] { return now_; };
  hooks.count_tokens = [this](const ordered_json& messages) -> std::int64_t {
    return fixed_token_count_ ? *fixed_token_count_ : llm::count_message_tokens(messages);
  };
  // The client holds the fixture's ConfigManager pointer, so it must not outlive the fixture.
  return std::make_unique<llm::LLMClient>(config_.get(), retry, breaker, hooks);
}

// Returns a copy taken under the lock, so callers can compare it without racing further waits.
std::vector<double> LLMClientTest::sleeps() const {
  std::lock_guard lock(sleeps_mutex_);
  return sleeps_;
}

ordered_json user_message(const std::string& text) {
  return ordered_json::array({{{"role", "user"}, {"content", text}}});
}

}  // namespace quorvan::testing
