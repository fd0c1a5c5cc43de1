// Start-up synchronisation of the skill library: the program's built-in
// skills and, in a development checkout, the project's own skills are copied
// into the skills folder when missing there or when their fingerprints
// differ (skill_fingerprint.hpp).
//
// A replacement is prepared in a temporary folder beside the library and
// enters it by rename, so a failed copy never leaves a half-written skill. A
// library copy the user changed is moved into the backup folder beside the
// library before it is replaced (library_layout.hpp): its fingerprint differs
// both from what the last synchronisation installed (or nothing was
// recorded) and from the fresh copy, or it holds a file (in references/,
// assets/, anywhere) that was not installed.
//
// The synchronisations do not lock: callers that may run in several
// processes at once (the start-up step, startup_sync.hpp) hold the library's
// lock around them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvan::skill {

class SkillStore;
class SkillIndexer;

// The project-root markers (as the configuration's built-in lookup uses).
bool is_project_root(const std::filesystem::path& dir);

// The first project root at or above `start` (nearest first) that has a
// workspace/skills folder; nullopt when there is none.
std::optional<std::filesystem::path> find_project_skills_dir(const std::filesystem::path& start);

struct SkillFolders {
  std::filesystem::path builtin_skills_dir;
  std::optional<std::filesystem::path> workspace_skills_dir;
  // The library; g_config.get_skills_path() when absent.
  std::optional<std::filesystem::path> skills_dir;
};

class SkillInitializer {
 public:
  // Built-in skills: <resources>/builtin/skills; throws std::runtime_error
  // "Cannot find builtin skills directory: expected at <path>" when it is not
  // a folder. Project skills: looked for from the executable's folder (never
  // from the working folder), so only a development checkout has them.
  SkillInitializer();
  explicit SkillInitializer(SkillFolders folders);

  const std::filesystem::path& builtin_skills_dir() const { return folders_.builtin_skills_dir; }
  const std::optional<std::filesystem::path>& workspace_skills_dir() const {
    return folders_.workspace_skills_dir;
  }
  std::filesystem::path skills_dir() const;

  // Folder names copied, in ascending order.
  std::vector<std::string> sync_builtin_skills();
  std::vector<std::string> sync_workspace_skills();

  // Built-in sync (when `sync_builtin`) and refresh, index readiness, orphan
  // clean-up, database mirror and a full re-index.
  void initialize(SkillStore& store, SkillIndexer* indexer = nullptr, bool sync_builtin = true);

 private:
  SkillFolders folders_;
};

// A fresh initializer's initialize / sync_builtin_skills.
void init_skill_system(SkillStore& store, SkillIndexer* indexer = nullptr,
                       bool sync_builtin = true);
std::vector<std::string> sync_builtin_skills();

}  // namespace quorvan::skill
