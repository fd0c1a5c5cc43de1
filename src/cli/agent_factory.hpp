// The agent every command-line front end uses: a QuorvanAgent over the skill
// gateway made from the configuration.
#pragma once

#include <memory>
#include <string>

#include "cli/app.hpp"

namespace quorvan::agent {
class QuorvanAgent;
}

namespace quorvan::cli {

// An agent over create_gateway(). When the gateway cannot be made, the agent
// is made without one (it tries again on its first run) and `note` receives
// "Initializing skill system... (<error>)"; otherwise "Skill system ready
// (<n> skills)".
std::shared_ptr<agent::QuorvanAgent> make_cli_agent(std::string* note = nullptr);

// The runner `quorvan agent` uses.
AgentRunner make_agent_runner();

// What main() wires the program with: the agent, the start-up skill sync and
// the Feishu bridge's agent.
CliWiring default_wiring();

}  // namespace quorvan::cli
