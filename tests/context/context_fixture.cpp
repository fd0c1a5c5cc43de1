#include "context_fixture.hpp"

#include "util/json_util.hpp"

namespace quorvan::context::testing {

void ListGateway::add(const std::string& name, const std::string& description) {
  skill::SkillManifest manifest;
  manifest.name = name;
  manifest.description = description;
  skills.push_back(std::move(manifest));
}

std::vector<skill::SkillManifest> ListGateway::discover() {
  ++discover_calls;
  return skills;
}

void ContextTest::SetUp() {
  server_.start();
  config_ = std::make_unique<config::ConfigManager>(home_.path() / "config.json");
  set_budget(32000, 1000);
  llm::LLMClientHooks hooks;
  hooks.sleep = [](double, const CancelToken&) {};
  client_ = std::make_unique<llm::LLMClient>(config_.get(), llm::RetryConfig{.max_retries = 0},
                                             llm::CircuitBreakerConfig{}, hooks);
}

void ContextTest::TearDown() {
  server_.stop();
}

void ContextTest::set_budget(std::int64_t context_window, std::int64_t max_tokens) {
  ordered_json data = read_json_file(config::config_resources_dir() / "user_config_tlp.json");
  data = quorvan::testing::fake::with_test_profile(
      std::move(data), server_.base_url(),
      {{"context_window", context_window}, {"max_tokens", max_tokens}});
  write_json_file(home_.path() / "config.json", data);
  config_->load();
  if (client_) client_->_load_config();
}

std::unique_ptr<ContextManager> ContextTest::make_manager(
    const std::string& session_id, HistoryLoader loader, skill::SkillGateway* gateway,
    std::function<std::chrono::system_clock::time_point()> clock) {
  ContextManagerHooks hooks;
  hooks.llm = client_.get();
  hooks.config = config_.get();
  hooks.clock = std::move(clock);
  return std::make_unique<ContextManager>(session_id, ContextConfig{}, gateway, std::move(loader),
                                          std::move(hooks));
}

HistoryLoader ContextTest::fixed_loader(ordered_json messages) {
  return [this, messages](const std::string&, std::size_t limit) {
    loader_limits_.push_back(limit);
    ordered_json out = ordered_json::array();
    const std::size_t start = messages.size() > limit ? messages.size() - limit : 0;
    for (std::size_t i = start; i < messages.size(); ++i) out.push_back(messages[i]);
    return out;
  };
}

std::filesystem::path ContextTest::context_dir() const {
  return *config_->paths()->context_dir;
}

ordered_json msg(const std::string& role, const std::string& content) {
  return {{"role", role}, {"content", content}};
}

std::string words(std::size_t count, const std::string& word) {
  std::string out;
  out.reserve(count * (word.size() + 1));
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ' ';
    out += word;
  }
  return out;
}

}  // namespace quorvan::context::testing
