// Sub-commands of the `quorvan` program. Each registers itself on the parent
// application and stores its exit status in `exit_code` when it runs.
#pragma once

#include <CLI/CLI.hpp>

#include "cli/app.hpp"

namespace quorvan::cli {

void register_paths_command(CLI::App& app, int& exit_code);
void register_config_command(CLI::App& app, int& exit_code);
void register_feishu_command(CLI::App& app, int& exit_code, const CliWiring& wiring);
void register_tokens_command(CLI::App& app, int& exit_code);
void register_agent_command(CLI::App& app, int& exit_code, const CliWiring& wiring);
void register_doctor_command(CLI::App& app, int& exit_code, const CliWiring& wiring);
void register_verify_command(CLI::App& app, int& exit_code, const CliWiring& wiring);
void register_sessions_command(CLI::App& app, int& exit_code, const CliWiring& wiring);
void register_skills_command(CLI::App& app, int& exit_code, const CliWiring& wiring);
void register_update_command(CLI::App& app, int& exit_code, const CliWiring& wiring);
void register_mcp_command(CLI::App& app, int& exit_code, const CliWiring& wiring);

}  // namespace quorvan::cli
