#include "im/bridge_runner.hpp"

#include <mutex>
#include <thread>

#include "agent/quorvan_agent.hpp"
#include "config/config_manager.hpp"
#include "im/feishu_bridge.hpp"
#include "im/feishu_scripts.hpp"
#include "util/logger.hpp"

namespace quorvan::im {
namespace fs = std::filesystem;

namespace {

ordered_json raw_config() {
  try {
    return g_config.get_raw_config();
  } catch (const std::exception&) {
    return ordered_json::object();
  }
}

fs::path mapping_path() {
  return g_config.get_workspace_dir() / "feishu_sessions.json";
}

// The stop switch of the background bridge. Never destroyed: the bridge
// thread is detached and may outlive main().
struct Background {
  std::mutex mutex;
  std::shared_ptr<CancelSource> stop;
};
Background& background() {
  static Background* instance = new Background;
  return *instance;
}

// Runs receiver and bridge until `stop` fires.
void run_bridge(const std::shared_ptr<agent::QuorvanAgent>& agent,
                const config::FeishuCredentials& credentials, const CancelToken& stop,
                std::ostream* out, bool colour) {
  const FeishuScriptEnv env = FeishuScriptEnv::defaults(credentials);
  FeishuBridgeOptions options;
  options.mapping_file = mapping_path();
  options.allowed_senders = config::feishu_allowed_senders(raw_config());
  options.run_agent = [agent](const std::string& session, const std::string& text,
                              const agent::EventCallback& on_record) {
    agent->reply_stream(session, text, on_record);
  };
  options.send = [env](const std::string& receiver, const std::string& text) {
    send_text_message(env, receiver, text);
  };
  options.out = out;
  options.colour = colour;
  FeishuBridge bridge(std::move(options));
  FeishuReceiver receiver([&bridge](const ordered_json& message) { bridge.submit(message); }, env);
  receiver.start_in_background();
  if (out) {
    const std::string line = "飞书长链接已建立，等待消息... (Ctrl+C 退出)";
    *out << (colour ? "\033[2m" + line + "\033[0m" : line) << "\n\n" << std::flush;
  }
  while (!stop.wait_for(std::chrono::milliseconds(500))) {
  }
  receiver.stop();
  bridge.stop();
}

}  // namespace

int feishu_bridge_command(const AgentFactory& make_agent, std::ostream& out, std::ostream& err,
                          const CancelToken& stop, bool colour) {
  auto dim = [&](const std::string& s) { return colour ? "\033[2m" + s + "\033[0m" : s; };
  if (config::feishu_bridge_started()) {
    out << dim("飞书长链接已由启动项自动建立，保持进程运行... (Ctrl+C 退出)") << "\n" << std::flush;
    while (!stop.wait_for(std::chrono::milliseconds(500))) {
    }
    out << "\n" << dim("正在退出...") << "\n";
    return 0;
  }
  const ordered_json raw = raw_config();
  if (const std::string blocker = config::feishu_bridge_blocker(raw); !blocker.empty()) {
    err << blocker << "\n";
    return 2;
  }
  auto lock = config::BridgeLock::try_acquire(config::bridge_lock_file());
  if (!lock) {
    err << "A Feishu bridge already runs on this machine (" << config::bridge_lock_file().string()
        << ").\n";
    return 2;
  }
  out << (colour ? "\033[1;36mQuorvan × 飞书 Bridge\033[0m" : "Quorvan × 飞书 Bridge") << "\n"
      << dim("已加载 " + std::to_string(load_mapping(mapping_path()).size()) + " 个飞书会话映射")
      << "\n"
      << std::flush;
  run_bridge(make_agent(), *config::feishu_credentials(raw), stop, &out, colour);
  out << "\n" << dim("正在退出...") << "\n";
  return 0;
}

config::FeishuBridgeStarter background_bridge_starter(AgentFactory make_agent) {
  return [make_agent](const config::FeishuCredentials& credentials,
                      std::shared_ptr<config::BridgeLock> lock) {
    auto stop = std::make_shared<CancelSource>();
    {
      std::lock_guard guard(background().mutex);
      background().stop = stop;
    }
    std::thread([make_agent, credentials, lock, stop] {
      try {
        QLOG_INFO("[feishu-bridge] 已加载 {} 个会话映射", load_mapping(mapping_path()).size());
        run_bridge(make_agent(), credentials, stop->token(), nullptr, false);
      } catch (const std::exception& e) {
        QLOG_ERROR("[feishu-bridge] 后台启动失败: {}", e.what());
      }
      config::set_feishu_bridge_started(false);
    }).detach();
  };
}

bool stop_background_bridge() {
  std::shared_ptr<CancelSource> stop;
  {
    std::lock_guard guard(background().mutex);
    stop = std::move(background().stop);
  }
  if (!stop) return false;
  stop->cancel();
  config::set_feishu_bridge_started(false);
  return true;
}

}  // namespace quorvan::im
