// Versioned configuration migration and its helpers.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "util/json_util.hpp"

namespace quorvan::config {

struct MigrationResult {
  bool migrated = false;
  std::string old_version;
  std::string new_version;
  std::optional<std::filesystem::path> backup_path;
  std::vector<std::string> changes;
};

// "1.2.3" -> {1,2,3}; nullopt for "", "1.2.3-beta", "v1.2", "1..2".
std::optional<std::vector<long long>> parse_semver(const std::string& version);

// Whether `new_version` is newer than `old_version` (numeric, element-wise; a
// proper prefix is older; an unparsable new is never newer, an unparsable
// old is always older).
bool is_newer_version(const std::string& new_version, const std::string& old_version);

// "+ a.b", "- a.b", "a.b: old -> new" from `old_value` to `new_value`.
std::vector<std::string> detect_changes(const ordered_json& old_value,
                                        const ordered_json& new_value,
                                        const std::string& path = "");

// The text form of a JSON value in a version or change description: strings
// as they are, anything else as compact JSON.
std::string value_text(const ordered_json& value);

// Backup path for `config_file` at `version`: config.v<version>.json, or the
// first free config.v<version>.<n>.json; "unknown" stands for an empty version.
std::filesystem::path backup_path_for(const std::filesystem::path& config_file,
                                      const std::string& version);

class ConfigMigrator {
 public:
  using TemplateLoader = std::function<ordered_json()>;
  using Transformer = std::function<ordered_json(const ordered_json&)>;

  explicit ConfigMigrator(std::filesystem::path config_file,
                          std::optional<std::filesystem::path> template_file = std::nullopt,
                          TemplateLoader template_loader = nullptr);

  // Throws std::runtime_error "Template file not found. Searched: ..." when
  // there is no loader and no template file.
  ordered_json load_template() const;
  // (needed, user version, template version)
  std::tuple<bool, std::string, std::string> needs_migration() const;
  MigrationResult migrate() const;
  MigrationResult force_migrate(const std::string& target_version,
                                const Transformer& transformer = nullptr) const;

 private:
  std::filesystem::path backup() const;

  std::filesystem::path config_file_;
  std::optional<std::filesystem::path> template_file_;
  TemplateLoader template_loader_;
};

}  // namespace quorvan::config
