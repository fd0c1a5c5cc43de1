// Where Quorvan keeps its per-user files.
//
// Development mode keeps everything under ~/quorvan; packaged mode follows the
// XDG base-directory folders. PathManager only computes paths and never
// touches the disk.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quorvan {

class PathManager {
 public:
  static constexpr const char* APP_NAME = "quorvan";
  static constexpr const char* APP_AUTHOR = "quorvan";

  // Packaged when QUORVAN_PACKAGED is one of 1/on/yes/true (any case), when
  // the program runs from an installed bundle (QUORVAN_BUNDLE_DIR is set by
  // the bundle's launcher), or when the executable sits in an installed
  // layout (util/resources.hpp) and QUORVAN_PACKAGED is not one of
  // 0/off/no/false. Read again at every call.
  static bool is_packaged_runtime();

  // Each accessor takes an optional mode: nullopt detects, true forces
  // packaged mode, false forces development mode.
  using Mode = std::optional<bool>;
  static std::filesystem::path get_home_dir(Mode packaged = std::nullopt);
  static std::filesystem::path get_project_root_dir(Mode packaged = std::nullopt);
  static std::filesystem::path get_config_file(Mode packaged = std::nullopt);
  static std::filesystem::path get_data_dir(Mode packaged = std::nullopt);
  static std::filesystem::path get_workspace_dir(Mode packaged = std::nullopt);
  static std::filesystem::path get_skills_dir(Mode packaged = std::nullopt);
  static std::filesystem::path get_db_dir(Mode packaged = std::nullopt);
  static std::filesystem::path get_logs_dir(Mode packaged = std::nullopt);
  static std::filesystem::path get_venv_dir(Mode packaged = std::nullopt);
  static std::filesystem::path get_context_dir(Mode packaged = std::nullopt);

  // The support report of both layouts, as printed by `quorvan paths`.
  static std::string self_test_report();
};

// The per-user folder for data that can be rebuilt at any time (such as the
// tokenizers' binary rank tables): $XDG_CACHE_HOME/quorvan when that is an
// absolute path, else ~/.cache/quorvan. Only computed, never created.
std::filesystem::path user_cache_dir();

}  // namespace quorvan
