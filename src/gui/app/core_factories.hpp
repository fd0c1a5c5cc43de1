// How the desktop makes its core objects. main() fills these in with the real
// start-up sequence and constructors; tests replace single ones (a failing
// gateway, an unreachable model). Every factory runs on the start-up worker
// thread, never on the UI thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace quorvan::llm {
class LLMClient;
}
namespace quorvan::skill {
class SkillGateway;
}
namespace quorvan::storage {
class SessionService;
}
namespace quorvan::agent {
class QuorvanAgent;
}
namespace quorvan::config {
class ConfigManager;
}

namespace quorvan::gui {

struct CoreFactories {
  // The fallback start-up sequence, run when the configuration is not loaded.
  std::function<void()> bootstrap;
  std::function<std::shared_ptr<llm::LLMClient>()> make_llm;
  // Empty, or throwing: the window runs without skills.
  std::function<std::shared_ptr<skill::SkillGateway>()> make_gateway;
  std::function<std::shared_ptr<storage::SessionService>()> make_session_manager;
  std::function<std::shared_ptr<agent::QuorvanAgent>(std::shared_ptr<skill::SkillGateway>,
                                                     std::shared_ptr<storage::SessionService>,
                                                     std::shared_ptr<llm::LLMClient>)>
      make_agent;
};

// The agent's gateway when the skill system could not be created: no skills,
// nothing found, every execution refused with SKILL_NOT_FOUND. The window
// stays usable for plain chat.
std::shared_ptr<skill::SkillGateway> make_empty_gateway();

// The real constructors over `config` (g_config when null). `make_gateway`
// is left empty: the program fills it in when a gateway is available.
CoreFactories default_core_factories(config::ConfigManager* config = nullptr);

// The LLM clients alive in this process (the window's, its agent's, the
// messaging bridge's agent, skill executors'): after a model switch or a
// saved setting each one re-reads the active profile. Thread-safe; holds weak
// references only.
class LiveClients {
 public:
  void add(const std::shared_ptr<llm::LLMClient>& client);
  // The client of a skill gateway that has one (the skill executor's).
  void add_gateway(const std::shared_ptr<skill::SkillGateway>& gateway);
  // Re-reads the configuration in every live client; returns how many did.
  // A failure of one client is logged and the others still reload.
  int reload_all();

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<llm::LLMClient>> clients_;
};

}  // namespace quorvan::gui
