// The Feishu receiver and sender: Node.js scripts shipped with the built-in
// skills (builtin/skills/im-platform/scripts) on the Feishu SDK that set-up
// installs. The program resolves the application credentials and hands them
// to the scripts through their environment, never their command line.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "im/feishu_autostart.hpp"
#include "util/cancel.hpp"
#include "util/json_util.hpp"

namespace quorvan::im {

using im::FeishuCredentials;

// How the scripts are run.
struct FeishuScriptEnv {
  std::filesystem::path scripts_dir;  // default: resources/builtin/skills/im-platform/scripts
  std::string node = "node";
  std::filesystem::path node_path;  // the SDK's node_modules; default: assets/node/node_modules
  FeishuCredentials credentials;
  std::map<std::string, std::string> extra_env;  // FEISHU_DOMAIN for tests, for example

  static FeishuScriptEnv defaults(FeishuCredentials credentials);
  // The child's environment: the allow-listed variables of this process
  // (with the proxy settings in lower case too), NODE_PATH, the credentials
  // and `extra_env` (FEISHU_DOMAIN, FEISHU_DOWNLOAD_DIR).
  std::map<std::string, std::string> environment() const;
};

// Sends `text` to the user `receiver_id` (an open_id) with the sender script
// and returns the new message's id. Throws std::runtime_error with the
// script's reason when it fails or does not end within `timeout` (its
// process group is then killed), Cancelled when `cancel` fires first.
std::string send_text_message(const FeishuScriptEnv& env, const std::string& receiver_id,
                              const std::string& text,
                              std::chrono::milliseconds timeout = std::chrono::seconds(60),
                              const CancelToken& cancel = {});

// Runs the receiver script in its own process group and hands each message
// line ({"sender_id", "content", ...}, see FeishuBridge) of its standard
// output to `on_message` on the receiver's own thread. The line
// {"ready": true} means the script's connection is up. Standard error is
// read separately: its lines are diagnostics, logged, and the latest is the
// reason given when the script does not get ready. When the script dies
// it is started again after a back-off (1 s doubling to 60 s, reset after a
// minute of running) until stop().
class FeishuReceiver {
 public:
  using MessageCallback = std::function<void(const ordered_json& message)>;

  FeishuReceiver(MessageCallback on_message, FeishuScriptEnv env,
                 std::chrono::milliseconds first_backoff = std::chrono::seconds(1));
  ~FeishuReceiver();
  FeishuReceiver(const FeishuReceiver&) = delete;
  FeishuReceiver& operator=(const FeishuReceiver&) = delete;

  // Starts receiving on a background thread and returns at once.
  void start_in_background();
  // Waits until the running script reports its connection. nullopt when it
  // did; otherwise why not: the script could not be started or ended first
  // (with its last diagnostic line or exit status), or `timeout` passed.
  // Returns early (with a reason) when `cancel` fires.
  std::optional<std::string> wait_ready(std::chrono::milliseconds timeout,
                                        const CancelToken& cancel = {});
  // Stops the script (SIGTERM to its whole process group, SIGKILL when it
  // is still there after `grace`) and the thread.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(3));
  // How many times the script has been started.
  int starts() const { return starts_.load(); }

 private:
  void run();
  // Runs the script once; returns when it exits or stop() is called.
  void run_once();
  // One line of the script's output.
  void take_line(const std::string& line);
  // One line of the script's standard error.
  void take_diagnostic(const std::string& line);
  // Records why an attempt ended before the script was ready.
  void attempt_failed(const std::string& why);

  MessageCallback on_message_;
  FeishuScriptEnv env_;
  std::chrono::milliseconds first_backoff_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  int child_pid_ = -1;
  bool ready_ = false;        // the running script reported its connection
  int failed_attempts_ = 0;   // attempts that ended before the script was ready
  std::string last_problem_;  // the latest diagnostic line or failure
  std::atomic<int> starts_{0};
};

}  // namespace quorvan::im
