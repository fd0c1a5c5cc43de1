/*
 * Sets up each executor test: the fake model server is started, a sandbox home is created, and a
 * test profile is saved that points the configuration at the server with a timeout setting of 10.
 * The configuration is then reloaded, and a model client is built with retries turned off. The
 * executor is made lazily from get_sandbox and that client, and TearDown drops it before stopping
 * the server. make_skill writes a skill folder under the configured skills path and loads it.
 * prompt_of and tools_of read back the requests the server recorded.
 */
#include "executor_fixture.hpp"

#include "config/config_manager.hpp"
#include "skill/sandbox/uv_local_sandbox.hpp"
#include "skill/skill_reader.hpp"
#include "support/temp_dir.hpp"

namespace quorvan::skill::testing {
namespace fs = std::filesystem;

void ExecutorTest::SetUp() {
  server_.start();
  home_ = std::make_unique<SandboxHome>();
  ASSERT_FALSE(g_config
                   .save_raw_config(quorvan::testing::fake::with_test_profile(
                       g_config.get_raw_config(), server_.base_url(), {{"timeout", 10}}))
                   .has_value());
  // Reloads the profile just saved, so the client made next reads the fake server's address.
  g_config.load();
  client_ = std::make_shared<llm::LLMClient>(&g_config, llm::RetryConfig{.max_retries = 0});
}

void ExecutorTest::TearDown() {
  // The executor goes first, while the server it was made to call is still running.
  executor_.reset();
  server_.stop();
}

Skill ExecutorTest::make_skill(const std::string& folder, const std::string& name,
                               const std::string& body,
                               const std::map<std::string, std::string>& files) {
  const fs::path dir = g_config.get_skills_path() / folder;
  quorvan::testing::write_file(dir / "SKILL.md", "---\nname: " + name + "\ndescription: The " +
                                                     name + " test skill.\n---\n" + body);
  for (const auto& [path, text] : files) quorvan::testing::write_file(dir / path, text);
  auto loaded = load_skill_from_dir(dir);
  if (!loaded) throw std::runtime_error(loaded.error().message);
  return loaded.value();
}

SkillExecutor& ExecutorTest::executor() {
  if (!executor_) {
    std::shared_ptr<BaseSandbox> sandbox = get_sandbox();
    executor_ = std::make_unique<SkillExecutor>(sandbox, client_);
  }
  return *executor_;
}

std::string ExecutorTest::prompt_of(std::size_t n) const {
  auto requests = server_.chat_requests();
  if (n >= requests.size()) return "";
  ordered_json body = requests[n].json();
  // A request with other than exactly one message gives an empty string, as an index past the end
  // does.
  if (body["messages"].size() != 1) return "";
  return body["messages"][0]["content"].get<std::string>();
}

ordered_json ExecutorTest::tools_of(std::size_t n) const {
  auto requests = server_.chat_requests();
  if (n >= requests.size()) return nullptr;
  return requests[n].json().value("tools", ordered_json::array());
}

}  // namespace quorvan::skill::testing
