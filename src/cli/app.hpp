// The cli room is the terminal front end: the `quorvan` program's commands, terminal rendering and
// line editing. It may use every core room, app/, im/ and update/; it stores messages only through
// agent::Turn and renders records.
//
// The `quorvan` program: its sub-commands and what the program is wired with.
// main() only fills in CliWiring and calls run_cli.
#pragma once

#include <functional>
#include <string>

#include "agent/events.hpp"
#include "app/bootstrap.hpp"
#include "im/bridge_runner.hpp"
#include "util/cancel.hpp"

namespace quorvan::cli {

// The agent behind `quorvan agent`.
struct AgentRunner {
  // Prepares the agent (its skill gateway and caches) and returns the line
  // shown, dim, before the banner ("Skill system ready (<n> skills)", or the
  // failure note); empty for none.
  std::function<std::string()> prepare;
  // One run: hands every event record to `on_record`, in order, before the
  // next is produced; returns when the run has ended. Stops early (without
  // RUN_ERROR) when `cancel` fires. Errors raised before the first record
  // propagate.
  std::function<void(const std::string& session_id, const std::string& text,
                     const agent::EventCallback& on_record, const CancelToken& cancel)>
      run;
};

using AgentRunnerFactory = std::function<AgentRunner()>;

struct CliWiring {
  // Makes the agent; when empty, `quorvan agent` reports that the agent is
  // not available and exits with status 2.
  AgentRunnerFactory agent_runner;
  // Skill synchronisation run by the start-up sequence.
  std::function<void()> skill_sync;
  // Makes the agent of the Feishu bridge (`quorvan feishu`).
  im::AgentFactory bridge_agent;
};

// Parses the arguments, runs the start-up sequence for the commands that
// need it and runs the command; returns the exit status.
int run_cli(int argc, char** argv, const CliWiring& wiring = {});

// Runs the start-up sequence once per process with the CLI's options.
// Throws StartupFailed (the sequence has already reported why) on failure.
void ensure_bootstrapped(const CliWiring& wiring);

class StartupFailed : public std::runtime_error {
 public:
  StartupFailed() : std::runtime_error("start-up failed") {}
};

}  // namespace quorvan::cli
