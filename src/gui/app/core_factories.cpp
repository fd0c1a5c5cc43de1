/*
 * Supplies the factories the desktop app uses to create its LLM client, session service and agent,
 * all bound to one configuration manager, plus a gateway that has no skills. LiveClients holds
 * weak references to LLM clients. After the settings change, reload_all makes each client that is
 * still alive read its configuration again, without keeping any client alive itself.
 */
#include "gui/app/core_factories.hpp"

#include "agent/quorvan_agent.hpp"
#include "config/config_manager.hpp"
#include "llm/llm_client.hpp"
#include "skill/gateway.hpp"
#include "skill/provider/skill_provider.hpp"
#include "storage/session_service.hpp"
#include "util/logger.hpp"

namespace quorvan::gui {

namespace {

// Finds no skills, and answers every execution with a failed SKILL_NOT_FOUND response that names
// the requested skill.
class EmptyGateway : public skill::SkillGateway {
 public:
  std::vector<skill::SkillManifest> discover() override { return {}; }
  std::vector<skill::SkillManifest> search(const std::string&, int, bool,
                                           const CancelToken&) override {
    return {};
  }
  skill::SkillExecutionResponse execute(const std::string& skill_name, const ordered_json&,
                                        const std::optional<skill::SkillExecOptions>&,
                                        const CancelToken&) override {
    skill::SkillExecutionResponse response;
    response.ok = false;
    response.status = skill::SkillStatus::FAILED;
    response.error_code = skill::SkillErrorCode::SKILL_NOT_FOUND;
    response.summary = "The skill system is not available";
    response.skill_name = skill_name;
    return response;
  }
};

}  // namespace

std::shared_ptr<skill::SkillGateway> make_empty_gateway() {
  return std::make_shared<EmptyGateway>();
}

CoreFactories default_core_factories(config::ConfigManager* config) {
  // A null manager falls back to the global g_config; the lambdas capture the chosen pointer, so
  // that manager must outlive every object they create.
  config::ConfigManager* cfg = config != nullptr ? config : &g_config;
  CoreFactories f;
  f.make_llm = [cfg] { return std::make_shared<llm::LLMClient>(cfg); };
  f.make_session_manager = [] { return std::make_shared<storage::SessionService>(); };
  f.make_agent = [cfg](std::shared_ptr<skill::SkillGateway> gateway,
                       std::shared_ptr<storage::SessionService> sessions,
                       std::shared_ptr<llm::LLMClient> client) {
    agent::QuorvanAgentOptions options;
    options.gateway = std::move(gateway);
    options.session_manager = std::move(sessions);
    // Compaction calls go through the same client, so that a model switch
    // reaches them too.
    options.context_hooks.llm = client.get();
    options.context_hooks.config = cfg;
    options.llm = std::move(client);
    options.config = cfg;
    return std::make_shared<agent::QuorvanAgent>(std::move(options));
  };
  return f;
}

void LiveClients::add(const std::shared_ptr<llm::LLMClient>& client) {
  if (!client) return;
  std::lock_guard lock(mutex_);
  // Expired entries are pruned on each add, so the list does not keep growing with dead clients.
  std::erase_if(clients_, [](const auto& weak) { return weak.expired(); });
  for (const auto& weak : clients_) {
    // A client that is already tracked is not added a second time.
    if (weak.lock() == client) return;
  }
  clients_.push_back(client);
}

void LiveClients::add_gateway(const std::shared_ptr<skill::SkillGateway>& gateway) {
  // Only a SkillProvider gateway carries an LLM client; any other gateway is ignored.
  if (auto provider = std::dynamic_pointer_cast<skill::SkillProvider>(gateway)) {
    add(provider->llm_client());
  }
}

int LiveClients::reload_all() {
  std::vector<std::shared_ptr<llm::LLMClient>> alive;
  {
    // Strong references are taken under the lock, and the reloads run after it is released, so a
    // slow or throwing reload does not hold the mutex.
    std::lock_guard lock(mutex_);
    for (const auto& weak : clients_) {
      if (auto client = weak.lock()) alive.push_back(std::move(client));
    }
  }
  int reloaded = 0;
  for (const auto& client : alive) {
    try {
      client->_load_config();
      ++reloaded;
    } catch (const std::exception& e) {
      get_logger()->warn("[gui] An LLM client kept its settings: {}", e.what());
    }
  }
  return reloaded;
}

}  // namespace quorvan::gui
