/*
 * Implements the sandbox-backed installer. Each call first obtains the one local uv sandbox, made
 * lazily under the mutex with the caller's cancel token, then forwards to it outside the lock.
 * classify_missing splits entries into Python install forms and tool names and keeps the
 * originals.
 */
#include "skill/provider/dependency_installer.hpp"

#include "skill/sandbox/analyzer.hpp"
#include "skill/sandbox/uv_local_sandbox.hpp"

namespace quorvan::skill {

UvLocalSandbox& SandboxDependencyInstaller::sandbox(const CancelToken& cancel) {
  std::lock_guard lock(mutex_);
  // If get_sandbox throws, sandbox_ stays null and the next call tries again.
  if (!sandbox_) sandbox_ = get_sandbox(cancel);
  return *sandbox_;
}

std::vector<std::string> SandboxDependencyInstaller::missing(
    const std::vector<std::string>& entries, const CancelToken& cancel) {
  return sandbox(cancel).check_missing_dependencies(entries, cancel);
}

std::pair<bool, std::string> SandboxDependencyInstaller::install(
    const std::vector<std::string>& packages, std::chrono::seconds timeout,
    const CancelToken& cancel) {
  return sandbox(cancel).install_python_deps(packages, timeout, cancel);
}

MissingDependencies classify_missing(const std::vector<std::string>& entries) {
  auto [python_packages, cli_tools] = split_dependencies(entries);
  return {entries, std::move(python_packages), std::move(cli_tools)};
}

}  // namespace quorvan::skill
