// Starting the messaging bridge from the start-up sequence: credentials, the
// process flag and the machine-wide lock that keeps the bridge to one per
// machine.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/file_lock.hpp"
#include "util/json_util.hpp"

namespace quorvan::im {

// The machine-wide lock that keeps the bridge to one per machine: an
// exclusive file lock held while the object lives and released when the
// process ends, however it ends.
class BridgeLock {
 public:
  // The lock, or null when another process holds it. Creates the file and
  // its folder. Throws std::runtime_error when the file cannot be opened.
  static std::unique_ptr<BridgeLock> try_acquire(const std::filesystem::path& file);

 private:
  explicit BridgeLock(FileLock lock) : lock_(std::move(lock)) {}
  FileLock lock_;
};

struct FeishuCredentials {
  std::string app_id;
  std::string app_secret;
};

// Starts the bridge in the background (it must not block) and keeps `lock`
// for the bridge's life.
using FeishuBridgeStarter =
    std::function<void(const FeishuCredentials& credentials, std::shared_ptr<BridgeLock> lock)>;

// The process flag: true while a background bridge started by the start-up
// sequence (or the desktop) runs in this process.
bool feishu_bridge_started();
void set_feishu_bridge_started(bool started);

// `app_id` and `app_secret` of the `im.feishu` section of the configuration
// file mapping, each falling back to FEISHU_APP_ID / FEISHU_APP_SECRET, with
// surrounding blanks and line breaks removed (a pasted value often carries
// them); nullopt when either is missing.
std::optional<FeishuCredentials> feishu_credentials(const ordered_json& raw_config);

// Why `app_id` cannot be a Feishu application id ("cli_" followed by 16
// hexadecimal digits); "" when it has that shape. The SDK refuses any other
// id without a word to its callers.
std::string feishu_app_id_problem(const std::string& app_id);

// `im.feishu.domain` turned into the service's base URL: "feishu" (or
// nothing) is https://open.feishu.cn, "lark" https://open.larksuite.com, and
// an http(s) URL is taken as it is (without a trailing slash). Throws
// std::invalid_argument for anything else.
std::string feishu_domain_url(const ordered_json& raw_config);

// `im.feishu.allowed_senders` of the configuration file mapping: the sender
// ids the bridge answers (blank entries dropped).
std::vector<std::string> feishu_allowed_senders(const ordered_json& raw_config);

// Why the bridge cannot start (missing or malformed credentials, a domain
// that is not understood, and with `need_senders` no allowed sender), with
// the settings to fill; "" when it can. The foreground command starts
// without allowed senders (it pairs, see FeishuBridgeOptions); the
// background bridge needs them.
std::string feishu_bridge_blocker(const ordered_json& raw_config, bool need_senders = true);

// The command line that allows `senders` (shell-quoted JSON list).
std::string feishu_allow_command(const std::vector<std::string>& senders);

// The lock file in the data folder.
std::filesystem::path bridge_lock_file();

// The start-up hook: returns whether a bridge was started. Does nothing when
// one already runs in this process, when the credentials are missing or
// malformed, no allowed senders are configured, when `starter` is empty or when another process
// holds the lock. Never throws.
bool start_feishu_if_configured(const FeishuBridgeStarter& starter,
                                const std::filesystem::path& lock_file = bridge_lock_file());

}  // namespace quorvan::im
