// Running the Feishu bridge: in the foreground (`quorvan feishu`) or on a
// background thread of a long-running front end (started through the
// start-up sequence's hook or the desktop's "/feishu start"). One bridge per
// process (the start-up module's flag) and one per machine (the lock file in
// the data folder, held while the bridge runs).
#pragma once

#include <functional>
#include <memory>
#include <ostream>

#include "config/feishu_autostart.hpp"
#include "util/cancel.hpp"

namespace quorvan::agent {
class QuorvanAgent;
}

namespace quorvan::im {

using AgentFactory = std::function<std::shared_ptr<agent::QuorvanAgent>()>;

// The foreground command. Returns the exit status: 0 after `stop` fires
// (Ctrl+C), 2 when something required is missing (the reason on `err`).
int feishu_bridge_command(const AgentFactory& make_agent, std::ostream& out, std::ostream& err,
                          const CancelToken& stop, bool colour);

// The starter the start-up hook calls: runs the bridge on a detached thread
// that keeps the lock until stop_background_bridge().
config::FeishuBridgeStarter background_bridge_starter(AgentFactory make_agent);

// Stops the background bridge of this process ("/feishu stop"); false when
// none runs.
bool stop_background_bridge();

}  // namespace quorvan::im
