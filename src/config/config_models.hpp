// The typed configuration: every section of config.json that the program
// declares, with its defaults and validation. Keys a section does not declare
// are dropped from the typed view.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "util/json_util.hpp"

namespace quorvan::config {

// A configuration that fails model validation (or an active profile that
// does not exist). The text starts with the Chinese failure notice.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The refusal for a sandbox provider the program accepts in the file but does
// not implement ("e2b", "modal"); nullopt for "uv" and "local".
std::optional<std::string> unsupported_sandbox_provider(const std::string& provider);

using StringMapMap = std::map<std::string, std::map<std::string, std::string>>;

struct AppConfig {
  std::string name;
  std::string theme = "system";
  std::string language = " ";
  std::optional<StringMapMap> theme_options;
  std::optional<StringMapMap> language_options;
};

struct LLMProfile {
  std::string model;
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
  ordered_json extra_headers = ordered_json::object();
  ordered_json extra_body = ordered_json::object();
  std::int64_t context_window = 100000;
  std::int64_t max_tokens = 4096;
  double temperature = 0.7;
  std::int64_t timeout = 120;
  // Whether the model takes images: images a tool returns are then shown to
  // it with the next request, not only described.
  bool vision = false;

  // context_window - max_tokens: the budget of the assembled input.
  std::int64_t input_budget() const { return context_window - max_tokens; }
  // The text before the first "/" of `model`, or "" without a "/".
  std::string provider() const;
  // The text after the first "/" of `model`, or the whole model.
  std::string model_name() const;
};

struct LLMConfig {
  std::string active_profile;
  // In file order.
  std::vector<std::pair<std::string, LLMProfile>> profiles;

  const LLMProfile* find(const std::string& name) const;
  // The active profile; throws ConfigError "Active profile '<name>' not found
  // in llm.profiles" when it is missing.
  const LLMProfile& current() const;
  const LLMProfile& current_profile() const { return current(); }
};

struct RetrievalConfig {
  std::int64_t top_k = 5;
  double min_score = 0.012;
  std::string embedding_model = "auto";
  std::optional<std::string> embedding_api_key;
  std::optional<std::string> embedding_base_url;
  bool reranker_enabled = true;
  double reranker_min_score = 0.001;
};

struct ExecutionConfig {
  std::int64_t timeout_sec = 30;
  std::string sandbox_provider = "uv";  // local | e2b | modal | uv
  std::optional<std::string> e2b_api_key;
  std::string uv_python_version = "3.12";
  std::int64_t bash_timeout_sec = 300;
  std::int64_t pip_install_timeout_sec = 180;
  std::int64_t cli_install_timeout_sec = 300;
  // Confinement of model-run commands: TCP connect/bind allowed, folders
  // readable or writable beyond the defaults, and whether a command is
  // refused (rather than run unconfined) where the kernel cannot confine it.
  bool network_access = true;
  std::vector<std::string> extra_readable_dirs;
  std::vector<std::string> extra_writable_dirs;
  bool require_confinement = false;
  // Hosts fetch_webpage may reach even when they resolve to a loopback,
  // private or link-local address ("localhost", "intranet.example").
  std::vector<std::string> fetch_allowed_hosts;
};

struct StrategyConfig {
  std::string resolve_strategy = "local_first";  // local_only | local_first | always_search
  std::string download_method = "auto";          // github_api | npx | auto
};

struct SkillsConfig {
  std::string catalog_path;
  std::optional<std::string> cloud_catalog_url;
  RetrievalConfig retrieval;
  ExecutionConfig execution;
  StrategyConfig strategy;
};

struct PathsConfig {
  std::optional<std::string> workspace_dir;
  std::optional<std::string> skills_dir;
  std::optional<std::string> db_dir;
  std::optional<std::string> logs_dir;
  std::optional<std::string> venv_dir;
  std::optional<std::string> context_dir;
  bool path_validation_enabled = false;
};

struct LoggingConfig {
  std::string level = "INFO";  // DEBUG | INFO | WARNING | ERROR | CRITICAL
};

struct AgentConfig {
  std::int64_t max_iterations = 100;
};

struct OTAConfig {
  std::optional<std::string> url;
  bool auto_check = true;
  bool auto_download = true;
  std::int64_t check_interval_hours = 24;
  bool notify_on_complete = true;
  bool install_confirmation = true;
};

struct GlobalConfig {
  std::optional<std::string> config_schema;  // "$schema" in the file
  std::string version = "1.0.0";
  AppConfig app;
  LLMConfig llm;
  SkillsConfig skills;
  PathsConfig paths;
  LoggingConfig logging;
  AgentConfig agent;
  std::optional<ordered_json> env;  // an object when present
  OTAConfig ota;

  // Validates and builds the typed model; throws ConfigError listing every
  // problem ("<dotted path>: <problem>").
  static GlobalConfig from_json(const ordered_json& data);
  // Every field, nulls included, in declaration order.
  ordered_json to_json_dict() const;
};

// The top-level keys the typed model declares, in order.
const std::vector<std::string>& declared_top_level_keys();

}  // namespace quorvan::config
