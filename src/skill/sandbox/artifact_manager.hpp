// Per-run working folders and the files a run leaves behind. A run gets a
// fresh folder under the session's sandbox folder; files that are new after
// the run (not changed ones, not the runner itself) are copied into the
// session's output folder. Nothing here deletes a folder.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorvan::skill {

// Relative paths (generic form, "/" separated) of the regular files below a folder.
using FileSnapshot = std::set<std::string>;

class ArtifactManager {
 public:
  // workspace/sessions/<session or "default">/sandbox/<skill>_<stamp>_<hex4>, created.
  static std::filesystem::path create_run_dir(const std::string& skill_name,
                                              const std::string& session_id);

  static FileSnapshot snapshot(const std::filesystem::path& dir);

  // "__runner__.py", "__params__.json", names ending in ".pyc" or "__pycache__".
  static bool is_ignored(std::string_view relative_path);

  // Copies files new since `before` (ascending path order, keeping file
  // times) to the session's output folder; returns the copies' paths.
  static std::vector<std::string> collect_local_artifacts(const std::filesystem::path& run_dir,
                                                          const FileSnapshot& before,
                                                          const std::string& skill_name,
                                                          const std::string& session_id);
};

}  // namespace quorvan::skill
