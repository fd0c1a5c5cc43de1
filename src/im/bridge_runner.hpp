// Running the Feishu bridge: in the foreground (`quorvan feishu`) or on a
// background thread of a long-running front end (started through the
// start-up sequence's hook or the desktop's "/feishu start"). One bridge per
// machine: the lock file in the data folder is held while a bridge's
// receiver runs, and the start-up module's flag marks this process's
// background bridge.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "im/feishu_autostart.hpp"
#include "util/cancel.hpp"

namespace quorvan::agent {
class QuorvanAgent;
}
namespace quorvan::config {
class ConfigManager;
}
namespace quorvan::storage {
class DatabaseManager;
}

namespace quorvan::im {

struct FeishuScriptEnv;

using AgentFactory = std::function<std::shared_ptr<agent::QuorvanAgent>()>;

// The foreground command. Returns the exit status: 0 after `stop` fires
// (Ctrl+C) and the bridge has stopped (running answers cancelled, queued
// messages dropped), 2 when something required is missing (the reason on
// `err`).
int feishu_bridge_command(const AgentFactory& make_agent, std::ostream& out, std::ostream& err,
                          const CancelToken& stop, bool colour);

// How a background bridge is started (the start-up hook, the desktop's
// "/feishu start").
struct BackgroundBridgeSetup {
  AgentFactory make_agent;                  // required
  config::ConfigManager* config = nullptr;  // credentials, senders, workspace; null: g_config
  storage::DatabaseManager* db = nullptr;   // null: the process-wide one
  // Adjusts how the scripts are run (tests use stand-ins); applied to
  // FeishuScriptEnv::defaults.
  std::function<void(FeishuScriptEnv& env)> adjust_scripts;
  // For start_background_bridge only:
  std::filesystem::path lock_file;  // empty: im::bridge_lock_file()
  std::chrono::milliseconds ready_timeout{5000};
};

// The starter the start-up hook calls: runs the bridge on a detached thread
// that keeps the lock until stop_background_bridge(). It does not wait for
// the receiver; failures are logged.
im::FeishuBridgeStarter background_bridge_starter(BackgroundBridgeSetup setup);
im::FeishuBridgeStarter background_bridge_starter(AgentFactory make_agent);

struct BridgeStartResult {
  enum class Outcome { started, already_running, failed };
  Outcome outcome = Outcome::failed;
  std::string error;  // why it failed
};

// Starts the background bridge and waits until its receiver reports its
// connection (up to `ready_timeout`). Blocks: call it off the UI thread.
// `already_running` when this process runs one or another process holds the
// lock; `failed` with the reason when the credentials or the allowed
// senders are missing, the scripts are not there, the agent cannot be made
// or the receiver is not ready in time. A failed start stops what it began
// and frees the lock. Never throws.
BridgeStartResult start_background_bridge(const BackgroundBridgeSetup& setup);

// Which bridge runs, as seen from this process.
enum class BridgeOrigin {
  none,           // no bridge on this machine
  startup,        // this process's, started by the start-up hook
  command,        // this process's, started by start_background_bridge
  other_process,  // another process holds the lock
};
BridgeOrigin running_bridge(const std::filesystem::path& lock_file = {});

// Stops the background bridge of this process: running answers are
// cancelled, queued messages dropped, its receiver's process group ended
// and the lock freed before this returns (within `wait`). False when none
// runs.
bool stop_background_bridge(std::chrono::milliseconds wait = std::chrono::seconds(5));

}  // namespace quorvan::im
