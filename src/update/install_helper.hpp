// The helper that finishes an installation after the program has exited: a
// small POSIX shell script, started detached in a session of its own. It
// waits until the old process is gone, swaps the new copy in by rename
// (keeping the old one as a backup), starts the program and, when any step
// fails, puts the backup back and starts the old program again. Everything
// it does is appended to its log.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvan::update {

struct HelperPlan {
  int wait_pid = 0;  // the process that must exit first
  std::filesystem::path log_file;
  // The swap: `incoming` replaces `target`, which is kept as `backup`.
  // Without a target the helper only restarts `program`.
  std::optional<std::filesystem::path> target;
  std::filesystem::path incoming;
  std::filesystem::path backup;
  std::filesystem::path program;          // started after the swap
  std::vector<std::string> program_args;  // passed to it
  // How long a started program is watched: a non-zero exit within this
  // time counts as a failed start.
  std::chrono::seconds settle{3};
  // How long to wait for the old process before giving up.
  std::chrono::seconds exit_wait{300};
};

// Single-quoted for a POSIX shell.
std::string shell_quote(const std::string& text);

// The script's text.
std::string helper_script(const HelperPlan& plan);

// Writes the script to `script_path` (mode 700) and starts it with /bin/sh
// in a new session, without waiting for it. Throws std::runtime_error when
// it cannot be written or started.
void start_helper(const HelperPlan& plan, const std::filesystem::path& script_path);

}  // namespace quorvan::update
