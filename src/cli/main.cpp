#include <iostream>

#include "cli/commands.hpp"

int main(int argc, char** argv) {
  CLI::App app{"Quorvan: a personal AI agent on your own computer", "quorvan"};
  app.set_version_flag("--version", std::string("quorvan ") + QUORVAN_VERSION);
  app.require_subcommand(1);
  int exit_code = 0;
  quorvan::cli::register_pending_commands(app, exit_code);
  quorvan::cli::register_paths_command(app, exit_code);
  quorvan::cli::register_config_command(app, exit_code);
  quorvan::cli::register_tokens_command(app, exit_code);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  } catch (const std::exception& e) {
    std::cerr << "quorvan: " << e.what() << "\n";
    return 1;
  }
  return exit_code;
}
