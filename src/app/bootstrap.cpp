/*
 * Runs the start-up sequence behind bootstrap in a fixed order: configuration file and migration,
 * data folders (with the private ones tightened to owner-only), logging, database schema upgrade
 * and tables, the uv check when the sandbox provider is uv, skill synchronisation, and finally a
 * summary in the log. Logging exists only from step 5 on, so bootstrap always reports a failure to
 * standard error, and to the log only once logging_ready is set. Schema and database failures
 * become a BootstrapError with a message for the user, while a skill sync failure is logged and
 * start-up continues. The .env file is loaded into the environment once, before the first
 * sequence.
 */
#include "app/bootstrap.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

#include "skill/sandbox/uv_tool.hpp"
#include "storage/database_manager.hpp"
#include "storage/schema_revisions.hpp"
#include "util/debug_trace.hpp"
#include "util/logger.hpp"
#include "util/private_files.hpp"
#include "util/resources.hpp"
#include "util/text.hpp"

namespace quorvan::app {
namespace fs = std::filesystem;
using namespace quorvan::config;

namespace {

// An absent schema revision appears as None in the log lines.
std::string revision_text(const std::optional<std::string>& revision) {
  return revision ? *revision : "None";
}

// What a C++ exception can tell about where it came from: its type and text.
std::string trace_of(const std::exception& e) {
  return exception_type_name(e) + ": " + e.what();
}

// Logs the line, then the exception's type and message as a trace entry, both at error level.
void log_failure(const std::string& line, const std::exception& e) {
  QLOG_ERROR("{}", line);
  QLOG_ERROR("[bootstrap] traceback: \n{}", trace_of(e));
}

struct SchemaStep {
  storage::SchemaStatus status;
  bool migrated = false;
};

// Upgrades only when the status reports needs_upgrade. A failed upgrade is logged and turned into
// a BootstrapError, so the later steps never run. migrated records whether an upgrade actually
// ran.
SchemaStep run_schema_step(const std::string& db_url) {
  SchemaStep step;
  step.status = storage::get_schema_status(db_url);
  if (step.status.needs_upgrade) {
    QLOG_INFO("[bootstrap] db migration needed: {} -> {}", revision_text(step.status.current),
              revision_text(step.status.head));
    try {
      storage::run_auto_upgrade(db_url);
    } catch (const std::exception& e) {
      log_failure(std::string("[bootstrap] db migration failed: ") + e.what(), e);
      throw BootstrapError(std::string("数据库迁移失败: ") + e.what());
    }
    step.migrated = true;
    QLOG_INFO("[bootstrap] db migration completed successfully");
  } else {
    QLOG_INFO("[bootstrap] db version: {} (up to date)", revision_text(step.status.current));
  }
  return step;
}

// Opens the manager on db_url and creates the tables; run_sequence calls it after the schema step.
// Any failure is logged and rethrown as a BootstrapError.
void run_database_step(storage::DatabaseManager& db, const std::string& db_url) {
  try {
    db.init(db_url, false);
    db.create_tables();
  } catch (const std::exception& e) {
    log_failure(std::string("[bootstrap] database initialization failed: ") + e.what(), e);
    throw BootstrapError(std::string("数据库初始化失败: ") + e.what());
  }
  QLOG_INFO("[bootstrap] phase 3: database connection initialized");
}

// Unlike the other steps, every failure here, including exceptions not derived from
// std::exception, is logged and swallowed, so start-up goes on without synchronised skills. An
// empty function counts as success.
void run_skill_sync(const std::function<void()>& skill_sync) {
  QLOG_INFO("[bootstrap] phase 7: syncing skills...");
  try {
    if (skill_sync) skill_sync();
    QLOG_INFO("[bootstrap] skill sync completed successfully");
  } catch (const std::exception& e) {
    log_failure(std::string("[bootstrap] skill sync failed: ") + e.what(), e);
    QLOG_WARNING("[bootstrap] continuing without skill sync...");
  } catch (...) {
    QLOG_ERROR("[bootstrap] skill sync failed: unknown error");
    QLOG_WARNING("[bootstrap] continuing without skill sync...");
  }
}

// Repeats the outcome of each phase once all of them have run. Unset folder paths are logged as
// empty text.
void log_summary(const fs::path& config_dir, const fs::path& config_file,
                 const std::optional<MigrationResult>& migration, const SchemaStep& schema,
                 const PathsConfig& paths, const std::string& db_url) {
  QLOG_INFO("[bootstrap] config dir ready: {}", config_dir.string());
  QLOG_INFO("[bootstrap] config file ready: {}", config_file.string());
  if (migration) {
    QLOG_INFO("[bootstrap] config migrated: {} -> {}", migration->old_version,
              migration->new_version);
    if (migration->backup_path) {
      QLOG_INFO("[bootstrap] old config backup: {}", migration->backup_path->string());
    }
    if (!migration->changes.empty()) {
      QLOG_INFO("[bootstrap] detected changes: {}", migration->changes.size());
    }
  }
  if (schema.status.needs_upgrade) {
    QLOG_INFO("[bootstrap] db migration: {} -> {}", revision_text(schema.status.current),
              revision_text(schema.status.head));
  } else {
    QLOG_INFO("[bootstrap] db version: {} (up to date)", revision_text(schema.status.current));
  }
  QLOG_INFO("[bootstrap] workspace dir ready: {}", paths.workspace_dir.value_or(""));
  QLOG_INFO("[bootstrap] db path ready: {}", paths.db_dir.value_or(""));
  QLOG_INFO("[bootstrap] db url: {}", db_url);
  QLOG_INFO("[bootstrap] skills dir ready: {}", paths.skills_dir.value_or(""));
  QLOG_INFO("[bootstrap] logs dir ready: {}", paths.logs_dir.value_or(""));
  QLOG_INFO("[bootstrap] all singletons initialized: OK");
  QLOG_INFO("[bootstrap] config validation: OK");
}

// The folders of private files (configuration and its backups, history,
// database, logs) and the files directly in them, made owner-only where a
// wider mode is found; returns what changed.
std::vector<fs::path> tighten_private_data(const fs::path& config_dir, const PathsConfig& paths) {
  std::vector<fs::path> folders = {config_dir, g_config.get_data_dir()};
  if (paths.db_dir) folders.emplace_back(*paths.db_dir);
  if (paths.logs_dir) folders.emplace_back(*paths.logs_dir);
  std::vector<fs::path> changed;
  // Duplicates are skipped by searching the entries before i. A folder listed twice, for example a
  // db_dir equal to the data dir, is tightened only once and its files are not reported twice.
  for (std::size_t i = 0; i < folders.size(); ++i) {
    if (std::find(folders.begin(), folders.begin() + static_cast<std::ptrdiff_t>(i), folders[i]) !=
        folders.begin() + static_cast<std::ptrdiff_t>(i))
      continue;
    for (auto& path : tighten_private_folder(folders[i])) changed.push_back(std::move(path));
  }
  return changed;
}

ConfigManager& run_sequence(const BootstrapOptions& options, bool& logging_ready) {
  // 1-3: configuration.
  fs::path config_dir = g_config.ensure_user_config_dir();
  fs::path config_file = g_config.ensure_user_config_file();
  std::optional<MigrationResult> migration = g_config._perform_config_migration();
  if (migration && !migration->migrated) migration.reset();
  g_config.load();
  auto paths = g_config.paths();
  // The loaded configuration must set workspace_dir, and this is checked before any folder is
  // created.
  if (!paths->workspace_dir || paths->workspace_dir->empty()) {
    throw BootstrapError("paths.workspace_dir 不应为空，请检查配置补全逻辑");
  }

  // 4: folders (the database's and the logs' private).
  for (const auto* folder : {&paths->workspace_dir, &paths->skills_dir}) {
    if (*folder && !(*folder)->empty()) fs::create_directories(fs::path(**folder));
  }
  for (const auto* folder : {&paths->db_dir, &paths->logs_dir}) {
    if (*folder && !(*folder)->empty()) create_private_directories(fs::path(**folder));
  }
  // Tightening happens before logging exists, so its result is kept and logged only after
  // setup_logger.
  const std::vector<fs::path> tightened = tighten_private_data(config_dir, *paths);

  // 5: logging.
  LoggerOptions logger_options;
  // The console level comes from the caller and the file level from the configuration. Files
  // rotate at midnight, each day goes in its own file, and files are kept for 30 days.
  logger_options.console_level = options.console_log_level;
  logger_options.file_level = g_config.logging()->level;
  logger_options.rotation = "00:00";
  logger_options.retention = "30 days";
  logger_options.daily_separate = true;
  logger_options.enable_console = options.console_log;
  logger_options.log_file = options.log_file;
  setup_logger(logger_options);
  // From here on, a failure is also written to the log by bootstrap's handler.
  logging_ready = true;
  QLOG_INFO("[bootstrap] phase 1: config system initialized");
  if (!tightened.empty()) {
    std::string list;
    for (const auto& path : tightened) list += (list.empty() ? "" : ", ") + path.string();
    QLOG_INFO("[bootstrap] made private (owner-only access): {}", list);
  }
  QLOG_INFO("[bootstrap] config version: {}", g_config.config()->version);
  if (migration) {
    QLOG_INFO("[bootstrap] config migrated: {} -> {}", migration->old_version,
              migration->new_version);
    QLOG_INFO("[bootstrap] backup created: {}",
              migration->backup_path ? migration->backup_path->string() : "None");
  }

  // 6-7: database.
  std::string db_url = g_config.get_db_url();
  // The schema is checked and upgraded before the manager is initialised on the same url.
  SchemaStep schema = run_schema_step(db_url);
  // The manager given in the options is used when there is one, and the process-wide one
  // otherwise.
  run_database_step(options.db ? *options.db : storage::get_db_manager(), db_url);

  // 8: uv.
  if (g_config.skills()->execution.sandbox_provider == "uv") ensure_uv();

  // 9: skills.
  run_skill_sync(options.skill_sync);

  // 10-11.
  log_summary(config_dir, config_file, migration, schema, *paths, db_url);
  QLOG_INFO("[bootstrap] all phases completed successfully");
  return g_config;
}

}  // namespace

// Parses one KEY=VALUE per line. Blank lines and # lines are skipped, an export prefix is dropped,
// keys containing blanks are skipped, and matching outer quotes are removed without any escape
// handling. For example, export A = "x # y" sets A to x # y, while B=x # y sets B to x.
int load_env_file(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return 0;
  int set = 0;
  std::string line;
  while (std::getline(in, line)) {
    std::string text = trim_ascii(line);
    if (text.empty() || text[0] == '#') continue;
    // rfind at position 0 tests for a prefix, and substr(7) drops the seven characters of "export
    // ".
    if (text.rfind("export ", 0) == 0) text = trim_ascii(text.substr(7));
    auto eq = text.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim_ascii(text.substr(0, eq));
    std::string value = trim_ascii(text.substr(eq + 1));
    if (key.empty() || key.find_first_of(" \t") != std::string::npos) continue;
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    } else {
      // An unquoted value ends at a comment that follows white space.
      auto hash = value.find(" #");
      if (hash != std::string::npos) value = trim_ascii(value.substr(0, hash));
    }
    // A variable already in the environment is left as it is, and setenv with overwrite 0 keeps to
    // that rule. Only successful sets are counted.
    if (std::getenv(key.c_str())) continue;
    if (::setenv(key.c_str(), value.c_str(), 0) == 0) ++set;
  }
  return set;
}

fs::path default_env_file() {
  return executable_dir() / ".env";
}

std::string uv_missing_message() {
  const std::string rule(70, '=');
  std::ostringstream out;
  out << "\n"
      << rule << "\n"
      << "UV NOT INSTALLED\n"
      << rule << "\n"
      << "The sandbox_provider is set to 'uv', but uv is not installed.\n"
      << "\n"
      << "To install uv:\n"
      << "  macOS/Linux: curl -LsSf https://astral.sh/uv/install.sh | sh\n"
      << "  Windows: powershell -ExecutionPolicy ByPass -c \"irm https://astral.sh/uv/install.ps1 "
         "| iex\"\n"
      << "\n"
      << "Or visit: https://github.com/astral-sh/uv\n"
      << "\n"
      << "After installation, restart the application.\n"
      << rule << "\n";
  return out.str();
}

// find_bundled_uv is consulted first only so the log can tell whether ensure_uv_available chose
// the shipped copy or one from PATH.
fs::path ensure_uv() {
  const std::optional<fs::path> bundled = skill::find_bundled_uv();
  try {
    fs::path uv = skill::ensure_uv_available();
    if (bundled && uv == *bundled) {
      QLOG_INFO("[bootstrap] uv found (bundled): {}", uv.string());
    } else {
      QLOG_INFO("[bootstrap] uv found (system): {}", uv.string());
    }
    return uv;
  } catch (const skill::UvNotFoundError&) {
    // The hint is printed at most once per process even when ensure_uv is called again, but each
    // call still throws.
    static std::once_flag printed;
    std::call_once(printed, [] { std::cerr << uv_missing_message() << std::flush; });
    throw BootstrapError("uv is not installed");
  }
}

ConfigManager& bootstrap(const BootstrapOptions& options) {
  // The .env file is read only on the first call, before any configuration is loaded, so its
  // variables are visible to every step. Later calls reuse the environment as it is.
  static std::once_flag env_loaded;
  std::call_once(env_loaded, [] { load_env_file(default_env_file()); });
  bool logging_ready = false;
  try {
    return run_sequence(options, logging_ready);
  } catch (const std::exception& e) {
    // The report goes to standard error first because the failure may come before logging was set
    // up. Errors raised while logging it are swallowed so that the original exception is the one
    // rethrown.
    std::string headline =
        "[bootstrap] CRITICAL ERROR: " + exception_type_name(e) + ": " + e.what();
    std::string trace = "[bootstrap] traceback: \n" + trace_of(e);
    std::cerr << headline << "\n" << trace << "\n" << std::flush;
    if (logging_ready) {
      try {
        QLOG_ERROR("{}", headline);
        QLOG_ERROR("{}", trace);
        flush_logger();
      } catch (...) {
      }
    }
    throw;
  }
}

// Only forwards to bootstrap.
ConfigManager& bootstrap_sync(const BootstrapOptions& options) {
  return bootstrap(options);
}

}  // namespace quorvan::app
