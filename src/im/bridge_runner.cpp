/*
 * Runs the Feishu messaging bridge either as the foreground command or on a detached background
 * thread. BridgeSession wires the agent, a FeishuSender and a FeishuReceiver into one
 * FeishuBridge, and its stop() tears them down in a fixed order. A background bridge is recorded
 * as a shared Running in a never-destroyed Background slot guarded by its mutex.
 * stop_background_bridge takes it out, cancels its stop source and waits on its condition variable
 * until the thread has stopped the session and dropped the BridgeLock. The start-up flag mirrors
 * whether this process's background bridge is registered.
 */
#include "im/bridge_runner.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "agent/quorvan_agent.hpp"
#include "config/config_manager.hpp"
#include "im/feishu_bridge.hpp"
#include "im/feishu_scripts.hpp"
#include "im/feishu_sender.hpp"
#include "storage/database_manager.hpp"
#include "util/logger.hpp"
#include "util/utf8.hpp"

namespace quorvan::im {
namespace fs = std::filesystem;

namespace {

// Any error reading the configuration becomes an empty object, so later lookups find nothing and
// report missing credentials instead of throwing.
ordered_json raw_config(config::ConfigManager& cfg) {
  try {
    return cfg.get_raw_config();
  } catch (const std::exception&) {
    return ordered_json::object();
  }
}

// Beside the database: the agent's tools write in the workspace, and a
// mapping they could change would send a sender into another's session.
fs::path mapping_path(storage::DatabaseManager* db) {
  // A null db falls back to the process-wide database manager, so the mapping file sits in that
  // database's folder.
  storage::DatabaseManager& manager = db != nullptr ? *db : storage::get_db_manager();
  return manager.db_path().parent_path() / "feishu_sessions.json";
}

// The scripts' environment for the configured credentials and domain;
// attachments are saved in the workspace, where the agent can read them.
FeishuScriptEnv script_env(const FeishuCredentials& credentials, const ordered_json& raw,
                           config::ConfigManager& cfg) {
  FeishuScriptEnv env = FeishuScriptEnv::defaults(credentials);
  // Throws std::invalid_argument for a domain it does not understand; the blocker checks that run
  // before this call reject such a domain first.
  env.extra_env["FEISHU_DOMAIN"] = im::feishu_domain_url(raw);
  env.extra_env["FEISHU_DOWNLOAD_DIR"] = (cfg.get_workspace_dir() / "feishu_files").string();
  return env;
}

// How long the foreground command waits for the receiver's connection.
constexpr std::chrono::milliseconds kForegroundReady{20000};

// The bridge's limits from `im.feishu` (max_concurrent_runs,
// queue_max_messages, queue_max_bytes); absent or non-positive values keep
// the defaults.
void apply_limits(const ordered_json& raw, FeishuBridgeOptions& options) {
  if (!raw.is_object() || !raw.contains("im") || !raw["im"].is_object()) return;
  const ordered_json& im = raw["im"];
  if (!im.contains("feishu") || !im["feishu"].is_object()) return;
  const ordered_json& feishu = im["feishu"];
  auto positive = [&](const char* key) -> std::int64_t {
    auto it = feishu.find(key);
    // Non-integer values such as strings or floats count as absent, and negatives clamp to 0. Only
    // a positive integer replaces a default: -3 gives 0 and leaves the default in place.
    return it != feishu.end() && it->is_number_integer() ? std::max<std::int64_t>(0, *it) : 0;
  };
  if (auto v = positive("max_concurrent_runs"); v > 0)
    options.max_concurrent_runs = static_cast<int>(std::min<std::int64_t>(v, 1000));
  if (auto v = positive("queue_max_messages"); v > 0)
    options.queue_max_messages = static_cast<std::size_t>(v);
  if (auto v = positive("queue_max_bytes"); v > 0)
    options.queue_max_bytes = static_cast<std::size_t>(v);
}

// How long the receiver's script gets to end on SIGTERM when the bridge
// stops; the whole stop fits in two seconds.
constexpr std::chrono::milliseconds kReceiverGrace{1000};

// A bridge and its receiver, receiving from construction on.
class BridgeSession {
 public:
  BridgeSession(const std::shared_ptr<agent::QuorvanAgent>& agent, const FeishuScriptEnv& env,
                config::ConfigManager& cfg, storage::DatabaseManager* db, std::ostream* out,
                bool colour) {
    FeishuBridgeOptions options;
    // The raw configuration is read once here for the mapping, senders and limits; only the
    // allowed senders are read again later.
    const ordered_json raw = raw_config(cfg);
    options.mapping_file = mapping_path(db);
    options.allowed_senders = im::feishu_allowed_senders(raw);
    // Read again for every message: a sender allowed while the bridge runs
    // is answered from the next message on.
    options.allowed_senders_source = [&cfg] {
      return im::feishu_allowed_senders(cfg.get_raw_config());
    };
    apply_limits(raw, options);
    // The shared agent is captured by value, so the bridge keeps it alive for as long as it can
    // still run answers.
    options.run_agent = [agent](const std::string& session, const std::string& text,
                                const agent::EventCallback& on_record, const CancelToken& cancel) {
      agent->reply_stream(session, text, on_record, cancel);
    };
    sender_ = std::make_shared<FeishuSender>(env);
    // The sender is shared with this lambda, so stop() can still reach it after the options have
    // moved into the bridge.
    options.send = [sender = sender_](const std::string& receiver, const std::string& text,
                                      const SendLimits& limits) {
      sender->send(receiver, text, limits.timeout, limits.cancel);
    };
    options.db = db;
    options.out = out;
    options.colour = colour;
    // The bridge must exist before the receiver, whose callback holds the bridge's raw pointer and
    // hands each delivered message to submit().
    bridge_ = std::make_unique<FeishuBridge>(std::move(options));
    receiver_ = std::make_unique<FeishuReceiver>(
        [bridge = bridge_.get()](const ordered_json& message) { bridge->submit(message); }, env);
    // The receiver starts at once; callers that need the connection wait afterwards through
    // receiver().wait_ready().
    receiver_->start_in_background();
  }
  // Destruction also calls stop(), so a session left by an early return or an exception still ends
  // its receiver. After an explicit stop() it runs a second time.
  ~BridgeSession() { stop(); }

  FeishuReceiver& receiver() { return *receiver_; }
  // Cancels the runs and drops the queue at once, ends the receiver's
  // script, then waits for the bridge's threads.
  void stop() {
    bridge_->request_stop();
    // The receiver ends before bridge_->stop() joins the bridge, so its callback is no longer
    // delivering messages into a bridge being joined.
    receiver_->stop(kReceiverGrace);
    bridge_->stop();
    // Stopped last, after the bridge whose send callback uses it.
    sender_->stop();
  }

 private:
  std::shared_ptr<FeishuSender> sender_;
  std::unique_ptr<FeishuBridge> bridge_;
  // Declared last, so it is destroyed first, before the bridge its callback points into. The
  // sender, declared first, is destroyed last.
  std::unique_ptr<FeishuReceiver> receiver_;
};

// This process's background bridge.
struct Running {
  explicit Running(BridgeOrigin o) : origin(o) {}
  const BridgeOrigin origin;
  // Cancelled by stop_background_bridge; the serving thread polls its token.
  CancelSource stop;
  // Guards released for the condition-variable wait in stop_background_bridge.
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;  // the receiver has ended and the lock is free
};

// Never destroyed: the bridge thread is detached and may outlive main().
struct Background {
  std::mutex mutex;
  std::shared_ptr<Running> running;
};
Background& background() {
  // The function-local static makes the one-time allocation thread-safe.
  static Background* instance = new Background;
  return *instance;
}

// released is set under the mutex, so a waiter in stop_background_bridge cannot miss it between
// testing its predicate and going to sleep.
void mark_released(Running& running) {
  {
    std::lock_guard guard(running.mutex);
    running.released = true;
  }
  running.cv.notify_all();
}

// Forgets `running` unless a newer bridge has replaced it.
void unregister(const std::shared_ptr<Running>& running) {
  std::lock_guard guard(background().mutex);
  // The pointer comparison keeps a finishing thread from clearing a bridge registered after
  // stop_background_bridge already took this one out. Only a match also clears the process flag.
  if (background().running == running) {
    background().running.reset();
    im::set_feishu_bridge_started(false);
  }
}

void name_thread() {
  // Linux limits thread names to 15 characters plus the terminator; this name has 13.
  pthread_setname_np(pthread_self(), "feishu-bridge");
}

// The background thread's life after the receiver started: serve until the
// stop switch fires, then stop the bridge (runs cancelled, queue dropped),
// end the receiver and free the lock.
void serve_until_stopped(const std::shared_ptr<Running>& running,
                         std::unique_ptr<BridgeSession> session,
                         std::shared_ptr<im::BridgeLock> lock) {
  const CancelToken stop = running->stop.token();
  // Polls every 500 ms; the loop ends when wait_for reports the token cancelled.
  while (!stop.wait_for(std::chrono::milliseconds(500))) {
  }
  // The session is stopped and destroyed before the lock is dropped, so no other process can take
  // the lock while this receiver still runs. Only after that is released set, which wakes
  // stop_background_bridge.
  session->stop();
  session.reset();
  lock.reset();
  mark_released(*running);
}

}  // namespace

int feishu_bridge_command(const AgentFactory& make_agent, std::ostream& out, std::ostream& err,
                          const CancelToken& stop, bool colour) {
  // Wraps text in ANSI dim codes only when colour is on.
  auto dim = [&](const std::string& s) { return colour ? "\033[2m" + s + "\033[0m" : s; };
  // When this process already runs a background bridge, the command only keeps the process alive.
  // Starting a second bridge would fail on the lock, which that bridge holds.
  if (im::feishu_bridge_started()) {
    out << dim("飞书长链接已由启动项自动建立，保持进程运行... (Ctrl+C 退出)") << "\n" << std::flush;
    while (!stop.wait_for(std::chrono::milliseconds(500))) {
    }
    out << "\n" << dim("正在退出...") << "\n" << std::flush;
    // The background bridge ends before the process does.
    stop_background_bridge(std::chrono::milliseconds(1800));
    return 0;
  }
  const ordered_json raw = raw_config(g_config);
  // Without allowed senders the command still starts: it answers nobody and
  // shows the command that allows each sender who writes (pairing).
  if (const std::string blocker = im::feishu_bridge_blocker(raw, false); !blocker.empty()) {
    // The reason may quote configured values, so it is passed through sanitize_for_terminal; exit
    // status 2 marks a missing requirement.
    err << sanitize_for_terminal(blocker) << "\n";
    return 2;
  }
  // The lock lives outside the session block, so it is freed only after the session's destructor
  // has ended the receiver.
  auto lock = im::BridgeLock::try_acquire(im::bridge_lock_file());
  if (!lock) {
    err << "A Feishu bridge already runs on this machine (" << im::bridge_lock_file().string()
        << ").\n";
    return 2;
  }
  out << (colour ? "\033[1;36mQuorvan × 飞书 Bridge\033[0m" : "Quorvan × 飞书 Bridge") << "\n"
      << dim("已加载 " + std::to_string(load_mapping(mapping_path(nullptr)).size()) +
             " 个飞书会话映射")
      << "\n"
      << std::flush;
  {
    // The credentials are present here, because the blocker check above returns empty only when
    // they are.
    BridgeSession session(make_agent(), script_env(*im::feishu_credentials(raw), raw, g_config),
                          g_config, nullptr, &out, colour);
    // wait_ready gives a reason when the connection is not made within 20 s or when stop fires. A
    // Ctrl+C during the wait therefore exits with 0 and not as a failure.
    if (auto why = session.receiver().wait_ready(kForegroundReady, stop)) {
      if (stop.cancelled()) {
        out << "\n" << dim("正在退出...") << "\n" << std::flush;
        session.stop();
        return 0;
      }
      err << "The Feishu connection was not made: " << sanitize_for_terminal(*why) << "\n";
      session.stop();
      // Status 1 marks a connection that was configured but not made.
      return 1;
    }
    const std::string line = "飞书长链接已建立，等待消息... (Ctrl+C 退出)";
    out << dim(line) << "\n\n" << std::flush;
    // With no allowed senders the bridge runs in pairing mode, so the user is told how to obtain
    // the allow command.
    if (im::feishu_allowed_senders(raw).empty()) {
      out << "No Feishu sender is allowed yet, so nobody is answered. Send the bot a message "
             "from Feishu: this terminal then shows the command that allows you.\n\n"
          << std::flush;
    }
    while (!stop.wait_for(std::chrono::milliseconds(500))) {
    }
    out << "\n" << dim("正在退出...") << "\n" << std::flush;
    session.stop();
  }
  return 0;
}

im::FeishuBridgeStarter background_bridge_starter(BackgroundBridgeSetup setup) {
  return [setup](const im::FeishuCredentials& credentials, std::shared_ptr<im::BridgeLock> lock) {
    // Registered before the thread starts, so stop_background_bridge can find and cancel it while
    // the session is still being built. The caller has already set the process flag.
    auto running = std::make_shared<Running>(BridgeOrigin::startup);
    {
      std::lock_guard guard(background().mutex);
      background().running = running;
    }
    // The thread's copy of the lock keeps it held after the caller's shared_ptr goes away. All
    // setup happens on the thread, so the starter returns at once.
    std::thread([setup, credentials, lock, running]() mutable {
      name_thread();
      try {
        config::ConfigManager& cfg = setup.config != nullptr ? *setup.config : g_config;
        QLOG_INFO("[feishu-bridge] 已加载 {} 个会话映射",
                  load_mapping(mapping_path(setup.db)).size());
        FeishuScriptEnv env = script_env(credentials, raw_config(cfg), cfg);
        if (setup.adjust_scripts) setup.adjust_scripts(env);
        auto session =
            std::make_unique<BridgeSession>(setup.make_agent(), env, cfg, setup.db, nullptr, false);
        serve_until_stopped(running, std::move(session), std::move(lock));
      } catch (const std::exception& e) {
        QLOG_ERROR("[feishu-bridge] 后台启动失败: {}", e.what());
        lock.reset();
        mark_released(*running);
      }
      unregister(running);
    }).detach();
  };
}

// Convenience overload that uses the default configuration, database and scripts.
im::FeishuBridgeStarter background_bridge_starter(AgentFactory make_agent) {
  BackgroundBridgeSetup setup;
  setup.make_agent = std::move(make_agent);
  return background_bridge_starter(std::move(setup));
}

BridgeStartResult start_background_bridge(const BackgroundBridgeSetup& setup) {
  using Outcome = BridgeStartResult::Outcome;
  auto failed = [](std::string why) { return BridgeStartResult{Outcome::failed, std::move(why)}; };
  try {
    {
      std::lock_guard guard(background().mutex);
      // A bridge in this process counts as already running without touching the lock.
      if (background().running) return {Outcome::already_running, {}};
    }
    config::ConfigManager& cfg = setup.config != nullptr ? *setup.config : g_config;
    const fs::path lock_file = setup.lock_file.empty() ? im::bridge_lock_file() : setup.lock_file;
    // Taken before the checks; on each early return its only owner goes out of scope and frees it.
    std::shared_ptr<im::BridgeLock> lock = im::BridgeLock::try_acquire(lock_file);
    if (!lock) return {Outcome::already_running, {}};

    const ordered_json raw = raw_config(cfg);
    // need_senders defaults to true: unlike the foreground command, a background bridge requires
    // allowed senders.
    if (std::string blocker = im::feishu_bridge_blocker(raw); !blocker.empty()) {
      return failed(std::move(blocker));
    }
    FeishuScriptEnv env = script_env(*im::feishu_credentials(raw), raw, cfg);
    if (setup.adjust_scripts) setup.adjust_scripts(env);
    // Both scripts are checked up front, so a missing file is reported by its path before the
    // session is built.
    for (const char* script : {"feishu_receiver.js", "feishu_sender.js"}) {
      const fs::path file = env.scripts_dir / script;
      if (!fs::is_regular_file(file))
        return failed("the Feishu script is missing: " + file.string());
    }
    if (!setup.make_agent) return failed("no agent is available for the bridge");
    std::shared_ptr<agent::QuorvanAgent> agent = setup.make_agent();
    if (!agent) return failed("no agent is available for the bridge");

    QLOG_INFO("[feishu-bridge] 已加载 {} 个会话映射", load_mapping(mapping_path(setup.db)).size());
    auto session = std::make_unique<BridgeSession>(agent, env, cfg, setup.db, nullptr, false);
    // No cancel token here: the wait lasts at most ready_timeout, 5 s by default.
    if (auto why = session->receiver().wait_ready(setup.ready_timeout)) {
      QLOG_ERROR("[feishu-bridge] 启动失败: {}", *why);
      // Resetting the session ends the receiver through its destructor before the lock is freed on
      // return.
      session.reset();
      return failed(*why);
    }

    // Registered only after the receiver is ready, so a failed start is never seen as running.
    auto running = std::make_shared<Running>(BridgeOrigin::command);
    {
      std::lock_guard guard(background().mutex);
      background().running = running;
      // The slot and the flag change under the same mutex that unregister and
      // stop_background_bridge take.
      im::set_feishu_bridge_started(true);
    }
    // The session and the lock move into the thread, which owns them until the stop token fires.
    std::thread([running, session = std::move(session), lock = std::move(lock)]() mutable {
      name_thread();
      serve_until_stopped(running, std::move(session), std::move(lock));
      unregister(running);
    }).detach();
    QLOG_INFO("[feishu-bridge] 飞书长链接已启动");
    return {Outcome::started, {}};
  } catch (const std::exception& e) {
    return failed(e.what());
  }
}

BridgeOrigin running_bridge(const fs::path& lock_file) {
  {
    std::lock_guard guard(background().mutex);
    // This process's own bridge is reported by its origin before the lock is tried, because trying
    // the lock while this process holds it would also fail.
    if (background().running) return background().running->origin;
  }
  try {
    // Another open of the file cannot take the lock while anyone holds it,
    // this process included.
    if (!im::BridgeLock::try_acquire(lock_file.empty() ? im::bridge_lock_file() : lock_file)) {
      // A successful try_acquire returns a temporary that is destroyed at once, so the probe
      // releases the lock again.
      return BridgeOrigin::other_process;
    }
  } catch (const std::exception& e) {
    // An unreadable lock file is logged and reported as none.
    QLOG_WARNING("[feishu-bridge] cannot read the bridge lock: {}", e.what());
  }
  return BridgeOrigin::none;
}

bool stop_background_bridge(std::chrono::milliseconds wait) {
  std::shared_ptr<Running> running;
  {
    std::lock_guard guard(background().mutex);
    // Moved out under the mutex, so only one caller stops a given bridge; a concurrent second call
    // sees null and returns false.
    running = std::move(background().running);
    if (running) im::set_feishu_bridge_started(false);
  }
  if (!running) return false;
  running->stop.cancel();
  std::unique_lock lock(running->mutex);
  // The predicate handles spurious wakeups and a release that came before the wait. On timeout the
  // function only warns and still returns true, while the thread finishes on its own.
  if (!running->cv.wait_for(lock, wait, [&] { return running->released; })) {
    QLOG_WARNING("[feishu-bridge] the receiver has not ended within {} ms", wait.count());
  }
  return true;
}

}  // namespace quorvan::im
