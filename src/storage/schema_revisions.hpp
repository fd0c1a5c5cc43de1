// Schema revisions: ordered SQL scripts shipped with the program that bring
// an older database to the current table shapes.
//
// The migrations folder (resources/storage/migrations) holds the settings
// file "migrations.json" ({"revisions_dir": ..., "version_table": ...}) and
// the revisions folder. A revision is a file "<number>_<name>.sql"; its
// identifier is the file name without ".sql", and revisions apply in
// ascending number order (numbers are unique). The database records the
// identifier of the last applied revision in a one-row table (default
// "schema_revision", column "revision"); no row means no revision.
//
// A database without the `sessions` table is new: the tables created at
// start-up already have the newest shape, so an upgrade only records the
// newest revision there instead of running scripts against missing tables.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvan::storage {

struct Revision {
  std::string id;  // "0002_add_session_pin"
  long number = 0;
  std::filesystem::path file;
};

// (needs upgrade, current revision, newest revision)
struct SchemaStatus {
  bool needs_upgrade = false;
  std::optional<std::string> current;
  std::optional<std::string> head;
};

class SchemaRevisions {
 public:
  static constexpr const char* kSettingsFile = "migrations.json";

  // Throws std::runtime_error "... not found: <path>" when the settings file
  // or the revisions folder is missing, or when the settings are malformed.
  explicit SchemaRevisions(std::filesystem::path migrations_dir = default_dir());

  // resources_dir()/storage/migrations
  static std::filesystem::path default_dir();

  const std::filesystem::path& settings_file() const { return settings_file_; }
  const std::filesystem::path& revisions_dir() const { return revisions_dir_; }

  // Shipped revisions in order of application.
  const std::vector<Revision>& revisions() const { return revisions_; }
  // The newest shipped revision; nullopt when none is shipped.
  std::optional<std::string> head() const;
  // The revision recorded in the database; nullopt for a missing file, a
  // database without the marker table, or an empty one.
  std::optional<std::string> current(const std::filesystem::path& db_path) const;
  // Applies every revision after the recorded one, in order, and records the
  // newest, all in one transaction: on failure the database is unchanged.
  // Returns the identifiers applied. Throws when the recorded revision is not
  // among the shipped ones.
  std::vector<std::string> upgrade(const std::filesystem::path& db_path) const;

 private:
  std::filesystem::path settings_file_;
  std::filesystem::path revisions_dir_;
  std::string version_table_;
  std::vector<Revision> revisions_;
};

// Brings the database at `db_url` to the newest shipped revision, logging
// "Running DB migration to head" and "DB migration completed"; on failure
// logs "Database migration failed: <error>" and rethrows.
void run_auto_upgrade(const std::string& db_url,
                      const std::filesystem::path& migrations_dir = SchemaRevisions::default_dir());

// What start-up needs to decide on an upgrade: (false, none, none) when the
// settings file is missing; (true, none, "head") when reading fails.
SchemaStatus get_schema_status(
    const std::string& db_url,
    const std::filesystem::path& migrations_dir = SchemaRevisions::default_dir());

}  // namespace quorvan::storage
