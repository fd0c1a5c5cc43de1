// `quorvan update`: asks the update server for a newer version, downloads
// and verifies it, and hands it to the helper that swaps it in once this
// command has exited. The helper then starts `quorvan update --finish`,
// which settles the installation (and, by failing, makes the helper put the
// previous copy back).
#include <iostream>
#include <memory>

#include "cli/commands.hpp"
#include "config/config_manager.hpp"
#include "update/auto_update_manager.hpp"
#include "util/console_line.hpp"
#include "util/version_info.hpp"

namespace quorvan::cli {
namespace {

int finish_installation(update::AutoUpdateManager& manager) {
  update::PreviousInstall previous = manager.settle_previous_install();
  switch (previous.result) {
    case update::PreviousInstall::Result::installed:
      std::cout << "Quorvan updated to " << previous.version << ".\n";
      return 0;
    case update::PreviousInstall::Result::failed:
      std::cerr << "The update to " << previous.version << " did not install:\n"
                << previous.log << "\n";
      return 1;
    case update::PreviousInstall::Result::none:
      break;
  }
  std::cout << "quorvan " << program_version() << "\n";
  return 0;
}

// The manager's reason for the failed step, or a general one.
std::string failure(const update::AutoUpdateManager& manager, const char* fallback) {
  std::string why = manager.last_error();
  return why.empty() ? fallback : why;
}

int run_update(bool check_only) {
  if (auto ota = g_config.load()->ota; !ota.url || ota.url->empty()) {
    std::cerr << "No update server is set; set one with: quorvan config set ota.url <address>\n";
    return 1;
  }
  update::AutoUpdateOptions options;
  options.restart_args = {"update", "--finish"};
  update::AutoUpdateManager manager(std::move(options));
  auto info = manager.check_for_update();
  if (!info) {
    if (manager.status() == update::UpdateStatus::ERROR) {
      std::cerr << failure(manager, "Update check failed: the update server's answer is not valid")
                << "\n";
      return 1;
    }
    std::cout << "Quorvan " << manager.current_version() << " is up to date.\n";
    return 0;
  }
  std::cout << "Quorvan " << info->version << " is available (this is " << manager.current_version()
            << ").\n";
  if (check_only) return 0;
  std::cout << "Downloading " << info->download_url << " ..." << std::endl;
  if (!manager.download_update(*info)) {
    std::cerr << failure(manager, "Download failed") << "\n";
    return 1;
  }
  if (!manager.install_update()) {
    std::cerr << failure(manager, "Install failed") << "\n";
    return 1;
  }
  std::cout << "Verified. Quorvan " << info->version
            << " replaces this copy as soon as this command exits.\n";
  return 0;
}

}  // namespace

void register_update_command(CLI::App& app, int& exit_code, const CliWiring& wiring) {
  auto* cmd = app.add_subcommand("update", "Download, verify and install a newer Quorvan");
  auto check_only = std::make_shared<bool>(false);
  auto finish = std::make_shared<bool>(false);
  cmd->add_flag("--check", *check_only, "Only say whether a newer version is available");
  // Run by the update helper in the freshly installed copy.
  cmd->add_flag("--finish", *finish, "Settle an installation handed over before")->group("");
  cmd->callback([&exit_code, &wiring, check_only, finish] {
    ensure_bootstrapped(wiring);
    // Every failed step below is reported by this command in plain words;
    // the log file keeps the manager's own lines.
    set_console_level(spdlog::level::critical);
    if (*finish) {
      update::AutoUpdateManager manager;
      exit_code = finish_installation(manager);
      return;
    }
    exit_code = run_update(*check_only);
  });
}

}  // namespace quorvan::cli
