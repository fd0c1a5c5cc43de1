/*
 * Builds a Landlock ruleset for commands a model runs and applies it in the child just before it
 * starts the program. model_run_scope gathers folders from the configuration and environment into
 * a RunScope; rules_for turns that into readable, writable, device and hidden path lists.
 * Confinement creates a ruleset matching the kernel's ABI and adds path rules through grant, and
 * pre_exec_hook returns a closure that restricts the calling process. ConfinedRun ties these
 * together per command: it makes a private temporary folder, builds the confinement, lets apply
 * hand the hook and temporary-folder variables to a subprocess, and removes the folder when
 * destroyed.
 */
#include "policy/confinement.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <system_error>

#include "config/config_manager.hpp"
#include "util/logger.hpp"
#include "util/paths.hpp"
#include "util/resources.hpp"
#include "util/temp_dir.hpp"

namespace quorvan::policy {
namespace fs = std::filesystem;

namespace {

// The kernel's structures, spelled out so that older headers (which lack the
// network and scope fields) still build; the kernel reads what it knows.
struct RulesetAttr {
  // The constructor passes the kernel only the prefix of this structure its ABI knows, so the
  // three fields must stay in this order.
  std::uint64_t handled_access_fs = 0;
  std::uint64_t handled_access_net = 0;
  std::uint64_t scoped = 0;
};

// Packed to the kernel's 12-byte layout: a 64-bit rights mask followed directly by a 32-bit
// descriptor.
struct __attribute__((packed)) PathBeneathAttr {
  std::uint64_t allowed_access = 0;
  std::int32_t parent_fd = -1;
};

struct NetPortAttr {
  std::uint64_t allowed_access = 0;
  std::uint64_t port = 0;
};

constexpr int kRulePathBeneath = 1;  // LANDLOCK_RULE_PATH_BENEATH
constexpr std::uint32_t kCreateRulesetVersion = 1U << 0;

// File-system rights by the ABI that introduced them.
constexpr std::uint64_t kExecute = 1ULL << 0;
constexpr std::uint64_t kWriteFile = 1ULL << 1;
constexpr std::uint64_t kReadFile = 1ULL << 2;
constexpr std::uint64_t kReadDir = 1ULL << 3;
constexpr std::uint64_t kRemoveDir = 1ULL << 4;
constexpr std::uint64_t kRemoveFile = 1ULL << 5;
constexpr std::uint64_t kMakeChar = 1ULL << 6;
constexpr std::uint64_t kMakeDir = 1ULL << 7;
constexpr std::uint64_t kMakeReg = 1ULL << 8;
constexpr std::uint64_t kMakeSock = 1ULL << 9;
constexpr std::uint64_t kMakeFifo = 1ULL << 10;
constexpr std::uint64_t kMakeBlock = 1ULL << 11;
constexpr std::uint64_t kMakeSym = 1ULL << 12;
constexpr std::uint64_t kRefer = 1ULL << 13;     // ABI 2
constexpr std::uint64_t kTruncate = 1ULL << 14;  // ABI 3
constexpr std::uint64_t kIoctlDev = 1ULL << 15;  // ABI 5

constexpr std::uint64_t kNetBindTcp = 1ULL << 0;     // ABI 4
constexpr std::uint64_t kNetConnectTcp = 1ULL << 1;  // ABI 4

constexpr std::uint64_t kScopeAbstractUnix = 1ULL << 0;  // ABI 6
constexpr std::uint64_t kScopeSignal = 1ULL << 1;        // ABI 6

// Rights that may be granted on a file (not a folder).
constexpr std::uint64_t kFileRights = kExecute | kWriteFile | kReadFile | kTruncate | kIoctlDev;

std::uint64_t handled_fs(int abi) {
  // Bits 0 to 12 (execute through make-symlink) exist from ABI 1; later rights are added only when
  // the kernel knows them, since a ruleset naming an unknown right is rejected. ABI 3 gives bits 0
  // to 14.
  std::uint64_t rights = (1ULL << 13) - 1;
  if (abi >= 2) rights |= kRefer;
  if (abi >= 3) rights |= kTruncate;
  if (abi >= 5) rights |= kIoctlDev;
  return rights;
}

// Reading includes execute so that programs under readable folders can run.
constexpr std::uint64_t kRead = kExecute | kReadFile | kReadDir;
// Writing adds creating and removing every kind of entry except character and block devices, and
// excludes device ioctl.
constexpr std::uint64_t kWrite = kRead | kWriteFile | kRemoveDir | kRemoveFile | kMakeDir |
                                 kMakeReg | kMakeSock | kMakeFifo | kMakeSym | kRefer | kTruncate;
// Devices may be opened, listed, truncated and used with ioctl, but nothing may be created or
// removed beneath them.
constexpr std::uint64_t kDevices = kReadFile | kWriteFile | kReadDir | kTruncate | kIoctlDev;

// Folders programs need to start and run; never written.
const char* const kSystemDirs[] = {"/usr",     "/bin",       "/sbin", "/lib",  "/lib32", "/lib64",
                                   "/libx32",  "/etc",       "/opt",  "/proc", "/sys",   "/run",
                                   "/var/lib", "/var/cache", "/snap", "/nix"};

// Compares whole components, so /home/ab is not within /home/a. Both paths are expected to be
// normalised the same way, as the constructor does with normal.
bool is_within(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

fs::path normal(const fs::path& path) {
  std::error_code ec;
  // Resolves symbolic links and ".." for the existing part of the path; on error a textual
  // normalisation is used so the path can still be compared and opened.
  fs::path canonical = fs::weakly_canonical(path, ec);
  return ec ? path.lexically_normal() : canonical;
}

void add_rule(int ruleset, const fs::path& path, std::uint64_t access, std::uint64_t handled) {
  // O_PATH only names the object to the kernel; the rule is tied to what it resolves to now, not
  // to the path text.
  int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return;  // missing: nothing to grant
  struct stat st {};
  // Folder-only rights are removed for a file, since the kernel refuses them on a non-folder.
  if (::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode)) access &= kFileRights;
  PathBeneathAttr attr;
  // Rights the ruleset does not handle are dropped: on ABI 1 the Refer and Truncate bits of kWrite
  // fall away.
  attr.allowed_access = access & handled;
  attr.parent_fd = fd;
  if (attr.allowed_access != 0) {
    ::syscall(SYS_landlock_add_rule, ruleset, kRulePathBeneath, &attr, 0U);
  }
  ::close(fd);
}

// Grants `access` beneath `root`, except beneath the hidden paths: a folder
// holding one of them is granted entry by entry.
void grant(int ruleset, const fs::path& root, std::uint64_t access, std::uint64_t handled,
           const std::vector<fs::path>& hidden, int depth = 0) {
  // With home /h and hidden /h/.ssh, granting /h gives /h itself only listing and grants each
  // entry except .ssh with the full rights.
  bool holds_hidden = false;
  for (const auto& h : hidden) {
    if (is_within(root, h)) return;  // hidden itself, or beneath one
    if (is_within(h, root)) holds_hidden = true;
  }
  // A root with no hidden path below it gets one rule; past sixteen levels the whole subtree is
  // granted at once, which bounds the recursion.
  if (!holds_hidden || depth > 16) {
    add_rule(ruleset, root, access, handled);
    return;
  }
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  // A folder that cannot be listed gets no rule at all.
  if (ec) return;
  // The folder itself may be listed (not its hidden entries' contents).
  add_rule(ruleset, root, kReadDir & access, handled);
  for (const auto& entry : it) grant(ruleset, entry.path(), access, handled, hidden, depth + 1);
}

}  // namespace

int landlock_abi() {
  static const int abi = [] {
    // With no attribute and the version flag the call returns the highest ABI the kernel supports
    // instead of a ruleset; a failure reads as 0. The result is computed once per process.
    long v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
    return v < 0 ? 0 : static_cast<int>(v);
  }();
  return abi;
}

std::string confinement_status() {
  const int abi = landlock_abi();
  // The three messages mirror the thresholds the constructor checks.
  if (abi < CONFINEMENT_MIN_ABI) {
    return "Landlock is not available in this kernel: model-run commands run unconfined";
  }
  std::string text = "Landlock ABI " + std::to_string(abi) + ": model-run commands are confined";
  if (abi < CONFINEMENT_NETWORK_ABI)
    text += " (no network rules: network access cannot be turned off)";
  if (abi < CONFINEMENT_SCOPE_ABI) text += " (no signal or abstract-socket scoping)";
  return text;
}

Confinement::Confinement(const ConfinementRules& rules) : abi_(landlock_abi()) {
  if (abi_ < CONFINEMENT_MIN_ABI) {
    throw ConfinementError("Landlock is not available in this kernel");
  }
  // Network can be turned off only by handling network rights, which older ABIs lack; the
  // constructor refuses rather than build a ruleset that leaves the network open.
  if (!rules.network && abi_ < CONFINEMENT_NETWORK_ABI) {
    throw ConfinementError("This kernel's Landlock (ABI " + std::to_string(abi_) +
                           ") cannot turn network access off; it needs ABI 4");
  }
  RulesetAttr attr;
  attr.handled_access_fs = handled_fs(abi_);
  // Handling TCP bind and connect while adding no port rules blocks both.
  if (!rules.network) attr.handled_access_net = kNetBindTcp | kNetConnectTcp;
  // Scoping stops the confined process from signalling or reaching abstract sockets of processes
  // outside its domain.
  if (abi_ >= CONFINEMENT_SCOPE_ABI) attr.scoped = kScopeAbstractUnix | kScopeSignal;
  // Below CONFINEMENT_NETWORK_ABI only handled_access_fs (8 bytes) is passed; below
  // CONFINEMENT_SCOPE_ABI the first two fields (16 bytes).
  const std::size_t size = abi_ >= CONFINEMENT_SCOPE_ABI ? sizeof attr
                           : abi_ >= CONFINEMENT_NETWORK_ABI
                               ? offsetof(RulesetAttr, scoped)
                               : offsetof(RulesetAttr, handled_access_net);
  long fd = ::syscall(SYS_landlock_create_ruleset, &attr, size, 0U);
  if (fd < 0) {
    throw ConfinementError(std::string("Cannot create a Landlock ruleset: ") +
                           std::strerror(errno));
  }
  ruleset_fd_ = static_cast<int>(fd);
  const std::uint64_t handled = attr.handled_access_fs;
  std::vector<fs::path> hidden;
  // Hidden paths are normalised like the granted ones so is_within compares like with like.
  for (const auto& h : rules.hidden) hidden.push_back(normal(h));
  // Landlock grants the union of all matching rules, so a folder that is both readable and
  // writable ends with write rights; hidden paths are left out of all three lists.
  for (const auto& p : rules.readable) grant(ruleset_fd_, normal(p), kRead, handled, hidden);
  for (const auto& p : rules.writable) grant(ruleset_fd_, normal(p), kWrite, handled, hidden);
  for (const auto& p : rules.devices) grant(ruleset_fd_, normal(p), kDevices, handled, hidden);
  (void)sizeof(NetPortAttr);  // no port is granted while the network is off
}

Confinement::~Confinement() {
  if (ruleset_fd_ >= 0) ::close(ruleset_fd_);
}

std::function<int()> Confinement::pre_exec_hook() const {
  // Only the descriptor is captured; it must still be open when the child runs, so the Confinement
  // has to outlive the start of the process. A non-zero return is the errno of the failing step.
  const int fd = ruleset_fd_;
  return [fd]() -> int {
    // A command run by root would otherwise keep the capability to read any
    // process's memory and environment; without CAP_SETPCAP (any other user)
    // there is nothing to drop.
    ::prctl(PR_CAPBSET_DROP, CAP_SYS_PTRACE, 0, 0, 0);
    // The kernel requires no_new_privs before an unprivileged process may restrict itself; it also
    // keeps set-user-ID programs from regaining rights.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
    if (::syscall(SYS_landlock_restrict_self, fd, 0U) != 0) return errno;
    return 0;
  };
}

std::vector<fs::path> credential_paths(const fs::path& home) {
  // These are hidden from every grant beneath the home folder.
  return {home / ".ssh",
          home / ".gnupg",
          home / ".aws",
          home / ".config" / "gcloud",
          home / ".netrc",
          home / ".git-credentials",
          home / ".docker" / "config.json",
          home / ".pgpass",
          home / ".kube",
          home / ".password-store"};
}

ConfinementRules rules_for(const RunScope& scope) {
  ConfinementRules rules;
  for (const char* dir : kSystemDirs) rules.readable.emplace_back(dir);
  if (scope.home) rules.readable.push_back(*scope.home);
  for (const auto& dir : scope.program_dirs) rules.readable.push_back(dir);
  if (scope.skill_dir) rules.readable.push_back(*scope.skill_dir);
  for (const auto& dir : scope.extra_readable) rules.readable.push_back(dir);

  rules.writable.push_back(scope.workspace);
  rules.writable.push_back(scope.run_temp);
  if (scope.venv) rules.writable.push_back(*scope.venv);
  for (const auto& dir : scope.package_caches) rules.writable.push_back(dir);
  for (const auto& dir : scope.extra_writable) rules.writable.push_back(dir);
  // /dev/shm needs creating and removing files, which the device rights on /dev do not give.
  rules.writable.emplace_back("/dev/shm");

  rules.devices.emplace_back("/dev");

  // Hidden paths are the credential paths plus the configuration's protected ones; without HOME
  // only the latter apply.
  if (scope.home) rules.hidden = credential_paths(*scope.home);
  for (const auto& p : scope.protected_paths) rules.hidden.push_back(p);
  rules.network = scope.network;
  return rules;
}

RunScope model_run_scope(const fs::path& run_temp, const std::optional<fs::path>& skill_dir,
                         const std::optional<fs::path>& venv) {
  RunScope scope;
  scope.workspace = g_config.get_workspace_dir();
  scope.run_temp = run_temp;
  // An unset or empty HOME leaves the home folder unreadable and no package caches.
  if (const char* home = std::getenv("HOME"); home && *home) scope.home = fs::path(home);
  scope.skill_dir = skill_dir;
  auto paths = g_config.paths();
  if (venv) {
    scope.venv = venv;
  } else if (paths->venv_dir) {
    scope.venv = fs::path(*paths->venv_dir);
  }
  // The environment's interpreter lives where it was installed (a pyenv or
  // uv folder of the home): readable with the environment.
  if (scope.venv) {
    // A missing pyvenv.cfg yields no lines. Its "home" line names the interpreter's bin folder;
    // the parent is made readable, so "home = /opt/py/bin" adds /opt/py.
    std::ifstream cfg(*scope.venv / "pyvenv.cfg");
    for (std::string line; std::getline(cfg, line);) {
      if (line.rfind("home", 0) != 0) continue;
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string value = line.substr(eq + 1);
      // A value of only blanks is erased entirely, since find_first_not_of returns npos.
      value.erase(0, value.find_first_not_of(" \t"));
      value.erase(value.find_last_not_of(" \t\r") + 1);
      if (!value.empty()) scope.extra_readable.push_back(fs::path(value).parent_path());
    }
  }
  const fs::path cache = scope.home ? *scope.home / ".cache" : fs::path();
  if (!cache.empty()) scope.package_caches = {cache / "uv", cache / "pip"};
  scope.program_dirs = {resources_dir(), executable_dir()};
  try {
    // get_skills_path throws when no skill library is configured.
    scope.extra_readable.push_back(g_config.get_skills_path());
  } catch (const std::exception&) {
    // no skill library configured
  }
  scope.protected_paths.push_back(g_config.config_path());
  // The settings file beside the program (read at start-up) may hold keys
  // and the messaging app's secret; the folder itself stays readable.
  if (const fs::path bin = executable_dir(); !bin.empty()) {
    std::error_code ec;
    if (fs::exists(bin / ".env", ec)) scope.protected_paths.push_back(bin / ".env");
  }
  if (paths->db_dir) scope.protected_paths.emplace_back(*paths->db_dir);
  if (paths->logs_dir) scope.protected_paths.emplace_back(*paths->logs_dir);
  auto execution = g_config.skills()->execution;
  for (const auto& dir : execution.extra_readable_dirs) scope.extra_readable.emplace_back(dir);
  for (const auto& dir : execution.extra_writable_dirs) scope.extra_writable.emplace_back(dir);
  scope.network = execution.network_access;
  return scope;
}

ConfinedRun::ConfinedRun(const std::optional<fs::path>& skill_dir,
                         const std::optional<fs::path>& venv) {
  // Confinement is required only when a configuration is loaded and asks for it.
  const bool required = g_config.is_loaded() && g_config.skills()->execution.require_confinement;
  if (landlock_abi() < CONFINEMENT_MIN_ABI) {
    if (required) {
      throw ConfinementError(
          "Refused: this kernel cannot confine commands (no Landlock) and "
          "skills.execution.require_confinement is on");
    }
    static std::once_flag warned;
    // The unconfined warning is logged once per process, not per command.
    std::call_once(warned, [] { get_logger()->warn("{}", confinement_status()); });
    return;
  }
  // Each run gets its own temporary folder, made writable through run_temp and removed by the
  // destructor.
  temp_ = make_unique_dir(fs::path(quorvan::temp_dir()), "quorvan-run");
  RunScope scope = model_run_scope(temp_, skill_dir, venv);
  // The caches are created first because add_rule skips paths that do not exist, which would leave
  // them unwritable.
  for (const auto& cache : scope.package_caches) {
    std::error_code ec;
    fs::create_directories(cache, ec);
  }
  try {
    confinement_ = std::make_unique<Confinement>(rules_for(scope));
  } catch (const ConfinementError& e) {
    std::error_code ec;
    fs::remove_all(temp_, ec);
    // Running unconfined would also leave the network open, so a failure is refused when
    // confinement is required or network access was to be off.
    if (required || !scope.network) {
      throw ConfinementError(std::string("Refused: ") + e.what());
    }
    get_logger()->warn("Running a command unconfined: {}", e.what());
  }
}

ConfinedRun::~ConfinedRun() {
  if (!temp_.empty()) {
    std::error_code ec;
    fs::remove_all(temp_, ec);
  }
}

void ConfinedRun::apply(SubprocessOptions& options) const {
  // Leftover tracking is asked for on every run, confined or not.
  options.track_leftovers = true;
  if (!confinement_) return;
  options.pre_exec = confinement_->pre_exec_hook();
  // The temporary-folder variables are redirected only when the caller passes an explicit
  // environment.
  if (options.env) {
    for (const char* name : {"TMPDIR", "TMP", "TEMP"}) (*options.env)[name] = temp_.string();
  }
}

}  // namespace quorvan::policy
