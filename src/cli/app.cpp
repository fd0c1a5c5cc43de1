#include "cli/app.hpp"

#include <iostream>
#include <mutex>

#include "cli/commands.hpp"
#include "util/version_info.hpp"

namespace quorvan::cli {

void ensure_bootstrapped(const CliWiring& wiring) {
  static std::once_flag once;
  static bool failed = false;
  std::call_once(once, [&] {
    app::BootstrapOptions options;
    options.skill_sync = wiring.skill_sync;
    // Log lines below warnings stay in the log file so that the terminal
    // shows the command's own output.
    options.console_log_level = "WARNING";
    try {
      app::bootstrap_sync(options);
    } catch (...) {
      failed = true;
    }
  });
  if (failed) throw StartupFailed();
}

int run_cli(int argc, char** argv, const CliWiring& wiring) {
  // The ".env" beside the program counts for every command (it may switch
  // the folder layout); variables already set win.
  app::load_env_file(app::default_env_file());
  CLI::App app{"Quorvan: a personal AI agent on your own computer", "quorvan"};
  app.set_version_flag("--version", std::string("quorvan ") + program_version());
  app.require_subcommand(1);
  int exit_code = 0;
  register_agent_command(app, exit_code, wiring);
  register_doctor_command(app, exit_code, wiring);
  register_verify_command(app, exit_code, wiring);
  register_feishu_command(app, exit_code, wiring);
  register_sessions_command(app, exit_code, wiring);
  register_skills_command(app, exit_code, wiring);
  register_mcp_command(app, exit_code, wiring);
  register_update_command(app, exit_code, wiring);
  register_paths_command(app, exit_code);
  register_config_command(app, exit_code);
  register_tokens_command(app, exit_code);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  } catch (const StartupFailed&) {
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "quorvan: " << e.what() << "\n";
    return 1;
  }
  return exit_code;
}

}  // namespace quorvan::cli
