// The application room: the start-up sequence every front end runs once,
// first (configuration file and template merge, configuration load, data
// folders, logging, database schema and tables, the `uv` check, skill
// synchronisation). It may use every core room (util, storage, config, llm,
// policy, skill, context, agent) and is used only by the front ends (im, cli,
// gui). Long-running front ends start the messaging bridge themselves
// afterwards (im/feishu_autostart.hpp).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/config_manager.hpp"

namespace quorvan::storage {
class DatabaseManager;
}

namespace quorvan::app {

using config::ConfigManager;

struct BootstrapOptions {
  // Synchronises the skill library with the built-in and workspace skills and
  // mirrors it into the database. A failure (any exception) is logged and
  // start-up continues. Empty: nothing to synchronise.
  std::function<void()> skill_sync;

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

// Looks `uv` up as start-up does (skill::ensure_uv_available: a shipped one
// is put in front of PATH unless PATH already holds its folder; otherwise
// PATH must have one) and logs which one was found.
// Prints the framed installation hint to standard error and throws
// BootstrapError "uv is not installed" when there is none.
std::filesystem::path ensure_uv();

// The framed "UV NOT INSTALLED" message, as printed.
std::string uv_missing_message();

}  // namespace quorvan::app
