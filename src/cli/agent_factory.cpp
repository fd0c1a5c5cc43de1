/*
 * Builds the command-line agent over the skill gateway. make_cli_agent tries to create the gateway
 * at once and, if creation throws, makes the agent without one. make_agent_runner shares one
 * lazily built agent between its prepare and run closures. default_wiring bundles these with the
 * start-up skill sync and the bridge's agent factory.
 */
#include "cli/agent_factory.hpp"

#include "agent/quorvan_agent.hpp"
#include "skill/provider/skill_provider.hpp"
#include "skill/store/startup_sync.hpp"

namespace quorvan::cli {

std::shared_ptr<agent::QuorvanAgent> make_cli_agent(std::string* note) {
  agent::QuorvanAgentOptions options;
  options.gateway_factory = [] { return skill::create_gateway(); };
  try {
    options.gateway = skill::create_gateway();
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

AgentRunner make_agent_runner() {
  // The agent slot sits behind a shared pointer so that prepare and run, each holding a copy, fill
  // and use the same agent. If prepare never ran, the first run builds the agent without a note.
  auto agent = std::make_shared<std::shared_ptr<agent::QuorvanAgent>>();
  AgentRunner runner;
  runner.prepare = [agent] {
    std::string note;
    *agent = make_cli_agent(&note);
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
  CliWiring wiring;
  wiring.agent_runner = [] { return make_agent_runner(); };
  wiring.skill_sync = [] { skill::sync_skills_at_startup(); };
  wiring.bridge_agent = [] { return make_cli_agent(); };
  return wiring;
}

}  // namespace quorvan::cli
