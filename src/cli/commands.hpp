// Sub-commands of the `quorvan` program. Each registers itself on the parent
// application and stores its exit status in `exit_code` when it runs.
#pragma once

#include <CLI/CLI.hpp>

namespace quorvan::cli {

void register_paths_command(CLI::App& app, int& exit_code);
void register_config_command(CLI::App& app, int& exit_code);
void register_pending_commands(CLI::App& app, int& exit_code);
void register_tokens_command(CLI::App& app, int& exit_code);

}  // namespace quorvan::cli
