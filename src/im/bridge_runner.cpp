#include "im/bridge_runner.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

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

fs::path config_file() {
  return g_config.config_path();
}

fs::path mapping_path() {
  return g_config.get_workspace_dir() / "feishu_sessions.json";
}

// Holds the machine-wide bridge lock for its lifetime.
class MachineLock {
 public:
  MachineLock() {
    const fs::path path = g_config.get_data_dir() / "feishu-bridge.lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~MachineLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct BackgroundBridge {
  std::mutex mutex;
  std::atomic<bool> started{false};
  CancelSource stop;
  std::thread thread;
};

// Never destroyed: the bridge thread is detached and may outlive main().
BackgroundBridge& background() {
  static BackgroundBridge* instance = new BackgroundBridge;
  return *instance;
}

// Runs receiver + bridge until `stop` fires.
void run_bridge(const std::shared_ptr<agent::QuorvanAgent>& agent, const FeishuCredentials& creds,
                const CancelToken& stop, std::ostream* out, bool colour) {
  FeishuScriptEnv env = FeishuScriptEnv::defaults(creds);
  FeishuBridgeOptions options;
  options.mapping_file = mapping_path();
  options.allowed_senders = read_allowed_senders(config_file());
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
  if (out) *out << "飞书长链接已建立，等待消息... (Ctrl+C 退出)\n\n" << std::flush;
  while (!stop.wait_for(std::chrono::milliseconds(500))) {
  }
  receiver.stop();
  bridge.stop();
}

}  // namespace

std::string feishu_bridge_blocker() {
  const FeishuCredentials creds = resolve_feishu_credentials(config_file());
  if (!creds.complete()) {
    return "Feishu credentials are missing: set im.feishu.app_id and im.feishu.app_secret "
           "(quorvan config set im.feishu.app_id ID) or FEISHU_APP_ID and FEISHU_APP_SECRET.";
  }
  if (read_allowed_senders(config_file()).empty()) {
    return "No Feishu sender is allowed yet: add the open_id of each person who may use the "
           "agent to im.feishu.allowed_senders, e.g. quorvan config set im.feishu.allowed_senders "
           "'[\"ou_xxx\"]'. Messages from other senders are ignored, and their ids are logged, so "
           "send the bot a message and look for \"忽略未授权的发送者\" in the log to find yours.";
  }
  return {};
}

int feishu_bridge_command(const AgentFactory& make_agent, std::ostream& out, std::ostream& err,
                          const CancelToken& stop, bool colour) {
  auto dim = [&](const std::string& s) { return colour ? "\033[2m" + s + "\033[0m" : s; };
  if (feishu_bridge_started()) {
    out << dim("飞书长链接已由启动项自动建立，保持进程运行... (Ctrl+C 退出)") << "\n" << std::flush;
    while (!stop.wait_for(std::chrono::milliseconds(500))) {
    }
    out << "\n" << dim("正在退出...") << "\n";
    return 0;
  }
  if (const std::string blocker = feishu_bridge_blocker(); !blocker.empty()) {
    err << blocker << "\n";
    return 2;
  }
  MachineLock lock;
  if (!lock.held()) {
    err << "A Feishu bridge is already running on this machine.\n";
    return 2;
  }
  const auto mapping = load_mapping(mapping_path());
  out << (colour ? "\033[1;36mQuorvan × 飞书 Bridge\033[0m" : "Quorvan × 飞书 Bridge") << "\n"
      << dim("已加载 " + std::to_string(mapping.size()) + " 个飞书会话映射") << "\n"
      << std::flush;
  run_bridge(make_agent(), resolve_feishu_credentials(config_file()), stop, &out, colour);
  out << "\n" << dim("正在退出...") << "\n";
  return 0;
}

void start_feishu_if_configured(const AgentFactory& make_agent) {
  BackgroundBridge& bg = background();
  std::lock_guard guard(bg.mutex);
  if (bg.started) return;
  const FeishuCredentials creds = resolve_feishu_credentials(config_file());
  if (!creds.complete()) {
    QLOG_DEBUG("[bootstrap] 未配置飞书凭证，跳过飞书自动启动");
    return;
  }
  if (read_allowed_senders(config_file()).empty()) {
    QLOG_WARNING("[bootstrap] {}", feishu_bridge_blocker());
    return;
  }
  bg.started = true;
  bg.stop = CancelSource();
  bg.thread = std::thread([make_agent, creds, token = bg.stop.token()] {
    try {
      MachineLock lock;
      if (!lock.held()) {
        QLOG_INFO("[feishu-bridge] another bridge runs on this machine; not starting a second one");
        background().started = false;
        return;
      }
      QLOG_INFO("[feishu-bridge] 已加载 {} 个会话映射", load_mapping(mapping_path()).size());
      run_bridge(make_agent(), creds, token, nullptr, false);
    } catch (const std::exception& e) {
      QLOG_ERROR("[feishu-bridge] 后台启动失败: {}", e.what());
    }
    background().started = false;
  });
  bg.thread.detach();
  QLOG_INFO("[bootstrap] 飞书长链接已在后台自动启动（FEISHU_APP_ID 已配置）");
}

bool stop_background_bridge() {
  BackgroundBridge& bg = background();
  std::lock_guard guard(bg.mutex);
  if (!bg.started) return false;
  bg.stop.cancel();
  bg.started = false;
  return true;
}

bool feishu_bridge_started() {
  return background().started.load();
}

}  // namespace quorvan::im
