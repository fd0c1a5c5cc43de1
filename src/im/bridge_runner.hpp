// Running the Feishu bridge: in the foreground (`quorvan feishu`) or on a
// background thread of a long-running front end. One bridge per process
// (the process-wide state below) and one per machine (a lock file in the
// data folder, held while the bridge runs).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "util/cancel.hpp"

namespace quorvan::agent {
class QuorvanAgent;
}

namespace quorvan::im {

class FeishuReceiver;

using AgentFactory = std::function<std::shared_ptr<agent::QuorvanAgent>()>;

// Why the bridge cannot start, or "" when it can: missing credentials or no
// allowed sender (the text says which setting to fill).
std::string feishu_bridge_blocker();

// The foreground command. Returns the exit status: 0 after Ctrl+C (the
// token), 2 when something required is missing (printed to `err`).
int feishu_bridge_command(const AgentFactory& make_agent, std::ostream& out, std::ostream& err,
                          const CancelToken& stop, bool colour);

// The start-up hook of long-running front ends: starts the bridge on a
// background thread when credentials and allowed senders are configured and
// no other bridge runs on this machine. Never throws.
void start_feishu_if_configured(const AgentFactory& make_agent);

// Stops a background bridge started by this process (the desktop's
// "/feishu stop"); false when none runs.
bool stop_background_bridge();

// True while a background bridge started by this process runs.
bool feishu_bridge_started();

}  // namespace quorvan::im
