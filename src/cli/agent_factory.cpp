#include "cli/agent_factory.hpp"

#include <mutex>
#include <utility>

#include "agent/quorvan_agent.hpp"
#include "skill/provider/skill_provider.hpp"
#include "skill/store/skill_store.hpp"
#include "skill/store/startup_sync.hpp"

namespace quorvan::cli {

namespace {

// The library the start-up sync read, held until the first agent's gateway
// takes it; later gateways read the library themselves.
class SyncedStore {
 public:
  void put(std::shared_ptr<skill::SkillStore> store) {
    std::lock_guard lock(mutex_);
    store_ = std::move(store);
  }
  std::shared_ptr<skill::SkillStore> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(store_, nullptr);
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<skill::SkillStore> store_;
};

}  // namespace

std::shared_ptr<agent::QuorvanAgent> make_cli_agent(std::string* note,
                                                    std::shared_ptr<skill::SkillStore> store) {
  agent::QuorvanAgentOptions options;
  options.gateway_factory = [] { return skill::create_gateway(); };
  try {
    options.gateway = skill::create_gateway(std::move(store));
    if (note) {
      *note =
          "Skill system ready (" + std::to_string(options.gateway->discover().size()) + " skills)";
    }
  } catch (const std::exception& e) {
    options.gateway = nullptr;
    if (note) *note = std::string("Initializing skill system... (") + e.what() + ")";
  }
  return std::make_shared<agent::QuorvanAgent>(std::move(options));
}

AgentRunner make_agent_runner(std::function<std::shared_ptr<skill::SkillStore>()> synced_store) {
  auto agent = std::make_shared<std::shared_ptr<agent::QuorvanAgent>>();
  AgentRunner runner;
  runner.prepare = [agent, synced_store] {
    std::string note;
    *agent = make_cli_agent(&note, synced_store ? synced_store() : nullptr);
    return note;
  };
  runner.run = [agent](const std::string& session_id, const std::string& text,
                       const agent::EventCallback& on_record, const CancelToken& cancel) {
    if (!*agent) *agent = make_cli_agent();
    (*agent)->reply_stream(session_id, text, on_record, cancel);
  };
  return runner;
}

CliWiring default_wiring() {
  auto synced = std::make_shared<SyncedStore>();
  CliWiring wiring;
  wiring.agent_runner = [synced] { return make_agent_runner([synced] { return synced->take(); }); };
  wiring.skill_sync = [synced] { synced->put(skill::sync_skills_at_startup().store); };
  wiring.bridge_agent = [synced] { return make_cli_agent(nullptr, synced->take()); };
  return wiring;
}

}  // namespace quorvan::cli
