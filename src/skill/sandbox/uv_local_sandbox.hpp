// The local sandbox: one shared virtual environment made and fed by `uv`,
// in the data folder (paths.venv_dir), recreated when the configured Python
// version changes. Scripts run with that environment's interpreter in a
// fresh working folder per run; child processes see only the allow-listed
// environment plus the configuration's `env` entries.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "skill/sandbox/analyzer.hpp"
#include "skill/sandbox/base_sandbox.hpp"

namespace quorvan::skill {

// Network time-out (seconds, as text) handed to uv for installations.
inline constexpr std::string_view UV_HTTP_TIMEOUT = "15";
inline constexpr std::chrono::seconds PIP_BOOTSTRAP_TIMEOUT{60};
// Bytes kept of each output stream of a script run or an installation; the
// rest is read and dropped, and the kept text ends with the mark.
inline constexpr std::size_t SANDBOX_OUTPUT_LIMIT = 1024 * 1024;
inline constexpr std::string_view SANDBOX_TRUNCATION_MARK = "\n... [OUTPUT TRUNCATED]";

// The configuration's `env` entries with scalar values (text, integer, real,
// boolean), names upper-cased, values as text ("True"/"False"); none when the
// configuration is not loaded.
Environment config_env_vars();

class UvLocalSandbox : public BaseSandbox {
 public:
  // Finds uv on PATH, creates the venv when it is missing, has no version
  // marker or was made for another version, writes the pip shim and makes
  // sure pip is installed. Throws SandboxError with the documented messages
  // ("uv is not installed. Please install uv first:\n  <hint>", "venv_dir is
  // not configured", "Failed to create venv: <stderr>", "Python executable
  // not found at <path>"). Reads g_config, which must be loaded. Throws
  // Cancelled when `cancel` fires while the venv is made or pip installed
  // (a half-made venv has no version marker and is made again next time).
  explicit UvLocalSandbox(const CancelToken& cancel = {});

  std::filesystem::path python_executable() const override { return python_; }
  const std::filesystem::path& uv_path() const { return uv_; }
  const std::filesystem::path& venv_dir() const { return venv_; }

  // Allow-listed process environment + configuration variables, then
  // VIRTUAL_ENV, UV_PYTHON, PATH with the venv's bin folder first, then `extra`.
  Environment get_sandbox_env(const Environment& extra = {}) const;

  // The environment uv itself runs with (venv creation, installations).
  Environment uv_env() const;

  // Installs packages into the venv. (true, "") on success, else (false,
  // message); never throws. Timeout default: skills.execution.pip_install_timeout_sec.
  std::pair<bool, std::string> install_python_deps(
      const std::vector<std::string>& packages,
      std::optional<std::chrono::seconds> timeout = std::nullopt, const CancelToken& cancel = {});

  // Package/module presence in this venv (asks its interpreter; cached).
  bool is_installed(const std::string& name, const CancelToken& cancel = {});
  std::vector<std::string> check_missing_dependencies(const std::vector<std::string>& entries,
                                                      const CancelToken& cancel = {});

  SkillExecutionOutcome run_code(const std::string& code, const Skill& skill,
                                 const std::vector<std::string>& deps = {},
                                 const std::string& session_id = "",
                                 const CancelToken& cancel = {}) override;
  SkillExecutionOutcome run(const std::vector<std::string>& command,
                            const RunOptions& options) override;

 private:
  void create_venv(const std::string& version, const CancelToken& cancel);
  void prepare_run_dir(const std::filesystem::path& run_dir, const Skill& skill) const;

  std::filesystem::path uv_;
  std::filesystem::path venv_;
  std::filesystem::path python_;
  std::unique_ptr<PythonPackageProbe> probe_;
};

// A new sandbox on every call; throws SandboxError when construction fails,
// Cancelled when `cancel` fires during it.
std::unique_ptr<UvLocalSandbox> get_sandbox(const CancelToken& cancel = {});

}  // namespace quorvan::skill
