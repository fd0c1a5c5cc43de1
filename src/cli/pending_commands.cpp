/*
 * Registers placeholder sub-commands from a name and help table; each one prints a not-available
 * message to standard error and sets exit code 2.
 */
#include <iostream>

#include "cli/commands.hpp"

namespace quorvan::cli {

// Sub-commands whose implementation has not landed yet.
void register_pending_commands(CLI::App& app, int& exit_code) {
  const std::pair<const char*, const char*> pending[] = {
      {"feishu", "Run the Feishu bridge"},
  };
  for (const auto& [name, help] : pending) {
    auto* cmd = app.add_subcommand(name, help);
    // Without allow_extras, any arguments given after these names would fail parsing before the
    // callback could print its message.
    cmd->allow_extras();
    cmd->callback([&exit_code, name = std::string(name)] {
      std::cerr << "quorvan " << name << ": not available yet\n";
      exit_code = 2;
    });
  }
}

}  // namespace quorvan::cli
