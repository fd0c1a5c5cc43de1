// Confinement of the child processes started on a model's behalf.
//
// The operating system, not a word list, decides what a model's command may
// touch: each such child runs under Landlock rules built per run. A ruleset is
// prepared in the parent (opening every granted folder) and applied in the
// child between fork and exec by a hook that only makes two system calls.
//
// Landlock only grants: everything not granted is denied. The read set is
// built by granting the system folders, the run's folders and each entry of
// the home folder except Quorvan's own configuration, database and logs and
// the usual credential places (folders holding one of those are granted entry
// by entry instead).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/subprocess.hpp"

namespace quorvan::policy {

// The Landlock ABI version the kernel offers, 0 when it has none (or it is
// disabled). Read once.
int landlock_abi();

// The lowest ABI the layer needs for its file rules, and the ones that add
// network rules and scoping.
inline constexpr int CONFINEMENT_MIN_ABI = 1;
inline constexpr int CONFINEMENT_NETWORK_ABI = 4;
inline constexpr int CONFINEMENT_SCOPE_ABI = 6;

// A one-line account of what the kernel allows, for start-up and `doctor`:
// "Landlock ABI 7: model-run commands are confined" or the reason they are not.
std::string confinement_status();

// Confinement cannot be set up (no Landlock, a needed ABI missing, or a
// refusal because the configuration requires it).
class ConfinementError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ConfinementRules {
  std::vector<std::filesystem::path> readable;  // read, list and execute beneath
  std::vector<std::filesystem::path> writable;  // also create, change, remove beneath
  std::vector<std::filesystem::path> devices;   // read, write and ioctl existing files beneath
  // Never granted, even beneath a readable or writable folder.
  std::vector<std::filesystem::path> hidden;
  bool network = true;  // TCP connect and bind
};

// A prepared Landlock ruleset. Not copyable; the hook it hands out may be
// used by any thread for as long as the object lives.
class Confinement {
 public:
  // Throws ConfinementError when the kernel has no Landlock, or when the
  // rules turn the network off and the kernel lacks network rules.
  explicit Confinement(const ConfinementRules& rules);
  ~Confinement();
  Confinement(const Confinement&) = delete;
  Confinement& operator=(const Confinement&) = delete;

  // For SubprocessOptions::pre_exec: sets no-new-privileges and restricts
  // the child to the ruleset (async-signal-safe).
  std::function<int()> pre_exec_hook() const;
  int abi() const { return abi_; }

 private:
  int ruleset_fd_ = -1;
  int abi_ = 0;
};

// The folders of one model-run command.
struct RunScope {
  std::filesystem::path workspace;
  std::filesystem::path run_temp;  // the run's TMPDIR
  std::optional<std::filesystem::path> home;
  std::optional<std::filesystem::path> venv;
  std::optional<std::filesystem::path> skill_dir;
  std::vector<std::filesystem::path> package_caches;   // writable (created when missing)
  std::vector<std::filesystem::path> program_dirs;     // Quorvan's resources and executables
  std::vector<std::filesystem::path> protected_paths;  // configuration, .env, database, logs
  std::vector<std::filesystem::path> extra_readable;
  std::vector<std::filesystem::path> extra_writable;
  bool network = true;
};

// The credential places beneath a home folder that are never readable.
std::vector<std::filesystem::path> credential_paths(const std::filesystem::path& home);

// The rules for one run: readable are the system folders, the home folder
// (less credentials and protected paths), the program's folders, the skill's
// folder and the extra readable ones; writable are the workspace, the run's
// temporary folder, the environment, the package caches and the extra
// writable ones; /dev is usable as devices.
ConfinementRules rules_for(const RunScope& scope);

// One model-run command's confinement, from the configuration (g_config):
// makes the run's temporary folder (removed on destruction), prepares the
// ruleset and fills in SubprocessOptions. Where the kernel cannot confine,
// logs that once and runs unconfined, unless
// skills.execution.require_confinement is on: then the constructor throws
// ConfinementError with the message the model sees.
class ConfinedRun {
 public:
  explicit ConfinedRun(const std::optional<std::filesystem::path>& skill_dir = std::nullopt,
                       const std::optional<std::filesystem::path>& venv = std::nullopt);
  ~ConfinedRun();
  ConfinedRun(const ConfinedRun&) = delete;
  ConfinedRun& operator=(const ConfinedRun&) = delete;

  // Sets the pre-exec hook, marks the run's leftovers for ending at exit and
  // points TMPDIR/TMP/TEMP of options.env at the run's temporary folder.
  void apply(SubprocessOptions& options) const;
  bool confined() const { return confinement_ != nullptr; }
  const std::filesystem::path& temp_dir() const { return temp_; }

 private:
  std::filesystem::path temp_;
  std::unique_ptr<Confinement> confinement_;
};

// The scope ConfinedRun uses, from g_config (which must be loaded).
RunScope model_run_scope(const std::filesystem::path& run_temp,
                         const std::optional<std::filesystem::path>& skill_dir,
                         const std::optional<std::filesystem::path>& venv);

}  // namespace quorvan::policy
