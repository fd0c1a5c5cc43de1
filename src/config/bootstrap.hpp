// The start-up sequence every front end runs once, first: configuration file
// and template merge, configuration load, data folders, logging, database
// schema and tables, the `uv` check, skill synchronisation and, for
// long-running front ends, the messaging bridge.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/config_manager.hpp"
#include "config/feishu_autostart.hpp"

namespace quorvan::storage {
class DatabaseManager;
}

namespace quorvan::config {

struct BootstrapOptions {
  // Synchronises the skill library with the built-in and workspace skills and
  // mirrors it into the database. A failure (any exception) is logged and
  // start-up continues. Empty: nothing to synchronise.
  std::function<void()> skill_sync;

  // Long-running front ends (the desktop, the `feishu` command) ask for the
  // messaging bridge; short commands never start it.
  bool start_feishu_bridge = false;
  // Starts the bridge in the background once credentials are found and the
  // machine-wide bridge lock is held; it keeps the lock for the bridge's
  // life. Empty: the bridge is not available in this program.
  FeishuBridgeStarter feishu_starter;

  // Level of the log lines echoed to standard error ("DEBUG" by default);
  // the log file always follows `logging.level`.
  std::string console_log_level = "DEBUG";
  bool console_log = true;
  // Base name of the log file ("app" when unset; the desktop uses "gui").
  std::optional<std::string> log_file;

  // The database manager to initialise; the process-wide one when null.
  storage::DatabaseManager* db = nullptr;
};

// Failures of the start-up sequence: configuration, folders, logging,
// database and `uv`. The message is the one shown to the user.
class BootstrapError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs the sequence and returns the loaded configuration. On a fatal failure
// it prints "[bootstrap] CRITICAL ERROR: <type>: <message>" and the trace to
// standard error, logs the same, and rethrows.
ConfigManager& bootstrap(const BootstrapOptions& options = {});

// The same, for callers that expect a synchronous entry point (the desktop
// runs it on a worker thread). Everything in the sequence is blocking.
ConfigManager& bootstrap_sync(const BootstrapOptions& options = {});

// Reads KEY=VALUE lines of `file` into the process environment; variables
// that are already set keep their values. A missing file is no error.
// Returns the number of variables set.
int load_env_file(const std::filesystem::path& file);

// The ".env" file beside the program.
std::filesystem::path default_env_file();

// Where the shipped `uv` would be: resources/bin/uv of the program's
// resources, then resources/bin/uv beside the program. The first existing
// file, or nullopt.
std::optional<std::filesystem::path> find_bundled_uv();

// Looks `uv` up as start-up does: a shipped one is put in front of PATH
// (unless PATH already holds its folder); otherwise PATH must have one.
// Prints the framed installation hint to standard error and throws
// BootstrapError "uv is not installed" when there is none.
std::filesystem::path ensure_uv();

// The framed "UV NOT INSTALLED" message, as printed.
std::string uv_missing_message();

}  // namespace quorvan::config
