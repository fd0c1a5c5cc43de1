#include "config/migration.hpp"

#include <stdexcept>

#include "config/merge.hpp"
#include "util/files.hpp"
#include "util/private_files.hpp"

namespace quorvan::config {
namespace fs = std::filesystem;

std::optional<std::vector<long long>> parse_semver(const std::string& version) {
  if (version.empty()) return std::nullopt;
  std::vector<long long> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = version.find('.', start);
    std::string part =
        version.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    try {
      parts.push_back(std::stoll(part));
    } catch (const std::out_of_range&) {
      return std::nullopt;
    }
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool is_newer_version(const std::string& new_version, const std::string& old_version) {
  auto n = parse_semver(new_version);
  if (!n) return false;
  auto o = parse_semver(old_version);
  if (!o) return true;
  return *n > *o;  // lexicographic; a proper prefix compares smaller
}

std::string value_text(const ordered_json& value) {
  if (value.is_string()) return value.get<std::string>();
  return dump_compact(value);
}

std::vector<std::string> detect_changes(const ordered_json& old_value,
                                        const ordered_json& new_value, const std::string& path) {
  std::vector<std::string> changes;
  if (!old_value.is_object() || !new_value.is_object()) {
    if (old_value != new_value) {
      changes.push_back(path + ": " + value_text(old_value) + " -> " + value_text(new_value));
    }
    return changes;
  }
  auto join = [&](const std::string& key) { return path.empty() ? key : path + "." + key; };
  for (const auto& [key, value] : new_value.items()) {
    auto it = old_value.find(key);
    if (it == old_value.end()) {
      changes.push_back("+ " + join(key));
    } else {
      auto sub = detect_changes(*it, value, join(key));
      changes.insert(changes.end(), sub.begin(), sub.end());
    }
  }
  for (const auto& [key, value] : old_value.items()) {
    if (!new_value.contains(key)) changes.push_back("- " + join(key));
  }
  return changes;
}

fs::path backup_path_for(const fs::path& config_file, const std::string& version) {
  std::string tag = version.empty() ? "unknown" : version;
  fs::path dir = config_file.parent_path();
  fs::path candidate = dir / ("config.v" + tag + ".json");
  for (int n = 1; fs::exists(candidate); ++n) {
    candidate = dir / ("config.v" + tag + "." + std::to_string(n) + ".json");
  }
  return candidate;
}

namespace {
std::string version_of(const ordered_json& mapping) {
  if (!mapping.is_object()) return "";
  auto it = mapping.find("version");
  if (it == mapping.end() || it->is_null()) return "";
  return value_text(*it);
}
}  // namespace

ConfigMigrator::ConfigMigrator(fs::path config_file, std::optional<fs::path> template_file,
                               TemplateLoader template_loader)
    : config_file_(std::move(config_file)),
      template_file_(std::move(template_file)),
      template_loader_(std::move(template_loader)) {}

ordered_json ConfigMigrator::load_template() const {
  if (template_loader_) return template_loader_();
  if (template_file_ && fs::exists(*template_file_)) return read_json_file(*template_file_);
  fs::path beside = config_file_.parent_path() / "user_config_tlp.json";
  if (fs::exists(beside)) return read_json_file(beside);
  throw std::runtime_error("Template file not found. Searched: " +
                           (template_file_ ? template_file_->string() : std::string("None")) +
                           ", " + beside.string());
}

std::tuple<bool, std::string, std::string> ConfigMigrator::needs_migration() const {
  std::string template_version = version_of(load_template());
  std::string user_version = version_of(read_json_file(config_file_));
  return {is_newer_version(template_version, user_version), user_version, template_version};
}

fs::path ConfigMigrator::backup() const {
  std::string version = version_of(read_json_file(config_file_));
  fs::path target = backup_path_for(config_file_, version);
  // copy_file keeps the content; the time stamps are copied explicitly.
  fs::copy_file(config_file_, target, fs::copy_options::none);
  fs::last_write_time(target, fs::last_write_time(config_file_));
  tighten_private(target);  // a backup holds the same secrets as the file
  return target;
}

MigrationResult ConfigMigrator::migrate() const {
  auto [needed, user_version, template_version] = needs_migration();
  MigrationResult result;
  result.old_version = user_version;
  result.new_version = template_version;
  if (!needed) return result;
  ordered_json tmpl = load_template();
  ordered_json user = read_json_file(config_file_);
  result.backup_path = backup();
  ordered_json merged = merge_configs(tmpl, user);
  merged["version"] = tmpl.contains("version") ? tmpl["version"] : ordered_json(template_version);
  result.changes = detect_changes(user, merged);
  write_private_file_atomic(config_file_, dump_pretty(merged));
  result.migrated = true;
  return result;
}

MigrationResult ConfigMigrator::force_migrate(const std::string& target_version,
                                              const Transformer& transformer) const {
  ordered_json user = read_json_file(config_file_);
  MigrationResult result;
  result.old_version = version_of(user);
  result.new_version = target_version;
  result.backup_path = backup();
  if (transformer) user = transformer(user);
  user["version"] = target_version;
  write_private_file_atomic(config_file_, dump_pretty(user));
  result.migrated = true;
  result.changes = {"Forced migration to " + target_version};
  return result;
}

}  // namespace quorvan::config
