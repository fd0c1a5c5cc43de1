/*
 * Decides how the running program is installed and prepares a downloaded package for that form,
 * then hands the final swap to the detached helper. detect_install_target sorts the executable
 * into AppImage, self-contained folder or system package. LinuxInstaller::prepare dispatches on
 * that form: it places the new copy at "<location>.new", or runs the package tool through pkexec,
 * and creates an empty log through handover_for. hand_over must follow prepare, because it builds
 * the HelperPlan from the same target, incoming path and backup name before starting the helper
 * script. If the helper cannot be started, the prepared copy is removed again.
 */
#include "update/installer.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "update/archive_unpack.hpp"
#include "update/install_helper.hpp"
#include "update/update_types.hpp"
#include "util/files.hpp"
#include "util/logger.hpp"
#include "util/path_lookup.hpp"
#include "util/subprocess.hpp"

namespace quorvan::update {
namespace fs = std::filesystem;
namespace {

// Appends to the whole path text instead of replacing an extension: "/srv/app" with ".new" gives
// "/srv/app.new", and "x.AppImage" gives "x.AppImage.new".
fs::path with_suffix(const fs::path& path, const std::string& suffix) {
  return fs::path(path.string() + suffix);
}

// access() asks the kernel for write permission, so a read-only mount or a folder owned by someone
// else gives false.
bool writable(const fs::path& path) {
  return ::access(path.c_str(), W_OK) == 0;
}

void require_writable(const fs::path& path) {
  if (!writable(path)) {
    throw InstallError("this copy cannot update itself: " + path.string() + " is not writable");
  }
}

// A plain text prefix test, true only when the prefix sits at position 0. The trailing slash in
// the prefixes used below keeps "/usrlocal/x" from matching "/usr/".
bool under(const fs::path& path, const char* prefix) {
  return path.string().rfind(prefix, 0) == 0;
}

// Keeps the last max_chars characters so the end of a long tool output survives: a 1000-character
// text with 400 keeps characters 600 to 999.
std::string tail(const std::string& text, std::size_t max_chars) {
  return text.size() <= max_chars ? text : text.substr(text.size() - max_chars);
}

}  // namespace

// Lower-cases the name first, so "App.AppImage" yields ".appimage". A name must be longer than 7
// characters for ".tar.gz" to count, so a file named exactly ".tar.gz" falls through to the
// last-dot rule and gives ".gz".
std::string package_extension(const fs::path& package) {
  std::string name = package.filename().string();
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (name.size() > 7 && name.ends_with(".tar.gz")) return ".tar.gz";
  auto dot = name.rfind('.');
  // A name with no dot, or with its only dot at the start such as ".deb", has no extension.
  if (dot == std::string::npos || dot == 0) return "";
  return name.substr(dot);
}

std::variant<InstallTarget, std::string> detect_install_target(
    const fs::path& executable, const std::optional<std::string>& appimage) {
  // A set APPIMAGE wins over the executable path, because the variable names the file that is both
  // started and replaced.
  if (appimage && !appimage->empty()) {
    fs::path file = fs::path(*appimage).lexically_normal();
    return InstallTarget{InstallForm::appimage, file, file};
  }
  const fs::path exe = executable.lexically_normal();
  // Walks every ancestor of the executable. A CMakeCache.txt in any of them marks a build tree.
  for (fs::path dir = exe.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    std::error_code ec;
    if (fs::exists(dir / "CMakeCache.txt", ec)) {
      return std::string("this copy runs from a build tree and cannot update itself");
    }
    // At the root, parent_path returns the same path, so without this break the loop would never
    // end for an absolute path.
    if (dir == dir.parent_path()) break;
  }
  const fs::path bin = exe.parent_path();
  std::error_code ec;
  // Folder form needs the executable directly in a "bin" directory whose parent holds "resources".
  // The location is that parent: "/srv/app/bin/prog" gives "/srv/app". This test comes before the
  // /usr and /opt test.
  if (bin.filename() == "bin" && fs::is_directory(bin.parent_path() / "resources", ec)) {
    return InstallTarget{InstallForm::folder, exe, bin.parent_path()};
  }
  // Any other executable under /usr/ or /opt/ is left to the system package tool; the location is
  // then the executable itself and goes unused.
  if (under(exe, "/usr/") || under(exe, "/opt/")) {
    return InstallTarget{InstallForm::system_package, exe, exe};
  }
  return "this copy is not installed in a form that can update itself: " + exe.string();
}

std::variant<InstallTarget, std::string> detect_running_install_target() {
  std::error_code ec;
  // /proc/self/exe links to the running binary. When it cannot be read, the reason is returned as
  // text instead of an exception.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "cannot find the running program: " + ec.message();
  const char* appimage = std::getenv("APPIMAGE");
  return detect_install_target(exe, appimage ? std::optional<std::string>(appimage) : std::nullopt);
}

LinuxInstaller::LinuxInstaller(InstallTarget target, InstallerOptions options)
    : target_(std::move(target)), options_(std::move(options)) {
  // When no pid is given, the helper waits for this very process, so the swap happens only after
  // the caller exits.
  if (options_.temp_dir.empty()) options_.temp_dir = TEMP_DIR();
  if (options_.wait_pid == 0) options_.wait_pid = static_cast<int>(::getpid());
}

fs::path LinuxInstaller::incoming() const {
  // The helper plan reuses this path in hand_over, so prepare and hand_over always agree on where
  // the new copy lies.
  return with_suffix(target_.location, ".new");
}

Handover LinuxInstaller::prepare(const fs::path& package, const std::string& version,
                                 const CancelToken& cancel) {
  switch (target_.form) {
    case InstallForm::folder:
      return prepare_folder(package, version);
    case InstallForm::appimage:
      return prepare_appimage(package, version);
    case InstallForm::system_package:
      return prepare_system(package, version, cancel);
  }
  // The switch covers every enumerator. This throw is reached only for a value cast into the enum
  // from outside its range.
  throw InstallError("unknown installation form");
}

Handover LinuxInstaller::prepare_folder(const fs::path& package, const std::string& version) {
  const std::string ext = package_extension(package);
  if (ext != ".tar.gz" && ext != ".tgz") throw InstallError("Unsupported format: " + ext);
  // The parent must be writable to create the ".new" sibling and rename it; the folder itself must
  // be writable for the swap.
  require_writable(target_.location.parent_path());
  require_writable(target_.location);
  const fs::path fresh = incoming();
  std::error_code ec;
  // Clears a leftover ".new" from an earlier attempt. Errors are swallowed through ec.
  fs::remove_all(fresh, ec);
  try {
    unpack_tar_gz(package, fresh);
  } catch (const UnpackError& e) {
    throw InstallError("Cannot extract: " + package.string() + " (" + e.what() + ")");
  }
  // Maps the program's place inside the installed folder into the unpacked tree: location
  // "/srv/app" and program "/srv/app/bin/prog" give "<fresh>/bin/prog".
  const fs::path program = fresh / target_.program.lexically_relative(target_.location);
  // symlink_status makes a symlink fail the test. On failure the unpacked tree is removed, so
  // nothing is left behind.
  if (!fs::is_regular_file(fs::symlink_status(program, ec))) {
    fs::remove_all(fresh, ec);
    throw InstallError(target_.program.filename().string() + " not found");
  }
  // Adds the execute bits, which an archive may lack; a failure here is ignored.
  fs::permissions(program, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::add, ec);
  return handover_for(version, with_suffix(target_.location, ".backup"));
}

Handover LinuxInstaller::prepare_appimage(const fs::path& package, const std::string& version) {
  const std::string ext = package_extension(package);
  if (ext != ".appimage") throw InstallError("Unsupported format: " + ext);
  // Only the parent needs to be writable, because the new file is created beside the old one.
  require_writable(target_.location.parent_path());
  const fs::path fresh = incoming();
  std::error_code ec;
  // Overwrites any leftover ".new". Mode 0755 then replaces whatever permissions the copied file
  // had.
  fs::copy_file(package, fresh, fs::copy_options::overwrite_existing, ec);
  if (!ec) {
    fs::permissions(fresh, static_cast<fs::perms>(0755), fs::perm_options::replace, ec);
  }
  if (ec) {
    fs::remove(fresh);
    throw InstallError("cannot write " + fresh.string() + ": " + ec.message());
  }
  return handover_for(version, with_suffix(target_.location, ".backup"));
}

Handover LinuxInstaller::prepare_system(const fs::path& package, const std::string& version,
                                        const CancelToken& cancel) {
  const std::string ext = package_extension(package);
  std::vector<std::string> command;
  if (ext == ".deb") {
    command = {"dpkg", "-i", package.string()};
  } else if (ext == ".rpm") {
    command = {"rpm", "-Uvh", package.string()};
  } else {
    throw InstallError("Unsupported format: " + ext);
  }
  // Holds only the tool and its flag, for the log line and the error texts.
  const std::string shown = command[0] + " " + command[1];
  auto pkexec = find_on_path("pkexec", nullptr, EmptyPathEntry::kSkipped);
  if (!pkexec) {
    // Without pkexec, the error offers a manual command with the package path shell-quoted.
    throw InstallError("pkexec is not available; install the package with: sudo " + shown + " " +
                       shell_quote(package.string()));
  }
  std::vector<std::string> argv{pkexec->string()};
  argv.insert(argv.end(), command.begin(), command.end());
  SubprocessOptions options;
  options.cancel = cancel;
  // Merging stderr puts the tool's error text into stdout_text, so its tail can end the failure
  // message.
  options.merge_stderr = true;
  get_logger()->info("[AutoUpdate] Running {} {}", pkexec->string(), shown);
  SubprocessResult result;
  try {
    result = run_subprocess(argv, options);
  } catch (const SubprocessError& e) {
    throw InstallError(std::string("cannot run pkexec: ") + e.what());
  }
  if (!result.ok()) {
    throw InstallError(shown + " failed with exit code " + std::to_string(result.exit_code) +
                       (result.stdout_text.empty() ? "" : ": " + tail(result.stdout_text, 400)));
  }
  return handover_for(version, std::nullopt);
}

// Names the script and the log after the version, so two prepares for the same version reuse the
// same files.
Handover LinuxInstaller::handover_for(const std::string& version, std::optional<fs::path> backup) {
  std::error_code ec;
  // Errors are ignored here; an unusable directory shows up when the log is written just below.
  fs::create_directories(options_.temp_dir, ec);
  Handover h;
  h.log_file = options_.temp_dir / ("update_" + version + ".log");
  h.script = options_.temp_dir / ("update_" + version + ".sh");
  h.backup = std::move(backup);
  try {
    write_file_atomic(h.log_file, "");
  } catch (const std::exception& e) {
    // Undoes prepare's copy so a failed prepare leaves nothing behind. A system package has no
    // incoming copy.
    if (target_.form != InstallForm::system_package) fs::remove_all(incoming(), ec);
    throw InstallError(e.what());
  }
  return h;
}

void LinuxInstaller::hand_over(const Handover& handover, const std::string& version) {
  HelperPlan plan;
  plan.wait_pid = options_.wait_pid;
  plan.log_file = handover.log_file;
  plan.program = target_.program;
  plan.program_args = options_.program_args;
  plan.settle = options_.settle;
  // Only folder and AppImage forms get a swap. Leaving plan.target empty makes the helper only
  // restart the program.
  if (target_.form != InstallForm::system_package) {
    plan.target = target_.location;
    plan.incoming = incoming();
    // Falls back to the same ".backup" name that prepare_folder and prepare_appimage use.
    plan.backup = handover.backup.value_or(with_suffix(target_.location, ".backup"));
  }
  try {
    start_helper(plan, handover.script);
  } catch (const std::exception& e) {
    std::error_code ec;
    // Removes the prepared copy only when there was a swap to prepare.
    if (plan.target) fs::remove_all(plan.incoming, ec);
    throw InstallError(e.what());
  }
  get_logger()->info("[AutoUpdate] Update helper started for {} (log: {})", version,
                     handover.log_file.string());
}

}  // namespace quorvan::update
