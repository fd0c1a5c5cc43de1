/*
 * Loads, checks, edits and writes the user's JSON configuration file and publishes it as an
 * immutable typed snapshot. A load merges the system configuration under the user file, fills
 * defaults, repairs the active profile and recomputes the paths section, validates (schema
 * breaches only warn), then commits the typed model together with a JSON mapping of it under
 * `mutex_`. set() edits that mapping in memory, or `file_sections_` for sections the typed model
 * does not declare, and can save afterwards. update() edits the file itself, refuses breaches in
 * the changed part, rereads the result and only then commits. Writers carry undeclared sections
 * over from the existing file and refuse read-only files; typed accessors throw until load() has
 * run.
 */
#include "config/config_manager.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "config/key_paths.hpp"
#include "config/merge.hpp"
#include "config/schema_validator.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"
#include "util/logger.hpp"
#include "util/path_within.hpp"
#include "util/paths.hpp"
#include "util/private_files.hpp"
#include "util/resources.hpp"
#include "util/uuid.hpp"

namespace quorvan {
// The process-wide manager, built without an explicit path, so it uses PathManager's configuration
// file.
config::ConfigManager g_config;
}

namespace quorvan::config {
namespace fs = std::filesystem;

namespace {

// A configuration file without write permission (made read-only by its
// owner) is never replaced, even where the folder would allow it.
void refuse_read_only(const fs::path& file) {
  struct stat st {};
  // A missing file counts as writable, since the write creates it.
  if (::stat(file.c_str(), &st) != 0) return;  // missing: it is created
  // The mode bits are checked as well as access(), because access() grants root write permission
  // even on a file with no write bits.
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 || ::access(file.c_str(), W_OK) != 0) {
    throw std::runtime_error("cannot write " + file.string() + ": the file is read-only");
  }
}

fs::path expand_user(const fs::path& p) {
  std::string s = p.string();
  // Only "~" and "~/..." are expanded; "~name" stays as it is. "~" takes substr(1), an empty rest
  // that gives the home folder, and "~/a" takes substr(2), giving home/a.
  if (s == "~" || s.rfind("~/", 0) == 0) {
    return PathManager::get_home_dir() / s.substr(s.size() > 1 ? 2 : 1);
  }
  return p;
}

// Renders profile names for log lines, such as "['default', 'kimi']", or "[]" when there is no
// profiles object.
std::string profile_names(const ordered_json& mapping) {
  std::string names = "[";
  if (mapping.is_object() && mapping.contains("llm") && mapping["llm"].is_object() &&
      mapping["llm"].contains("profiles") && mapping["llm"]["profiles"].is_object()) {
    bool first = true;
    for (const auto& [name, _] : mapping["llm"]["profiles"].items()) {
      names += (first ? "'" : ", '") + name + "'";
      first = false;
    }
  }
  return names + "]";
}

// Assigns `value` at a dotted key path, replacing any missing or non-object
// intermediate value by an empty object.
void assign_path(ordered_json& root, const std::string& key_path, const ordered_json& value) {
  // Walks one dotted segment at a time. For "a.b.c" on {"a": 5}, `a` is replaced by {} and the
  // result is {"a": {"b": {"c": value}}}.
  ordered_json* node = &root;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = key_path.find('.', start);
    std::string key =
        key_path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (dot == std::string::npos) {
      (*node)[key] = value;
      return;
    }
    // The existence check comes first so that operator[] does not insert a null before the type
    // test.
    if (!node->contains(key) || !(*node)[key].is_object()) (*node)[key] = ordered_json::object();
    node = &(*node)[key];
    start = dot + 1;
  }
}

// Declared sections are the ones the typed GlobalConfig model holds; the others exist only in the
// file.
bool is_declared_section(const std::string& key) {
  const auto& declared = declared_top_level_keys();
  return std::find(declared.begin(), declared.end(), key) != declared.end();
}

}  // namespace

fs::path config_resources_dir() {
  return resources_dir() / "config";
}

ConfigManager::ConfigManager(std::optional<fs::path> config_path) {
  // A relative path is resolved against the working folder at construction, not at each use.
  if (config_path) explicit_path_ = fs::absolute(expand_user(*config_path)).lexically_normal();
}

fs::path ConfigManager::config_path() const {
  return explicit_path_ ? *explicit_path_ : PathManager::get_config_file();
}

fs::path ConfigManager::ensure_user_config_dir() const {
  fs::path dir = config_path().parent_path();
  create_private_directories(dir);
  return dir;
}

fs::path ConfigManager::ensure_user_config_file() const {
  ensure_user_config_dir();
  fs::path file = config_path();
  // Only the first run writes the template as the user file; an existing file is never touched
  // here.
  if (!fs::exists(file)) write_private_file_atomic(file, dump_pretty(load_user_template()));
  return file;
}

bool ConfigManager::user_config_exists() const {
  return fs::exists(config_path());
}

// A cache of one entry keyed by file name, so alternating between schema and system config
// re-reads each time. The mutex is needed because const callers on several threads share the
// mutable cache, and callers get a copy.
ordered_json ConfigManager::load_resource(const std::string& name) const {
  std::lock_guard lock(resource_mutex_);
  if (cached_resource_name_ != name) {
    cached_resource_ = read_json_file(config_resources_dir() / name);
    cached_resource_name_ = name;
  }
  return cached_resource_;
}

ordered_json ConfigManager::load_schema() const {
  return load_resource("user_config_schema.json");
}
ordered_json ConfigManager::load_system_config() const {
  return load_resource("system_config.json");
}
ordered_json ConfigManager::load_user_template() const {
  return load_resource("user_config_tlp.json");
}

ordered_json ConfigManager::get_raw_config() const {
  fs::path file = config_path();
  // Unlike load(), which creates a missing file, this throws.
  if (!fs::exists(file)) throw std::runtime_error("用户配置文件不存在: " + file.string());
  return read_json_file(file);
}

namespace {

// The load's normalisation. `repair_active_profile`: replace an active
// profile that names no profile (a load does; a change that names one is
// checked as given, never rewritten to another).
ordered_json normalise_mapping(ordered_json data, bool repair_active_profile) {
  // A non-object is passed on unchanged and left to validation.
  if (!data.is_object()) return data;
  if (!data.contains("version")) data["version"] = "1.0.0";
  // A non-object `ota` is replaced, so `ota.url` is always present, null when unset.
  if (!data.contains("ota") || !data["ota"].is_object()) data["ota"] = ordered_json::object();
  if (!data["ota"].contains("url")) data["ota"]["url"] = nullptr;

  if (repair_active_profile && data.contains("llm") && data["llm"].is_object()) {
    ordered_json& llm = data["llm"];
    if (llm.contains("profiles") && llm["profiles"].is_object() && !llm["profiles"].empty()) {
      const ordered_json& profiles = llm["profiles"];
      std::string active;
      if (llm.contains("active_profile") && llm["active_profile"].is_string()) {
        active = llm["active_profile"].get<std::string>();
      }
      // For example, with profiles {"gpt", "kimi"} and an active profile of "x", the result is
      // "kimi", because the preferred list beats file order. With no preferred name present it is
      // "gpt", the first profile in file order, which ordered_json keeps.
      if (active.empty() || !profiles.contains(active)) {
        std::string chosen = profiles.begin().key();
        for (const char* preferred : {"default", "kimi", "openai", "mini-sglang"}) {
          if (profiles.contains(preferred)) {
            chosen = preferred;
            break;
          }
        }
        llm["active_profile"] = chosen;
      }
    }
  }

  if (data.contains("skills") && data["skills"].is_object() &&
      data["skills"].contains("execution") && data["skills"]["execution"].is_object()) {
    ordered_json& exec = data["skills"]["execution"];
    // These only fill missing keys; a present value of any type is kept.
    const std::pair<const char*, int> defaults[] = {{"max_reflection_retries", 3},
                                                    {"bash_timeout_sec", 300},
                                                    {"pip_install_timeout_sec", 180},
                                                    {"cli_install_timeout_sec", 300}};
    for (const auto& [key, value] : defaults) {
      if (!exec.contains(key)) exec[key] = value;
    }
  }

  if (!data.contains("paths") || !data["paths"].is_object()) data["paths"] = ordered_json::object();
  ordered_json& paths = data["paths"];
  // The paths section is always overwritten from PathManager, so path values in the file never
  // take effect.
  paths["workspace_dir"] = fs::absolute(PathManager::get_workspace_dir()).string();
  paths["skills_dir"] = fs::absolute(PathManager::get_skills_dir()).string();
  paths["db_dir"] = fs::absolute(PathManager::get_db_dir()).string();
  paths["logs_dir"] = fs::absolute(PathManager::get_logs_dir()).string();
  paths["venv_dir"] = fs::absolute(PathManager::get_venv_dir()).string();
  paths["context_dir"] = fs::absolute(PathManager::get_context_dir()).string();
  return data;
}

}  // namespace

ordered_json ConfigManager::normalise(ordered_json data) const {
  return normalise_mapping(std::move(data), true);
}

std::shared_ptr<const GlobalConfig> ConfigManager::validate(const ordered_json& data) const {
  // A schema breach only warns here; GlobalConfig::from_json may still throw.
  if (auto violation = validate_against_schema(load_schema(), data)) {
    get_logger()->warn("Schema 校验失败: {} (路径: {})", violation->message,
                       violation->path_text());
  }
  return std::make_shared<const GlobalConfig>(GlobalConfig::from_json(data));
}

void ConfigManager::commit(std::shared_ptr<const GlobalConfig> typed) {
  // Converted before taking the lock. The typed model and its mapping are swapped under one lock
  // so a reader never sees a mismatched pair; the mapping holds only what the model keeps.
  ordered_json pending = typed->to_json_dict();
  std::lock_guard lock(mutex_);
  typed_ = std::move(typed);
  pending_ = std::move(pending);
}

std::shared_ptr<const GlobalConfig> ConfigManager::load() {
  fs::path file = ensure_user_config_file();
  ordered_json user = read_json_file(file);
  ordered_json merged = normalise(merge_configs(load_system_config(), user));
  auto typed = validate(merged);
  commit(typed);
  std::lock_guard lock(mutex_);
  // Also drops unsaved set() changes to undeclared sections.
  file_sections_ = ordered_json::object();  // a load discards unsaved changes
  return typed;
}

bool ConfigManager::is_loaded() const {
  return snapshot() != nullptr;
}

std::shared_ptr<const GlobalConfig> ConfigManager::config(const char* name) const {
  auto c = snapshot();
  if (!c) {
    throw std::runtime_error(std::string("配置尚未加载，无法访问 '") + name + "'。请先调用 load()");
  }
  return c;
}

std::shared_ptr<const AppConfig> ConfigManager::app() const {
  auto c = config("app");
  // An aliasing shared_ptr: the section pointer keeps the whole snapshot alive, so a later load()
  // cannot free it under the caller.
  return {c, &c->app};
}
std::shared_ptr<const LLMConfig> ConfigManager::llm() const {
  auto c = config("llm");
  return {c, &c->llm};
}
std::shared_ptr<const SkillsConfig> ConfigManager::skills() const {
  auto c = config("skills");
  return {c, &c->skills};
}
std::shared_ptr<const PathsConfig> ConfigManager::paths() const {
  auto c = config("paths");
  return {c, &c->paths};
}
std::shared_ptr<const LoggingConfig> ConfigManager::logging() const {
  auto c = config("logging");
  return {c, &c->logging};
}
std::shared_ptr<const AgentConfig> ConfigManager::agent() const {
  auto c = config("agent");
  return {c, &c->agent};
}
std::shared_ptr<const OTAConfig> ConfigManager::ota() const {
  auto c = config("ota");
  return {c, &c->ota};
}
ordered_json ConfigManager::to_json_dict() const {
  return config("to_json_dict")->to_json_dict();
}

ordered_json ConfigManager::pending() const {
  std::lock_guard lock(mutex_);
  return pending_;
}

void ConfigManager::set(const std::string& key_path, const ordered_json& value, bool save) {
  // set() loads lazily, so it may create the user file from the template.
  if (!is_loaded()) load();
  auto log = get_logger();
  const std::string section = key_path.substr(0, key_path.find('.'));
  if (!is_declared_section(section)) {
    // Not part of the typed model: the section lives only in the file.
    ordered_json current;
    {
      std::lock_guard lock(mutex_);
      // An earlier unsaved change to the section takes priority over the file's copy.
      if (file_sections_.contains(section)) current = file_sections_[section];
    }
    if (current.is_null()) {
      ordered_json raw = user_config_exists() ? get_raw_config() : ordered_json::object();
      if (raw.is_object() && raw.contains(section)) current = raw[section];
    }
    // The section is wrapped under its own name so assign_path can take the full key path. For
    // "im.feishu.app_id", `holder` is {"im": current} and the path is set inside it.
    ordered_json holder = ordered_json::object();
    holder[section] = std::move(current);
    assign_path(holder, key_path, value);
    {
      std::lock_guard lock(mutex_);
      file_sections_[section] = holder[section];
    }
    log->info("[config] set {}: kept in the file section '{}'", key_path, section);
    if (save) this->save();
    return;
  }

  // Declared sections are edited on a copy of the pending mapping; nothing is committed unless
  // validation passes.
  ordered_json candidate = pending();
  log->info("[config] set {}: profiles before {}", key_path, profile_names(candidate));
  assign_path(candidate, key_path, value);
  log->info("[config] set {}: validating, profiles {}", key_path, profile_names(candidate));
  // Throws ConfigError and leaves the previous configuration in place.
  auto typed = validate(candidate);
  // A provider that is not implemented is not saved: it would look as if
  // commands ran elsewhere while they run here.
  if (auto current = snapshot(); current && typed->skills.execution.sandbox_provider !=
                                                current->skills.execution.sandbox_provider) {
    if (auto refusal = unsupported_sandbox_provider(typed->skills.execution.sandbox_provider)) {
      throw ConfigError(*refusal);
    }
  }
  commit(typed);
  log->info("[config] set {}: applied, profiles {}", key_path, profile_names(pending()));
  if (save) this->save();
}

namespace {

// True when one path is the other or lies below it.
bool overlaps(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // Compares the common prefix. ["llm","profiles"] overlaps ["llm","profiles","a","model"],
  // ["llm","active_profile"] does not overlap ["llm","profiles"], and an empty path overlaps
  // everything.
  std::size_t n = std::min(a.size(), b.size());
  return std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n), b.begin());
}

}  // namespace

void ConfigManager::update(const std::string& key_path, const ordered_json& value) {
  const std::vector<std::string> path = split_key_path(key_path);
  const ordered_json schema = load_schema();
  // Unknown keys are refused before the file is created or read.
  check_known_keys(schema, path, value);

  const fs::path file = ensure_user_config_file();
  const std::string original = read_text_file(file);
  const ordered_json stored = read_json_file(file);
  ordered_json edited = stored;
  apply_change(edited, schema, path, value);

  // The whole configuration as the next load will see it; an active profile
  // the change names is checked as given, never repaired to another one.
  const std::vector<std::string> active_path = {"llm", "active_profile"};
  const ordered_json* active_before = find_at(stored, active_path);
  const ordered_json* active_after = find_at(edited, active_path);
  // True only when the change sets or alters the active profile. The repair is then switched off,
  // so a name with no profile reaches the model unrepaired instead of being swapped for another.
  const bool names_active = active_after && (!active_before || *active_before != *active_after);
  const ordered_json candidate =
      normalise_mapping(merge_configs(load_system_config(), edited), !names_active);
  // A hand-edited file may break a schema rule elsewhere: that only warns at
  // load, so only rules of the changed part refuse the change.
  for (const auto& violation : schema_violations(schema, candidate)) {
    if (overlaps(violation.path, path)) {
      throw ConfigError(join_key_path(violation.path, violation.path.size()) + ": " +
                        violation.message);
    }
  }
  // Building the model can throw; the file is still untouched at this point.
  auto typed = std::make_shared<const GlobalConfig>(GlobalConfig::from_json(candidate));
  // Refuses values that a load would not keep. For example, paths.workspace_dir is overwritten in
  // normalise_mapping, so setting it throws.
  if (is_declared_section(path.front()) &&
      !holds(find_at(typed->to_json_dict(), path), value, false)) {
    throw ConfigError(key_path +
                      " cannot be set: the program replaces or drops that value when it loads "
                      "the file");
  }

  const std::string text = dump_pretty(edited);
  // An unchanged text skips the write, so setting the current value succeeds even on a read-only
  // file.
  if (text != original) {
    refuse_read_only(file);
    write_private_file_atomic(file, text);
  }
  // Rereads the file from disk to confirm that the value landed before the new model is published.
  if (!holds(find_at(read_json_file(file), path), value, true)) {
    throw std::runtime_error("cannot write " + file.string() +
                             ": the value did not reach the file");
  }
  commit(typed);
  {
    std::lock_guard lock(mutex_);
    // This also discards unsaved set() changes to undeclared sections.
    file_sections_ = ordered_json::object();  // the file as written is the truth now
  }
  get_logger()->info("[config] updated {} in {} ({} bytes)", key_path, file.string(), text.size());
}

std::optional<std::string> ConfigManager::save() {
  if (!is_loaded()) throw std::runtime_error("Config not loaded, call load() first");
  // Write failures come back as text from save_pending; only a missing load throws.
  return save_pending(pending());
}

std::optional<std::string> ConfigManager::save_pending(const ordered_json& mapping,
                                                       bool carry_unknown) {
  try {
    // Template defaults fill gaps. Profiles are then replaced wholesale, so the template's sample
    // profiles never reappear beside the user's and a deleted profile stays deleted.
    ordered_json result = merge_template_defaults(load_user_template(), mapping);
    if (mapping.contains("llm") && mapping["llm"].is_object() &&
        mapping["llm"].contains("profiles")) {
      result["llm"]["profiles"] = mapping["llm"]["profiles"];
    }
    write_user_file(result, carry_unknown);
    return std::nullopt;
  } catch (const std::exception& e) {
    get_logger()->warn("Failed to save user config: {}", e.what());
    return std::string(e.what());
  }
}

void ConfigManager::write_user_file(const ordered_json& to_save, bool carry_unknown) {
  ordered_json result = to_save;
  fs::path file = config_path();
  refuse_read_only(file);
  // Sections the typed model does not declare (such as `im`, which holds the
  // messaging credentials) live only in the file: carry them over; sections
  // the schema does not know either are carried unless `carry_unknown` is
  // false. An unreadable existing file stops the save so it is never
  // clobbered.
  if (fs::exists(file)) {
    // read_json_file throws on an unreadable file, which aborts the save before anything is
    // written.
    ordered_json existing = read_json_file(file);
    const ordered_json schema = load_schema();
    if (existing.is_object()) {
      const auto& declared = declared_top_level_keys();
      for (const auto& [key, value] : existing.items()) {
        // Declared sections come from `to_save`; the file's copies of them are skipped.
        if (std::find(declared.begin(), declared.end(), key) != declared.end()) continue;
        const bool known = schema.contains("properties") && schema["properties"].contains(key);
        if (known || carry_unknown) result[key] = value;
      }
    }
  }
  ordered_json changed;
  {
    std::lock_guard lock(mutex_);
    changed = file_sections_;
  }
  // Unsaved undeclared-section edits override the file's copies.
  for (const auto& [key, value] : changed.items()) result[key] = value;
  create_private_directories(file.parent_path());
  std::string text = dump_pretty(result);
  write_private_file_atomic(file, text);
  {
    // Written: the file holds them now. Sections changed meanwhile stay.
    std::lock_guard lock(mutex_);
    for (const auto& [key, value] : changed.items()) {
      // Only entries still equal to what was written are cleared; a set() that ran during the
      // write keeps its newer value for the next save.
      if (file_sections_.contains(key) && file_sections_[key] == value) file_sections_.erase(key);
    }
  }
  get_logger()->info("[config] saved {} ({} bytes)", file.string(), text.size());
}

void ConfigManager::reset_to_default() {
  // The template over the system configuration, with no user file involved.
  ordered_json merged = normalise(merge_configs(load_system_config(), load_user_template()));
  auto typed = validate(merged);
  commit(typed);
  // Sections unknown to the schema are dropped, while undeclared sections the schema knows (such
  // as `im`) are still carried over from the file.
  save_pending(pending(), false);
}

std::optional<std::string> ConfigManager::save_raw_config(const ordered_json& data) {
  return write_raw_config(data, true);
}

fs::path ConfigManager::backup_path() const {
  fs::path file = config_path();
  // For example, config.json gives config.json.bak in the same folder.
  return file.parent_path() / (file.filename().string() + ".bak");
}

std::optional<std::string> ConfigManager::check_raw_config(const ordered_json& data) const {
  return check_raw(data, true);
}

// Errors come back as text, never thrown. With `check_model` false only the schema is checked.
std::optional<std::string> ConfigManager::check_raw(const ordered_json& data,
                                                    bool check_model) const {
  try {
    if (auto violation = validate_against_schema(load_schema(), data)) {
      return "Schema 验证失败: " + violation->message + " (路径: " + violation->path_text() + ")";
    }
    if (check_model) {
      // The mapping as the next load would see it, except that an active
      // profile naming no profile is refused here instead of being replaced
      // by another one: a file that names one must never load.
      const ordered_json candidate =
          normalise_mapping(merge_configs(load_system_config(), data), false);
      (void)GlobalConfig::from_json(candidate);
    }
  } catch (const std::exception& e) {
    return std::string("验证过程出错: ") + e.what();
  }
  return std::nullopt;
}

std::optional<std::string> ConfigManager::write_raw_config(const ordered_json& data,
                                                           bool check_model) {
  if (auto error = check_raw(data, check_model)) return error;
  try {
    fs::path file = config_path();
    refuse_read_only(file);
    create_private_directories(file.parent_path());
    const std::string text = dump_pretty(data);
    // There is one backup generation, written only for full-model writes whose text differs, so a
    // migration write never replaces it.
    if (check_model && fs::exists(file)) {
      const std::string previous = read_text_file(file);
      if (previous != text) write_private_file_atomic(backup_path(), previous);
    }
    write_private_file_atomic(file, text);
    {
      std::lock_guard lock(mutex_);
      file_sections_ = ordered_json::object();  // the file as written is the truth now
    }
    get_logger()->info("用户配置已保存到: {}", file.string());
  } catch (const std::exception& e) {
    return std::string("保存配置文件失败: ") + e.what();
  }
  return std::nullopt;
}

// Merges template defaults into the user's file but keeps the user's profiles and active profile
// exactly as written; it returns nullopt when nothing changed or the write was refused.
std::optional<MigrationResult> ConfigManager::_perform_config_migration() {
  fs::path file = config_path();
  fs::path tmpl_file = config_resources_dir() / "user_config_tlp.json";
  if (!fs::exists(file) || !fs::exists(tmpl_file)) return std::nullopt;
  ordered_json tmpl = load_user_template();
  ordered_json user = read_json_file(file);

  std::optional<ordered_json> user_profiles, user_active;
  if (user.is_object() && user.contains("llm") && user["llm"].is_object()) {
    const ordered_json& llm = user["llm"];
    // An explicit null counts as absent.
    if (llm.contains("profiles") && !llm["profiles"].is_null()) user_profiles = llm["profiles"];
    if (llm.contains("active_profile") && !llm["active_profile"].is_null()) {
      user_active = llm["active_profile"];
    }
  }

  ordered_json result = merge_template_defaults(tmpl, user);
  if (!result.is_object()) return std::nullopt;
  if (!result.contains("llm") || !result["llm"].is_object()) result["llm"] = ordered_json::object();
  ordered_json& llm = result["llm"];
  if (user_profiles) {
    llm["profiles"] = *user_profiles;
  } else {
    // A user without profiles gets none, not the template's samples.
    llm.erase("profiles");
  }
  if (user_active) {
    llm["active_profile"] = *user_active;
  } else if (llm.contains("active_profile")) {
    bool has_profiles =
        llm.contains("profiles") && llm["profiles"].is_object() && !llm["profiles"].empty();
    // The template's active profile is dropped when there are no profiles for it to name.
    if (!has_profiles) llm.erase("active_profile");
  }

  // Equal as data, whatever the key order.
  if (json::parse(result.dump()) == json::parse(user.dump())) return std::nullopt;
  // Schema rules only: the load repairs what the typed model would refuse
  // (an active profile that names no profile) in the user's own file.
  if (auto error = write_raw_config(result, false)) {
    get_logger()->warn("[config] template merge refused: {}", *error);
    return std::nullopt;
  }
  MigrationResult r;
  r.migrated = true;
  // An absent or null version becomes an empty string.
  r.old_version =
      user.contains("version") && !user["version"].is_null() ? value_text(user["version"]) : "";
  r.new_version = result.contains("version") && !result["version"].is_null()
                      ? value_text(result["version"])
                      : "";
  return r;
}

fs::path ConfigManager::get_data_dir() const {
  return PathManager::get_data_dir();
}

std::shared_ptr<const GlobalConfig> ConfigManager::snapshot() const {
  std::lock_guard lock(mutex_);
  // The pointer is copied under the lock; it is null before the first successful commit.
  return typed_;
}

ordered_json ConfigManager::get_env() const {
  auto c = snapshot();
  if (!c) throw std::runtime_error("Config not loaded, call load() first");
  // An absent env section reads as an empty object.
  return c->env ? *c->env : ordered_json::object();
}

namespace {
fs::path required_dir(const std::shared_ptr<const GlobalConfig>& c,
                      const std::optional<std::string> PathsConfig::*member, const char* name) {
  if (!c || !(c->paths.*member)) {
    throw std::runtime_error(std::string("Config not loaded or ") + name + " is not set");
  }
  return fs::path(*(c->paths.*member));
}
}  // namespace

fs::path ConfigManager::get_workspace_dir() const {
  return required_dir(snapshot(), &PathsConfig::workspace_dir, "workspace_dir");
}
fs::path ConfigManager::get_skills_path() const {
  return required_dir(snapshot(), &PathsConfig::skills_dir, "skills_dir");
}
fs::path ConfigManager::get_skill_path(const std::string& skill_name) const {
  return get_skills_path() / skill_name;
}
fs::path ConfigManager::get_skill_scripts_path(const fs::path& skill_dir) {
  return skill_dir / "scripts";
}
fs::path ConfigManager::get_db_path() const {
  return required_dir(snapshot(), &PathsConfig::db_dir, "db_dir") / "quorvan.db";
}
std::string ConfigManager::get_db_url() const {
  return "sqlite:///" + get_db_path().string();
}
fs::path ConfigManager::get_log_path(const std::string& file_name) const {
  return required_dir(snapshot(), &PathsConfig::logs_dir, "logs_dir") / file_name;
}

fs::path ConfigManager::get_builtin_skills_path() const {
  std::error_code ec;
  fs::path dir = fs::current_path(ec);
  fs::path project_root = dir;
  // Climbs from the working folder toward the root. A folder with a marker but no skills folder
  // does not stop the search, and an error from any filesystem call ends the climb.
  for (fs::path d = dir; !ec && !d.empty(); d = d.parent_path()) {
    bool marker = fs::exists(d / "CMakeLists.txt", ec) || fs::exists(d / ".git", ec) ||
                  fs::exists(d / "src" / "config" / "bootstrap.cpp", ec);
    if (marker) {
      for (const fs::path& candidate :
           {d / "builtin" / "skills", d / "resources" / "builtin" / "skills"}) {
        if (fs::is_directory(candidate, ec)) return candidate;
      }
    }
    // The parent of the root is the root itself, so this ends the loop there.
    if (d == d.parent_path()) break;
  }
  fs::path installed = resources_dir() / "builtin" / "skills";
  if (fs::is_directory(installed, ec)) return installed;
  // The folder beside the executable is tried only in a packaged runtime.
  if (PathManager::is_packaged_runtime()) {
    fs::path beside = executable_dir() / "builtin" / "skills";
    if (fs::is_directory(beside, ec)) return beside;
  }
  throw std::runtime_error("Cannot find builtin skills directory. Source: expected at " +
                           project_root.string() +
                           "/builtin/skills (looked from CWD). Package: expected "
                           "quorvan.builtin.skills resource.");
}

fs::path ConfigManager::get_session_sandbox_dir(const std::string& skill_name,
                                                const std::string& session_id) const {
  fs::path workspace = fs::absolute(get_workspace_dir());
  fs::path dir = workspace / "sessions" / (session_id.empty() ? "default" : session_id) /
                 "sandbox" /
                 (skill_name + "_" + local_time_string("%Y%m%d_%H%M%S") + "_" + random_hex(4));
  // Normalising resolves "..", so a session id such as "../../x" ends up outside the workspace and
  // is refused by the check below.
  dir = fs::absolute(dir).lexically_normal();
  if (!is_path_within(dir, workspace)) {
    throw std::runtime_error("Sandbox dir '" + dir.string() + "' must be under workspace '" +
                             workspace.string() + "'");
  }
  // The folder is created only after the containment check has passed.
  fs::create_directories(dir);
  return dir;
}

fs::path ConfigManager::get_session_output_dir(const std::string& skill_name,
                                               const std::string& session_id) const {
  fs::path workspace = fs::absolute(get_workspace_dir());
  std::string stamp = local_time_string("%Y%m%d_%H%M%S");
  // With a session there is no random suffix, and create_directories accepts an existing folder,
  // so calls for the same skill within one second return the same folder.
  fs::path dir = session_id.empty()
                     ? workspace / "outputs" / (skill_name + "_" + stamp + "_" + random_hex(6))
                     : workspace / "sessions" / session_id / "outputs" / (skill_name + "_" + stamp);
  dir = fs::absolute(dir).lexically_normal();
  if (!is_path_within(dir, workspace)) {
    throw std::runtime_error("Output dir '" + dir.string() + "' must be under workspace '" +
                             workspace.string() + "'");
  }
  fs::create_directories(dir);
  return dir;
}

}  // namespace quorvan::config
