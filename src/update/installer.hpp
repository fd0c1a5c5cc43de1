// Installing a verified package on Linux, by the form the program is
// installed in:
//   folder    bin/, lib/ and resources/ under one folder: a ".tar.gz" of that
//             layout is unpacked into the sibling "<folder>.new";
//   appimage  one AppImage file (APPIMAGE is set): a ".AppImage" package is
//             written beside it as "<file>.new";
//   system    a system package under /usr or /opt: a ".deb" or ".rpm" is
//             installed through pkexec and its exit code awaited.
// The first two are finished by the helper (install_helper.hpp) after the
// program has exited; a system package only needs the restart.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "util/cancel.hpp"

namespace quorvan::update {

enum class InstallForm { folder, appimage, system_package };

struct InstallTarget {
  InstallForm form = InstallForm::folder;
  // The program started after the update: the folder's bin/<name>, the
  // AppImage file, or the system package's executable.
  std::filesystem::path program;
  // What is replaced: the folder or the AppImage file (unused for system
  // packages).
  std::filesystem::path location;
};

// Where the running program is installed: from its executable's path and
// the APPIMAGE variable. A text says why this copy cannot update itself (a
// build tree, an unknown layout).
std::variant<InstallTarget, std::string> detect_install_target(
    const std::filesystem::path& executable, const std::optional<std::string>& appimage);
// The same for this process (/proc/self/exe and the environment).
std::variant<InstallTarget, std::string> detect_running_install_target();

// A failed installation step, with the message shown after "Install failed: ".
class InstallError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct InstallerOptions {
  std::filesystem::path temp_dir;         // the helper's script and log
  int wait_pid = 0;                       // the process the helper waits for
  std::chrono::seconds settle{3};         // see HelperPlan
  std::vector<std::string> program_args;  // the restarted program's arguments
};

// What the helper will do once the program has exited.
struct Handover {
  std::filesystem::path log_file;
  std::optional<std::filesystem::path> backup;  // kept until the new version runs
  std::filesystem::path script;
};

class LinuxInstaller {
 public:
  LinuxInstaller(InstallTarget target, InstallerOptions options);

  // Puts the new copy in place beside the installed one (or installs the
  // system package) without touching the running program. Throws
  // InstallError; nothing is left behind then.
  Handover prepare(const std::filesystem::path& package, const std::string& version,
                   const CancelToken& cancel = {});
  // Starts the helper for a prepared installation. Throws InstallError (the
  // prepared copy is removed).
  void hand_over(const Handover& handover, const std::string& version);

 private:
  Handover prepare_folder(const std::filesystem::path& package, const std::string& version);
  Handover prepare_appimage(const std::filesystem::path& package, const std::string& version);
  Handover prepare_system(const std::filesystem::path& package, const std::string& version,
                          const CancelToken& cancel);
  Handover handover_for(const std::string& version, std::optional<std::filesystem::path> backup);
  std::filesystem::path incoming() const;

  InstallTarget target_;
  InstallerOptions options_;
};

// The package's extension, lower-cased, keeping ".tar.gz" whole.
std::string package_extension(const std::filesystem::path& package);

}  // namespace quorvan::update
