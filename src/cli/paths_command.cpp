/*
 * Registers the `paths` sub-command, which prints PathManager's self-test report to standard
 * output and always sets exit code 0.
 */
#include <iostream>

#include "cli/commands.hpp"
#include "util/paths.hpp"

namespace quorvan::cli {

void register_paths_command(CLI::App& app, int& exit_code) {
  auto* cmd = app.add_subcommand("paths", "Print where Quorvan keeps its files, in both layouts");
  cmd->callback([&exit_code] {
    std::cout << PathManager::self_test_report();
    exit_code = 0;
  });
}

}  // namespace quorvan::cli
