// The agent's runtime parameters. They are not read from the configuration
// file (whose `agent` section is config::AgentConfig); the agent always uses
// these defaults.
#pragma once

#include <cstddef>
#include <cstdint>

#include "context/context_manager.hpp"

namespace quorvan::agent {

struct AgentConfig {
  int max_react_per_step = 3;              // work iterations per plan step
  int max_replans = 2;                     // replans per run
  int max_consecutive_exec_failures = 10;  // failed skill executions in a row
  std::size_t reflection_input_chars = 15000;
  std::int64_t reflection_max_tokens = 30000;
  int history_summary_max_rounds = 3;
  std::int64_t history_summary_max_tokens = 800;
  context::ContextConfig context;
};

}  // namespace quorvan::agent
