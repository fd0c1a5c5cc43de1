/*
 * Handles the chat's bridge command. run picks the subcommand, and start, stop and status each
 * first refuse while an earlier start or stop is still in progress, as tracked by pending_. start
 * and stop check the bridge lock on the calling thread. They then do the slow work on a worker
 * from the app's hub and post the outcome back through the hub, where pending_ is cleared and a
 * message is added. bridge_setup is rebuilt on each call and gives the bridge a factory for its
 * own agent. Every reply reaches the chat as a system message.
 */
#include "gui/controllers/feishu_command.hpp"

#include "agent/quorvan_agent.hpp"
#include "gui/app/quorvan_gui.hpp"
#include "im/bridge_runner.hpp"
#include "llm/llm_client.hpp"
#include "util/logger.hpp"
#include "util/text.hpp"

namespace quorvan::gui {

namespace {

// The bridge's replies are fixed texts, not translated.
constexpr const char* kAlreadyRunning = "飞书长链接已在运行中，无需重复启动";
constexpr const char* kStarted = "✓ 飞书长链接已启动，等待消息中...";
constexpr const char* kStartFailed = "启动飞书长链接失败：";
constexpr const char* kNotRunning = "飞书长链接当前未运行";
constexpr const char* kStopped = "✓ 飞书长链接已停止";
constexpr const char* kOtherProcessStop = "飞书长链接由其他进程建立，请在该进程中停止";
constexpr const char* kStarting = "飞书长链接正在启动，请稍候...";
constexpr const char* kStopping = "飞书长链接正在停止，请稍候...";
constexpr const char* kStatusRunning = "飞书长链接状态：**运行中** ✓（";
constexpr const char* kStatusIdle = "飞书长链接状态：未运行（使用 `/feishu start` 启动）";
constexpr const char* kUnknownSub = "未知子命令: ";
constexpr const char* kUsage = "用法: `/feishu start` | `/feishu stop` | `/feishu status`";

const char* origin_text(im::BridgeOrigin origin) {
  switch (origin) {
    case im::BridgeOrigin::command:
      return "由 /feishu start 建立";
    case im::BridgeOrigin::startup:
      return "由启动项自动建立";
    default:
      return "由其他进程建立";
  }
}

}  // namespace

void FeishuCommand::run(const std::string& argument) {
  // Case and surrounding spaces are ignored, and an empty argument means status. So " Start " runs
  // start, while any unknown word gets the unknown-subcommand text followed by the usage line.
  std::string sub = to_lower_ascii(trim_ascii(argument));
  if (sub.empty()) sub = "status";
  if (sub == "start") {
    start();
  } else if (sub == "stop") {
    stop();
  } else if (sub == "status") {
    status();
  } else {
    app_._add_system_message(kUnknownSub + sub + "\n" + kUsage);
  }
}

bool FeishuCommand::report_pending() {
  // While pending_ is set, every subcommand only reports the operation in progress, and the true
  // result makes the caller return at once.
  if (pending_ == Pending::none) return false;
  app_._add_system_message(pending_ == Pending::starting ? kStarting : kStopping);
  return true;
}

im::BackgroundBridgeSetup FeishuCommand::bridge_setup() const {
  im::BackgroundBridgeSetup setup;
  setup.config = &app_.config();
  setup.db = app_.database();
  // The bridge's own agent, with a client that follows the window's model
  // switches; the window's skill gateway when it has one.
  setup.make_agent = [live = app_.shared_live_clients(), factories = app_.options().factories,
                      gateway = app_._skill_gateway]() -> std::shared_ptr<agent::QuorvanAgent> {
    // The factory keeps its own copies of the shared live list, the factories and the window's
    // gateway pointer. It throws instead of building a partial agent when any of make_llm,
    // make_session_manager or make_agent is missing.
    if (!factories.make_llm || !factories.make_session_manager || !factories.make_agent) {
      throw std::runtime_error("the agent cannot be created in this window");
    }
    auto client = factories.make_llm();
    live->add(client);
    std::shared_ptr<skill::SkillGateway> skills = gateway;
    // With no window gateway, a new one is made and registered. If that throws, a warning is
    // logged and the agent gets an empty gateway, so a missing skill gateway never stops agent
    // creation.
    if (!skills && factories.make_gateway) {
      try {
        skills = factories.make_gateway();
        live->add_gateway(skills);
      } catch (const std::exception& e) {
        get_logger()->warn("[feishu-bridge] skill gateway unavailable: {}", e.what());
      }
    }
    return factories.make_agent(skills ? skills : make_empty_gateway(),
                                factories.make_session_manager(), client);
  };
  // When the options' bridge hook is set, it may change the setup, including the lock file that
  // start, stop and status check, before the setup is returned.
  if (app_.options().feishu_bridge) app_.options().feishu_bridge(setup);
  return setup;
}

void FeishuCommand::start() {
  if (report_pending()) return;
  im::BackgroundBridgeSetup setup = bridge_setup();
  // A bridge found through the lock file, from this process or another, is reported without
  // starting a worker.
  if (im::running_bridge(setup.lock_file) != im::BridgeOrigin::none) {
    app_._add_system_message(kAlreadyRunning);
    return;
  }
  // pending_ is set before the worker starts, so a command issued while it runs is turned away by
  // report_pending.
  pending_ = Pending::starting;
  auto hub = app_.worker_hub();
  hub->start([this, hub, setup = std::move(setup)] {
    const im::BridgeStartResult result = im::start_background_bridge(setup);
    hub->post([this, result] { start_finished(result); });
  });
}

void FeishuCommand::start_finished(const im::BridgeStartResult& result) {
  pending_ = Pending::none;
  // already_running can still arrive here: the worker's start call may find a bridge running even
  // though the check in start passed.
  switch (result.outcome) {
    case im::BridgeStartResult::Outcome::started:
      app_._add_system_message(kStarted);
      break;
    case im::BridgeStartResult::Outcome::already_running:
      app_._add_system_message(kAlreadyRunning);
      break;
    case im::BridgeStartResult::Outcome::failed:
      app_._add_system_message(kStartFailed + result.error);
      break;
  }
}

void FeishuCommand::stop() {
  if (report_pending()) return;
  // Only a bridge this process started, by command or at startup, is stopped here;
  // stop_background_bridge itself takes no setup.
  switch (im::running_bridge(bridge_setup().lock_file)) {
    case im::BridgeOrigin::none:
      app_._add_system_message(kNotRunning);
      return;
    case im::BridgeOrigin::other_process:
      app_._add_system_message(kOtherProcessStop);
      return;
    default:
      break;
  }
  pending_ = Pending::stopping;
  auto hub = app_.worker_hub();
  hub->start([this, hub] {
    im::stop_background_bridge();
    hub->post([this] {
      pending_ = Pending::none;
      app_._add_system_message(kStopped);
    });
  });
}

void FeishuCommand::status() {
  if (report_pending()) return;
  const im::BridgeOrigin origin = im::running_bridge(bridge_setup().lock_file);
  if (origin == im::BridgeOrigin::none) {
    app_._add_system_message(kStatusIdle);
  } else {
    // The origin text says how the running bridge was started. Its default branch covers
    // other_process, since none never reaches this line.
    app_._add_system_message(std::string(kStatusRunning) + origin_text(origin) + "）");
  }
}

}  // namespace quorvan::gui
