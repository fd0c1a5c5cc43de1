#include "im/feishu_autostart.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "config/config_manager.hpp"
#include "util/logger.hpp"
#include "util/paths.hpp"

namespace quorvan::im {
namespace fs = std::filesystem;

namespace {
std::atomic<bool> _feishu_bridge_started{false};

std::string text_at(const ordered_json& section, const char* key) {
  if (!section.is_object()) return {};
  auto it = section.find(key);
  if (it == section.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}
}  // namespace

std::unique_ptr<BridgeLock> BridgeLock::try_acquire(const fs::path& file) {
  std::optional<FileLock> lock = FileLock::try_acquire(file);
  if (!lock) return nullptr;
  return std::unique_ptr<BridgeLock>(new BridgeLock(std::move(*lock)));
}

bool feishu_bridge_started() {
  return _feishu_bridge_started.load();
}
void set_feishu_bridge_started(bool started) {
  _feishu_bridge_started.store(started);
}

std::optional<FeishuCredentials> feishu_credentials(const ordered_json& raw_config) {
  ordered_json section;
  if (raw_config.is_object() && raw_config.contains("im") && raw_config["im"].is_object()) {
    section = raw_config["im"].value("feishu", ordered_json());
  }
  FeishuCredentials credentials{text_at(section, "app_id"), text_at(section, "app_secret")};
  if (credentials.app_id.empty()) credentials.app_id = env_text("FEISHU_APP_ID");
  if (credentials.app_secret.empty()) credentials.app_secret = env_text("FEISHU_APP_SECRET");
  if (credentials.app_id.empty() || credentials.app_secret.empty()) return std::nullopt;
  return credentials;
}

std::vector<std::string> feishu_allowed_senders(const ordered_json& raw_config) {
  std::vector<std::string> out;
  if (!raw_config.is_object() || !raw_config.contains("im") || !raw_config["im"].is_object())
    return out;
  const ordered_json section = raw_config["im"].value("feishu", ordered_json());
  if (!section.is_object() || !section.contains("allowed_senders")) return out;
  const auto& list = section["allowed_senders"];
  if (!list.is_array()) return out;
  for (const auto& v : list) {
    if (!v.is_string()) continue;
    std::string id = v.get<std::string>();
    id.erase(0, id.find_first_not_of(" \t"));
    id.erase(id.find_last_not_of(" \t") + 1);
    if (!id.empty()) out.push_back(id);
  }
  return out;
}

std::string feishu_bridge_blocker(const ordered_json& raw_config) {
  if (!feishu_credentials(raw_config)) {
    return "Feishu credentials are missing: set im.feishu.app_id and im.feishu.app_secret "
           "(quorvan config set im.feishu.app_id ID) or the FEISHU_APP_ID and FEISHU_APP_SECRET "
           "environment variables.";
  }
  if (feishu_allowed_senders(raw_config).empty()) {
    return "No Feishu sender is allowed yet: list the open_id of each person who may use the "
           "agent in im.feishu.allowed_senders, e.g. quorvan config set "
           "im.feishu.allowed_senders '[\"ou_xxx\"]'. Messages from other senders are ignored "
           "and their ids logged (\"忽略未授权的发送者\"), so send the bot a message and look "
           "for your id in the log.";
  }
  return {};
}

fs::path bridge_lock_file() {
  return PathManager::get_data_dir() / "feishu_bridge.lock";
}

bool start_feishu_if_configured(const FeishuBridgeStarter& starter, const fs::path& lock_file) {
  try {
    if (feishu_bridge_started()) return false;
    ordered_json raw;
    try {
      raw = g_config.get_raw_config();
    } catch (const std::exception&) {
      raw = ordered_json::object();
    }
    auto credentials = feishu_credentials(raw);
    if (!credentials) {
      QLOG_DEBUG("[bootstrap] 未配置飞书凭证，跳过飞书自动启动");
      return false;
    }
    if (feishu_allowed_senders(raw).empty()) {
      QLOG_WARNING("[bootstrap] {}", feishu_bridge_blocker(raw));
      return false;
    }
    if (!starter) {
      QLOG_DEBUG("[bootstrap] feishu bridge is not available in this program, not started");
      return false;
    }
    std::shared_ptr<BridgeLock> lock = BridgeLock::try_acquire(lock_file);
    if (!lock) {
      QLOG_INFO("[bootstrap] feishu bridge already runs in another process ({}), not started",
                lock_file.string());
      return false;
    }
    set_feishu_bridge_started(true);
    try {
      starter(*credentials, lock);
    } catch (...) {
      set_feishu_bridge_started(false);
      throw;
    }
    QLOG_INFO("[bootstrap] 飞书长链接已在后台自动启动（FEISHU_APP_ID 已配置）");
    return true;
  } catch (const std::exception& e) {
    QLOG_ERROR("[feishu-bridge] 后台启动失败: {}", e.what());
    return false;
  }
}

}  // namespace quorvan::im
