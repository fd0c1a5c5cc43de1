/*
 * Gives each run a working folder taken from the configuration, records which regular files a
 * folder holds, and after a run copies the files that appeared since that record into the
 * session's output folder. A caller takes a snapshot before the run and passes it to
 * collect_local_artifacts afterwards, which takes a second snapshot and compares the two. Paths
 * are compared as relative, slash-separated strings, so both snapshots must be of the same folder.
 */
#include "skill/sandbox/artifact_manager.hpp"

#include <system_error>

#include "config/config_manager.hpp"
#include "util/logger.hpp"

namespace quorvan::skill {
namespace fs = std::filesystem;

fs::path ArtifactManager::create_run_dir(const std::string& skill_name,
                                         const std::string& session_id) {
  // An empty session id is mapped to "default", so runs without a session share one sandbox
  // folder.
  return g_config.get_session_sandbox_dir(skill_name, session_id.empty() ? "default" : session_id);
}

FileSnapshot ArtifactManager::snapshot(const fs::path& dir) {
  FileSnapshot files;
  std::error_code ec;
  // Errors go into ec instead of being thrown: a folder that cannot be opened, or a failure
  // part-way through, ends the walk and returns whatever was gathered so far, possibly nothing.
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code status_ec;
    // Links are not followed: a link the script made is not a file it produced.
    if (it->symlink_status(status_ec).type() == fs::file_type::regular) {
      files.insert(it->path().lexically_relative(dir).generic_string());
    }
  }
  return files;
}

bool ArtifactManager::is_ignored(std::string_view relative_path) {
  std::size_t slash = relative_path.rfind('/');
  std::string_view name =
      slash == std::string_view::npos ? relative_path : relative_path.substr(slash + 1);
  if (name == "__runner__.py" || name == "__params__.json" || name.ends_with(".pyc") ||
      name.ends_with("__pycache__")) {
    return true;
  }
  // Files inside a byte-code cache folder.
  return relative_path.starts_with("__pycache__/") ||
         relative_path.find("/__pycache__/") != std::string_view::npos;
}

std::vector<std::string> ArtifactManager::collect_local_artifacts(const fs::path& run_dir,
                                                                  const FileSnapshot& before,
                                                                  const std::string& skill_name,
                                                                  const std::string& session_id) {
  std::vector<std::string> fresh;
  for (const auto& relative : snapshot(run_dir)) {
    // A path present before the run counts as old even if the run rewrote it, so only files that
    // did not exist before are copied.
    if (!before.contains(relative) && !is_ignored(relative)) fresh.push_back(relative);
  }
  std::vector<std::string> copies;
  if (fresh.empty()) return copies;
  const fs::path output_dir = g_config.get_session_output_dir(skill_name, session_id);
  for (const auto& relative : fresh) {
    try {
      const fs::path source = run_dir / relative;
      const fs::path target = output_dir / relative;
      fs::create_directories(target.parent_path());
      fs::copy_file(source, target, fs::copy_options::overwrite_existing);
      std::error_code ec;
      fs::last_write_time(target, fs::last_write_time(source), ec);
      copies.push_back(target.string());
    } catch (const std::exception& e) {
      get_logger()->warn("Failed to collect artifact '{}': {}", relative, e.what());
    }
  }
  get_logger()->info("Collected {} artifact(s) for '{}' into {}", copies.size(), skill_name,
                     output_dir.string());
  return copies;
}

}  // namespace quorvan::skill
