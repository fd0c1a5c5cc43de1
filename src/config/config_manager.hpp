// The config room owns the typed configuration: ConfigManager and `g_config`, the schema check,
// masking and migration of config.json. It holds no start-up logic (that is app/) and may use util
// and storage.
//
// The configuration store: config.json over the system defaults, normalised,
// validated against the JSON Schema and the typed model, and written back
// when a setting changes. `g_config` is the process-wide instance.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "config/config_models.hpp"
#include "config/migration.hpp"
#include "util/json_util.hpp"

namespace quorvan::config {

// Threads: every public member may be called from any thread at any time.
// Reads hand out shared snapshots (a section stays valid while its pointer is
// held, even across a reload); load, set and save are serialised by `mutex_`,
// and the resource lookups by `resource_mutex_`. `g_config` lives for the
// whole process.
class ConfigManager {
 public:
  // Without a path the file is PathManager::get_config_file(), resolved at
  // each use (so a changed HOME is honoured); an explicit path has "~"
  // expanded and is made absolute.
  explicit ConfigManager(std::optional<std::filesystem::path> config_path = std::nullopt);

  std::filesystem::path config_path() const;

  // Reads, merges, normalises and validates; replaces the typed configuration
  // and the pending mapping. Throws on unreadable JSON (naming the file and
  // position) and ConfigError on a model violation. Never writes the user
  // file except to create a missing one.
  std::shared_ptr<const GlobalConfig> load();
  bool is_loaded() const;

  std::filesystem::path ensure_user_config_dir() const;
  std::filesystem::path ensure_user_config_file() const;
  bool user_config_exists() const;

  ordered_json load_schema() const;
  ordered_json load_system_config() const;
  ordered_json load_user_template() const;

  // The user file exactly as stored; throws "用户配置文件不存在: <path>".
  ordered_json get_raw_config() const;
  // Validates `data` against the schema and the typed model (as the next
  // load would see it over the system defaults, an active profile that names
  // no profile refused rather than repaired) and writes it unchanged; the
  // file it replaces is kept at backup_path(). Returns an error text (the
  // file then untouched), or nullopt on success.
  std::optional<std::string> save_raw_config(const ordered_json& data);
  // The checks of save_raw_config without the write: its error text, or
  // nullopt when the save would be accepted.
  std::optional<std::string> check_raw_config(const ordered_json& data) const;
  // Where save_raw_config keeps the file it replaced: "<config file>.bak".
  std::filesystem::path backup_path() const;

  // Sets a dotted key path (replacing what is there) and revalidates; throws
  // ConfigError (and keeps the previous configuration) when the result is
  // invalid. A key path in a section the typed model does not declare (such
  // as `im.feishu.app_id`) is kept beside the typed configuration and
  // written by the next save.
  void set(const std::string& key_path, const ordered_json& value, bool save = true);
  // `quorvan config set` as one transaction on the user file: the change is
  // applied to the file's own mapping (an object value merged into the
  // object there, keys not given keep their values, null clears; see
  // key_paths.hpp), the result is checked whole (known keys, the schema for
  // the changed part, the typed model) and written once. Throws ConfigError
  // naming the one reason for a refusal, and then the file is left
  // byte-identical; std::runtime_error when the file cannot be read or
  // written. On return the file holds the value and the configuration is
  // reloaded from it.
  void update(const std::string& key_path, const ordered_json& value);
  // Throws std::runtime_error "Config not loaded, call load() first" before
  // the first load. A failed write is logged and its error text returned
  // (nullopt after a successful write); the typed configuration keeps the
  // new values either way.
  std::optional<std::string> save();
  void reset_to_default();

  // The typed configuration; throws before the first load with
  // "配置尚未加载，无法访问 '<name>'。请先调用 load()".
  std::shared_ptr<const GlobalConfig> config(const char* name = "config") const;
  std::shared_ptr<const AppConfig> app() const;
  std::shared_ptr<const LLMConfig> llm() const;
  std::shared_ptr<const SkillsConfig> skills() const;
  std::shared_ptr<const PathsConfig> paths() const;
  std::shared_ptr<const LoggingConfig> logging() const;
  std::shared_ptr<const AgentConfig> agent() const;
  std::shared_ptr<const OTAConfig> ota() const;
  ordered_json to_json_dict() const;
  // The pending mapping: the JSON form of the typed configuration.
  ordered_json pending() const;

  std::filesystem::path get_data_dir() const;
  ordered_json get_env() const;
  std::filesystem::path get_workspace_dir() const;
  std::filesystem::path get_skills_path() const;
  std::filesystem::path get_skill_path(const std::string& skill_name) const;
  static std::filesystem::path get_skill_scripts_path(const std::filesystem::path& skill_dir);
  std::filesystem::path get_db_path() const;
  std::string get_db_url() const;
  std::filesystem::path get_log_path(const std::string& file_name) const;
  std::filesystem::path get_builtin_skills_path() const;
  // New per-run folders, created with their parents; both refuse to leave
  // the workspace.
  std::filesystem::path get_session_sandbox_dir(const std::string& skill_name,
                                                const std::string& session_id) const;
  std::filesystem::path get_session_output_dir(const std::string& skill_name,
                                               const std::string& session_id = "") const;

  // The start-up template merge: adds template keys the user file lacks,
  // never touching the user's profiles. nullopt when nothing changed.
  std::optional<MigrationResult> _perform_config_migration();

 private:
  // The typed configuration, or null before the first load.
  std::shared_ptr<const GlobalConfig> snapshot() const;
  ordered_json load_resource(const std::string& name) const;
  ordered_json normalise(ordered_json data) const;
  std::shared_ptr<const GlobalConfig> validate(const ordered_json& data) const;
  // `carry_unknown`: keep the existing file's top-level sections that the
  // schema does not know (a reset drops them).
  void write_user_file(const ordered_json& to_save, bool carry_unknown = true);
  // save_raw_config; `check_model` false checks the schema only and keeps
  // no backup (the start-up's template merge).
  std::optional<std::string> write_raw_config(const ordered_json& data, bool check_model);
  std::optional<std::string> check_raw(const ordered_json& data, bool check_model) const;
  std::optional<std::string> save_pending(const ordered_json& pending, bool carry_unknown = true);
  void commit(std::shared_ptr<const GlobalConfig> typed);

  std::optional<std::filesystem::path> explicit_path_;
  mutable std::mutex mutex_;
  std::shared_ptr<const GlobalConfig> typed_;
  ordered_json pending_;
  // Undeclared sections changed by `set` since the last load or save, as
  // whole sections; written over the file's own sections.
  ordered_json file_sections_ = ordered_json::object();
  mutable std::mutex resource_mutex_;
  mutable std::string cached_resource_name_;
  mutable ordered_json cached_resource_;
};

// The folder holding the three configuration resources.
std::filesystem::path config_resources_dir();

}  // namespace quorvan::config

namespace quorvan {
using config::ConfigManager;
extern config::ConfigManager g_config;
}  // namespace quorvan
