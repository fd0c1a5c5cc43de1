/*
 * Reads the Feishu settings from the raw configuration, validates them, and runs the start-up hook
 * that launches a background bridge. The credential, domain and sender readers each accept a
 * missing or non-object section and return empty results; feishu_bridge_blocker chains them into
 * one reason string. start_feishu_if_configured checks the process flag, the credentials, the
 * blocker, the starter and the machine-wide lock in that order. It sets the flag before calling
 * the starter and clears it again if the starter throws.
 */
#include "im/feishu_autostart.hpp"

#include <atomic>
#include <cctype>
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
// Atomic because the start-up hook, UI callers and the bridge threads' unregister read and write
// it from different threads.
std::atomic<bool> _feishu_bridge_started{false};

std::string text_at(const ordered_json& section, const char* key) {
  if (!section.is_object()) return {};
  auto it = section.find(key);
  // Non-string values, such as a numeric app id, read as empty.
  if (it == section.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// For example, "  abc\n" becomes "abc". For an all-blank string, erase(0, npos) empties it, end is
// then npos, and erase(0) does nothing.
std::string trimmed(std::string text) {
  const char* blanks = " \t\r\n\v\f";
  text.erase(0, text.find_first_not_of(blanks));
  const auto end = text.find_last_not_of(blanks);
  text.erase(end == std::string::npos ? 0 : end + 1);
  return text;
}

ordered_json feishu_section(const ordered_json& raw_config) {
  if (raw_config.is_object() && raw_config.contains("im") && raw_config["im"].is_object()) {
    // value() gives null when feishu is absent, and the readers treat a non-object as empty.
    return raw_config["im"].value("feishu", ordered_json());
  }
  return {};
}
}  // namespace

std::unique_ptr<BridgeLock> BridgeLock::try_acquire(const fs::path& file) {
  std::optional<FileLock> lock = FileLock::try_acquire(file);
  if (!lock) return nullptr;
  // The constructor is private, so make_unique cannot reach it; the FileLock moves into the new
  // object.
  return std::unique_ptr<BridgeLock>(new BridgeLock(std::move(*lock)));
}

bool feishu_bridge_started() {
  return _feishu_bridge_started.load();
}
void set_feishu_bridge_started(bool started) {
  _feishu_bridge_started.store(started);
}

std::optional<FeishuCredentials> feishu_credentials(const ordered_json& raw_config) {
  const ordered_json section = feishu_section(raw_config);
  FeishuCredentials credentials{trimmed(text_at(section, "app_id")),
                                trimmed(text_at(section, "app_secret"))};
  // Each field falls back separately, so an app id from the file can pair with a secret from the
  // environment.
  if (credentials.app_id.empty()) credentials.app_id = trimmed(env_text("FEISHU_APP_ID"));
  if (credentials.app_secret.empty())
    credentials.app_secret = trimmed(env_text("FEISHU_APP_SECRET"));
  if (credentials.app_id.empty() || credentials.app_secret.empty()) return std::nullopt;
  return credentials;
}

std::string feishu_app_id_problem(const std::string& app_id) {
  // "cli_" is matched case-sensitively, while isxdigit accepts both cases for the 16 digits. A
  // pasted id with a trailing blank has 21 characters and fails on size.
  bool shaped = app_id.size() == 20 && app_id.compare(0, 4, "cli_") == 0;
  for (std::size_t i = 4; shaped && i < app_id.size(); ++i)
    shaped = std::isxdigit(static_cast<unsigned char>(app_id[i])) != 0;
  if (shaped) return {};
  // The value is shown JSON-quoted, so that a stray blank or control
  // character is visible (and cannot act on the terminal).
  return "im.feishu.app_id " +
         ordered_json(app_id).dump(-1, ' ', true, ordered_json::error_handler_t::replace) +
         " is not a Feishu app id: it must be \"cli_\" followed by 16 hexadecimal digits (see "
         "the app's credentials page in the Feishu developer console).";
}

std::string feishu_domain_url(const ordered_json& raw_config) {
  std::string domain = trimmed(text_at(feishu_section(raw_config), "domain"));
  std::string lower = domain;
  // The lowered copy serves only the keyword and scheme matches; a URL is returned in its original
  // case.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.empty() || lower == "feishu") return "https://open.feishu.cn";
  if (lower == "lark") return "https://open.larksuite.com";
  if (lower.rfind("https://", 0) == 0 || lower.rfind("http://", 0) == 0) {
    // A URL containing blanks, quotes, angle brackets, a backslash or any control character is
    // rejected like an unknown value.
    bool clean = domain.find_first_of(" \t\r\n\"'<>\\") == std::string::npos;
    for (char c : domain) clean = clean && static_cast<unsigned char>(c) >= 0x20;
    if (clean) {
      while (domain.size() > 1 && domain.back() == '/') domain.pop_back();
      return domain;
    }
  }
  throw std::invalid_argument(
      "im.feishu.domain must be \"feishu\", \"lark\" or an http(s) URL of the service");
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
    // Only spaces and tabs are trimmed here. For an all-blank id the first erase empties it;
    // find_last_not_of then gives npos, whose +1 wraps to 0, so the second erase is harmless.
    id.erase(0, id.find_first_not_of(" \t"));
    id.erase(id.find_last_not_of(" \t") + 1);
    if (!id.empty()) out.push_back(id);
  }
  return out;
}

std::string feishu_bridge_blocker(const ordered_json& raw_config, bool need_senders) {
  // Checks run in order (credentials, app id shape, domain, senders), and only the first problem
  // is reported.
  const auto credentials = feishu_credentials(raw_config);
  if (!credentials) {
    return "Feishu credentials are missing: set im.feishu.app_id and im.feishu.app_secret "
           "(quorvan config set im.feishu.app_id ID) or the FEISHU_APP_ID and FEISHU_APP_SECRET "
           "environment variables.";
  }
  if (std::string problem = feishu_app_id_problem(credentials->app_id); !problem.empty())
    return problem;
  try {
    feishu_domain_url(raw_config);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  if (need_senders && feishu_allowed_senders(raw_config).empty()) {
    return "No Feishu sender is allowed yet: run `quorvan feishu` in a terminal and send the "
           "bot a message; the terminal shows the command that allows you (quorvan config set "
           "im.feishu.allowed_senders '[\"ou_...\"]').";
  }
  return {};
}

std::string feishu_allow_command(const std::vector<std::string>& senders) {
  ordered_json list = ordered_json::array();
  for (const auto& s : senders) list.push_back(s);
  std::string quoted;
  // Each single quote becomes '\'' so that the list stays one single-quoted shell word: an id a'b
  // is emitted inside the quotes as a'\''b.
  for (char c : list.dump(-1, ' ', false, ordered_json::error_handler_t::replace)) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return "quorvan config set im.feishu.allowed_senders '" + quoted + "'";
}

fs::path bridge_lock_file() {
  return PathManager::get_data_dir() / "feishu_bridge.lock";
}

bool start_feishu_if_configured(const FeishuBridgeStarter& starter, const fs::path& lock_file) {
  try {
    // A bridge already running in this process wins over every other check.
    if (feishu_bridge_started()) return false;
    ordered_json raw;
    try {
      // An unreadable configuration is treated as empty, which ends below as missing credentials
      // at debug level.
      raw = g_config.get_raw_config();
    } catch (const std::exception&) {
      raw = ordered_json::object();
    }
    auto credentials = feishu_credentials(raw);
    if (!credentials) {
      QLOG_DEBUG("[bootstrap] 未配置飞书凭证，跳过飞书自动启动");
      return false;
    }
    // A malformed app id, an unknown domain or no allowed sender: the
    // reason is logged and nothing starts.
    if (const std::string blocker = feishu_bridge_blocker(raw); !blocker.empty()) {
      QLOG_WARNING("[bootstrap] {}", blocker);
      return false;
    }
    if (!starter) {
      QLOG_DEBUG("[bootstrap] feishu bridge is not available in this program, not started");
      return false;
    }
    // The lock is tried only after every configuration check has passed, so a misconfigured
    // program never holds it.
    std::shared_ptr<BridgeLock> lock = BridgeLock::try_acquire(lock_file);
    if (!lock) {
      QLOG_INFO("[bootstrap] feishu bridge already runs in another process ({}), not started",
                lock_file.string());
      return false;
    }
    // Set before the starter runs because the starter's thread clears it through unregister when
    // it ends. Setting it afterwards could leave it true for a bridge that had already finished.
    set_feishu_bridge_started(true);
    try {
      starter(*credentials, lock);
    } catch (...) {
      // Cleared and rethrown, so the outer handler logs the error and returns false.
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
