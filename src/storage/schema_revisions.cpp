/*
 * Loads the shipped revision scripts and moves a database file forward through them. The
 * constructor reads the settings file, checks the marker table name and sorts the revisions folder
 * by number into a vector that head, current and upgrade all use. upgrade opens its own connection
 * and write transaction, finds the recorded revision, runs every later script unless the sessions
 * table is missing, and rewrites the one-row marker. run_auto_upgrade and get_schema_status wrap
 * these for start-up: one logs and rethrows, the other turns failures into a status.
 */
#include "storage/schema_revisions.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <stdexcept>

#include "storage/database_manager.hpp"
#include "storage/sqlite_connection.hpp"
#include "util/files.hpp"
#include "util/json_util.hpp"
#include "util/logger.hpp"
#include "util/resources.hpp"

namespace quorvan::storage {
namespace fs = std::filesystem;
namespace {

// The marker table name is spliced into SQL text, so it must be letters, digits and underscores,
// not starting with a digit: "schema_revision" passes, while "2x" and "rev-table" fail.
bool is_identifier(const std::string& name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  return std::all_of(name.begin(), name.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '_'; });
}

// "<digits>_<rest>.sql" -> number; nullopt for other names.
std::optional<long> revision_number(const fs::path& file) {
  if (file.extension() != ".sql") return std::nullopt;
  const std::string stem = file.stem().string();
  const auto underscore = stem.find('_');
  // Rejects a stem with no underscore ("12"), one that starts with it ("_init") or one that ends
  // with it ("12_").
  if (underscore == 0 || underscore == std::string::npos || underscore + 1 == stem.size()) {
    return std::nullopt;
  }
  const std::string digits = stem.substr(0, underscore);
  if (!std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return std::nullopt;
  }
  // Leading zeros drop out, so "0002_add_session_pin" gives 2.
  return std::stol(digits);
}

// Returns nullopt both when the marker table is missing and when it holds no row; only the first
// row is read.
std::optional<std::string> read_marker(Connection& connection, const std::string& table) {
  if (!connection.table_exists(table)) return std::nullopt;
  auto stmt = connection.prepare("SELECT revision FROM " + table + " LIMIT 1");
  if (!stmt.step()) return std::nullopt;
  return stmt.text_at(0);
}

}  // namespace

fs::path SchemaRevisions::default_dir() {
  return resources_dir() / "storage" / "migrations";
}

SchemaRevisions::SchemaRevisions(fs::path migrations_dir)
    : settings_file_(migrations_dir / kSettingsFile) {
  if (!fs::is_regular_file(settings_file_)) {
    throw std::runtime_error("Migration settings file not found: " + settings_file_.string());
  }
  const ordered_json settings = read_json_file(settings_file_);
  if (!settings.is_object()) {
    throw std::runtime_error("Migration settings must be a JSON object: " +
                             settings_file_.string());
  }
  // Both settings keys are optional and fall back to "revisions" and "schema_revision".
  revisions_dir_ = migrations_dir / settings.value("revisions_dir", std::string("revisions"));
  version_table_ = settings.value("version_table", std::string("schema_revision"));
  if (!is_identifier(version_table_)) {
    throw std::runtime_error("Invalid version_table '" + version_table_ + "' in " +
                             settings_file_.string());
  }
  if (!fs::is_directory(revisions_dir_)) {
    throw std::runtime_error("Migrations folder not found: " + revisions_dir_.string());
  }

  // Keyed by number because directory_iterator yields entries in no set order; the map also orders
  // numerically, so "10_x" follows "9_x" rather than sorting before it as text.
  std::map<long, Revision> ordered;
  for (const auto& entry : fs::directory_iterator(revisions_dir_)) {
    // Non-.sql files are skipped silently, but a .sql file whose name does not parse throws.
    if (!entry.is_regular_file() || entry.path().extension() != ".sql") continue;
    auto number = revision_number(entry.path());
    if (!number) {
      throw std::runtime_error("Revision file name must be <number>_<name>.sql: " +
                               entry.path().string());
    }
    Revision revision{entry.path().stem().string(), *number, entry.path()};
    auto [it, inserted] = ordered.emplace(*number, revision);
    if (!inserted) {
      throw std::runtime_error("Two revisions share number " + std::to_string(*number) + ": " +
                               it->second.file.string() + " and " + entry.path().string());
    }
  }
  for (auto& [number, revision] : ordered) revisions_.push_back(std::move(revision));
}

std::optional<std::string> SchemaRevisions::head() const {
  if (revisions_.empty()) return std::nullopt;
  return revisions_.back().id;
}

std::optional<std::string> SchemaRevisions::current(const fs::path& db_path) const {
  if (!fs::exists(db_path)) return std::nullopt;
  Connection connection(db_path);
  return read_marker(connection, version_table_);
}

std::vector<std::string> SchemaRevisions::upgrade(const fs::path& db_path) const {
  auto connection = std::make_shared<Connection>(db_path);
  // One write transaction covers the marker read, every script and the marker rewrite, so an
  // exception before commit leaves the database as it was.
  Transaction tx(connection, TransactionMode::Write);
  const auto current = read_marker(*connection, version_table_);

  auto next = revisions_.begin();
  if (current) {
    auto found = std::find_if(revisions_.begin(), revisions_.end(),
                              [&](const Revision& r) { return r.id == *current; });
    if (found == revisions_.end()) {
      throw std::runtime_error("Database '" + db_path.string() + "' is at revision '" + *current +
                               "', which is not among the shipped revisions");
    }
    // Resumes after the recorded revision. A recorded id that is not in the list stops everything,
    // because its position is unknown.
    next = std::next(found);
  }
  // When the database is already at head, or nothing is shipped, this returns without writing;
  // that also keeps revisions_.back() below from running on an empty vector.
  if (next == revisions_.end()) return {};

  std::vector<std::string> applied;
  // A database without sessions is treated as new, with its tables expected in the newest shape,
  // so no script runs and only the marker is written; applied stays empty.
  if (connection->table_exists("sessions")) {
    for (auto it = next; it != revisions_.end(); ++it) {
      try {
        connection->exec(read_text_file(it->file));
      } catch (const std::exception& e) {
        // Names the failing revision; the exception still unwinds the transaction, so earlier
        // scripts from this run are undone too.
        throw std::runtime_error("Revision " + it->id + " failed: " + e.what());
      }
      applied.push_back(it->id);
    }
  }
  connection->exec("CREATE TABLE IF NOT EXISTS " + version_table_ +
                   " (revision VARCHAR(64) NOT NULL, PRIMARY KEY (revision))");
  // Delete then insert leaves exactly one row holding the newest identifier, whether the table was
  // just created or held an older one.
  connection->exec("DELETE FROM " + version_table_);
  connection->prepare("INSERT INTO " + version_table_ + " (revision) VALUES (?)")
      .bind(1, revisions_.back().id)
      .run();
  tx.commit();
  return applied;
}

void run_auto_upgrade(const std::string& db_url, const fs::path& migrations_dir) {
  auto log = get_logger();
  try {
    SchemaRevisions revisions(migrations_dir);
    log->info("Running DB migration to head");
    log->info("Migration settings: {}", revisions.settings_file().string());
    log->info("Migrations folder: {}", revisions.revisions_dir().string());
    log->info("Database: {}", db_url);
    revisions.upgrade(db_path_from_url(db_url));
    log->info("DB migration completed");
  } catch (const std::exception& e) {
    log->error("Database migration failed: {}", e.what());
    throw;
  }
}

SchemaStatus get_schema_status(const std::string& db_url, const fs::path& migrations_dir) {
  // With no settings file, the default status reports no upgrade and no revisions.
  if (!fs::exists(migrations_dir / SchemaRevisions::kSettingsFile)) return {};
  try {
    SchemaRevisions revisions(migrations_dir);
    SchemaStatus status;
    status.current = revisions.current(db_path_from_url(db_url));
    status.head = revisions.head();
    // Also true for a fresh file with no marker while revisions ship, because nullopt differs from
    // "0002_add_session_pin".
    status.needs_upgrade = status.current != status.head;
    return status;
  } catch (const std::exception& e) {
    get_logger()->warn("Cannot read the schema revision of {}: {}", db_url, e.what());
    // Any failure reads as needing an upgrade, with the literal "head" standing as the newest
    // revision.
    return SchemaStatus{true, std::nullopt, std::string("head")};
  }
}

}  // namespace quorvan::storage
