// Installing what a skill's dependency entries miss. Entries are parsed
// ("pip:", "py:", "cli:" or bare, see sandbox/analyzer.hpp): Python packages
// reach the installer in their install form only; missing command-line tools
// are reported, never handed to the package installer.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/cancel.hpp"

namespace quorvan::skill {

class UvLocalSandbox;

class DependencyInstaller {
 public:
  virtual ~DependencyInstaller() = default;
  // The entries, as written and in their order, whose dependency is missing.
  // Asking an interpreter may block; `cancel` ends it (Cancelled).
  virtual std::vector<std::string> missing(const std::vector<std::string>& entries,
                                           const CancelToken& cancel) = 0;
  // Installs Python packages (install forms). (true, "") or (false, message).
  virtual std::pair<bool, std::string> install(const std::vector<std::string>& packages,
                                               std::chrono::seconds timeout,
                                               const CancelToken& cancel) = 0;
};

// Over the local uv sandbox, made on first use (throws SandboxError then
// when uv is missing). Threads: missing() and install() may be called from
// any thread; `mutex_` guards only the making of the sandbox. Calls into the
// sandbox run unlocked: two installs at once both work on the one
// environment.
class SandboxDependencyInstaller : public DependencyInstaller {
 public:
  std::vector<std::string> missing(const std::vector<std::string>& entries,
                                   const CancelToken& cancel) override;
  std::pair<bool, std::string> install(const std::vector<std::string>& packages,
                                       std::chrono::seconds timeout,
                                       const CancelToken& cancel) override;

 private:
  UvLocalSandbox& sandbox(const CancelToken& cancel);
  std::mutex mutex_;
  std::shared_ptr<UvLocalSandbox> sandbox_;
};

// Missing entries split by what can be done about them.
struct MissingDependencies {
  std::vector<std::string> entries;          // as written
  std::vector<std::string> python_packages;  // install forms
  std::vector<std::string> cli_tools;        // program names
};

MissingDependencies classify_missing(const std::vector<std::string>& entries);

}  // namespace quorvan::skill
