/*
 * Keeps one uv-made virtual environment for skill code and runs code in it. Construction finds uv
 * and recreates the environment when its folder or version marker is missing or names another
 * Python version, then builds a package probe and tries to add pip. install_python_deps and run
 * start children with the allow-listed variables plus the configuration's, under a confinement.
 * run_code chains one execution: working folder, dependency install, copying skill files,
 * snapshot, runner, run, missing-module mapping and artifact collection.
 */
#include "skill/sandbox/uv_local_sandbox.hpp"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>
#include <typeinfo>

#include "config/config_manager.hpp"
#include "policy/confinement.hpp"
#include "skill/platform.hpp"
#include "skill/sandbox/artifact_manager.hpp"
#include "skill/sandbox/uv_tool.hpp"
#include "util/demangle.hpp"
#include "util/files.hpp"
#include "util/logger.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace quorvan::skill {
namespace fs = std::filesystem;

namespace {

std::string to_upper_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// A real number as Python's str() writes it: "2.0", "0.5".
std::string python_float_text(double value) {
  // Integral values keep a ".0" (2 -> "2.0") as Python writes floats; fractional or very large
  // ones go through format_seconds, so 0.5 -> "0.5".
  if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e16) {
    return std::to_string(static_cast<long long>(value)) + ".0";
  }
  return format_seconds(value);
}

fs::path expand_home(const std::string& path) {
  // Only "~" and "~/..." are expanded: "~/venvs/a" becomes $HOME/venvs/a. Other forms, and any
  // path when HOME is unset, are used as written.
  if (path == "~" || path.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    if (home) return fs::path(home) / path.substr(path.size() > 1 ? 2 : 1);
  }
  return fs::path(path);
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string text = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) text += ", ";
    text += "'" + items[i] + "'";
  }
  return text + "]";
}

std::vector<std::string> split_whitespace(std::string_view text) {
  std::vector<std::string> words;
  std::istringstream in{std::string(text)};
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// A variable set to an empty string counts as unset, so an empty index URL adds no flag.
std::optional<std::string> non_empty(const Environment& env, const char* name) {
  auto it = env.find(name);
  if (it == env.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

// Looks only at the folder's direct entries, not below them; a folder that cannot be read counts
// as holding no Python file.
bool holds_python_file(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->path().extension() == ".py" && it->is_regular_file(type_ec)) return true;
  }
  return false;
}

std::shared_ptr<const config::ExecutionConfig> execution_config() {
  auto skills = g_config.skills();
  // The aliasing constructor shares ownership of the whole skills configuration while pointing at
  // its execution part, so that part lives as long as the returned pointer.
  return std::shared_ptr<const config::ExecutionConfig>(skills, &skills->execution);
}

}  // namespace

Environment config_env_vars() {
  Environment vars;
  // Nothing is returned when the configuration is not loaded, when reading its env section throws,
  // or when that section is not an object.
  if (!g_config.is_loaded()) return vars;
  ordered_json env;
  try {
    env = g_config.get_env();
  } catch (const std::exception&) {
    return vars;
  }
  if (!env.is_object()) return vars;
  // Values become the text Python's str() would give: true -> "True", 3 -> "3", 2.0 -> "2.0";
  // nulls, arrays and objects are skipped. Keys that differ only in case map to one name, the
  // later one winning.
  for (const auto& [key, value] : env.items()) {
    std::string name = to_upper_ascii(key);
    if (value.is_string()) {
      vars[name] = value.get<std::string>();
    } else if (value.is_boolean()) {
      vars[name] = value.get<bool>() ? "True" : "False";
    } else if (value.is_number_integer()) {
      vars[name] = value.dump();
    } else if (value.is_number_float()) {
      vars[name] = python_float_text(value.get<double>());
    }
  }
  return vars;
}

std::unique_ptr<UvLocalSandbox> get_sandbox(const CancelToken& cancel) {
  // The provider check runs only with a loaded configuration; its refusal text becomes the
  // SandboxError message.
  if (g_config.is_loaded()) {
    if (auto refusal = config::unsupported_sandbox_provider(execution_config()->sandbox_provider)) {
      throw SandboxError(*refusal);
    }
  }
  return std::make_unique<UvLocalSandbox>(cancel);
}

UvLocalSandbox::UvLocalSandbox(const CancelToken& cancel) {
  auto log = get_logger();
  auto uv = find_uv();
  if (!uv) {
    throw SandboxError("uv is not installed. Please install uv first:\n  " + uv_install_hint());
  }
  uv_ = *uv;
  log->info("Using uv: {}", uv_.string());

  auto paths = g_config.paths();
  if (!paths->venv_dir || paths->venv_dir->empty()) {
    throw SandboxError("venv_dir is not configured");
  }
  venv_ = expand_home(*paths->venv_dir);
  const std::string version = execution_config()->uv_python_version;
  const fs::path marker = venv_ / VERSION_MARKER_NAME;

  std::error_code ec;
  bool create = false;
  // Recreation is chosen when there is no environment folder, no version marker, or a marker whose
  // trimmed text differs from uv_python_version; a marker that cannot be read counts as blank
  // text.
  if (!fs::exists(venv_, ec)) {
    log->info("Virtual environment not found at {}", venv_.string());
    create = true;
  } else if (!fs::exists(marker, ec)) {
    log->info("Version marker not found, recreating venv");
    create = true;
  } else {
    std::string recorded;
    try {
      recorded = strip_whitespace(read_text_file(marker));
    } catch (const std::exception&) {
    }
    if (recorded != version) {
      log->info("Python version changed: {} -> {}", recorded, version);
      create = true;
    }
  }
  if (create) create_venv(version, cancel);

  // Checked after any recreation, so a fresh and a reused environment alike must hold the
  // interpreter; the probe is built only once that interpreter is known.
  python_ = venv_python(venv_);
  if (!fs::exists(python_, ec)) {
    throw SandboxError("Python executable not found at " + python_.string());
  }
  probe_ = std::make_unique<PythonPackageProbe>(python_);

  // The pip shim is optional: failing to write it or make it executable is only logged at debug
  // level.
  try {
    const fs::path shim = pip_shim_path(venv_bin_dir(venv_));
    write_file_atomic(shim, pip_shim_content(python_.string()));
    chmod_executable(shim);
  } catch (const std::exception& e) {
    log->debug("Could not write the pip shim: {}", e.what());
  }
  // pip goes through the same uv installation as other packages, with its own bootstrap timeout;
  // failure is only logged, but a Cancelled from the installation still propagates.
  auto [pip_ok, pip_message] = install_python_deps({"pip"}, PIP_BOOTSTRAP_TIMEOUT, cancel);
  if (!pip_ok) log->debug("Could not install pip into venv (non-fatal)");
  log->info("Sandbox venv ready: {}", venv_.string());
}

void UvLocalSandbox::create_venv(const std::string& version, const CancelToken& cancel) {
  get_logger()->info("Creating venv at {} with Python {}", venv_.string(), version);
  std::error_code ec;
  // Any existing folder is deleted first, errors ignored, so the old environment and its marker
  // are gone before uv starts.
  if (fs::exists(venv_, ec)) fs::remove_all(venv_, ec);
  SubprocessOptions options;
  options.env = uv_env();
  options.timeout = std::chrono::seconds(execution_config()->pip_install_timeout_sec);
  options.cancel = cancel;
  SubprocessResult result;
  try {
    result = run_subprocess({uv_.string(), "venv", venv_.string(), "--python", version}, options);
  } catch (const SubprocessError& e) {
    throw SandboxError(std::string("Failed to create venv: ") + e.what());
  }
  if (!result.ok()) {
    std::string detail = decode_child_output(result.stderr_text);
    if (result.timed_out) detail = "timed out";
    throw SandboxError("Failed to create venv: " + detail);
  }
  // The marker is written only after uv succeeds, so a failed creation leaves no marker and the
  // next construction tries again.
  std::ofstream(venv_ / VERSION_MARKER_NAME, std::ios::binary | std::ios::trunc) << version;
}

Environment UvLocalSandbox::uv_env() const {
  // uv and the build scripts of the packages it installs see the allow-listed
  // variables (UV_* and PIP_* included) and the configuration's, nothing else.
  Environment env = filter_env_by_whitelist();
  for (auto& [name, value] : config_env_vars()) env[name] = value;
  return env;
}

Environment UvLocalSandbox::get_sandbox_env(const Environment& extra) const {
  Environment env = filter_env_by_whitelist();
  for (auto& [name, value] : config_env_vars()) env[name] = value;
  // VIRTUAL_ENV and UV_PYTHON are set after the configuration's variables, so only `extra` can
  // override them.
  env["VIRTUAL_ENV"] = venv_.string();
  env["UV_PYTHON"] = python_.string();
  std::string path;
  if (auto it = env.find("PATH"); it != env.end()) {
    path = it->second;
  } else if (const char* own = std::getenv("PATH")) {
    path = own;
  }
  // The environment's bin folder goes first, so a bare "python" or "pip" resolves there: PATH
  // "/usr/bin" becomes "<bin>:/usr/bin". PATH falls back to this process's value when the
  // allow-list dropped it.
  env["PATH"] = venv_bin_dir(venv_).string() + ":" + path;
  for (const auto& [name, value] : extra) env[name] = value;
  return env;
}

std::pair<bool, std::string> UvLocalSandbox::install_python_deps(
    const std::vector<std::string>& packages, std::optional<std::chrono::seconds> timeout,
    const CancelToken& cancel) {
  if (packages.empty()) return {true, ""};
  auto log = get_logger();
  const std::chrono::seconds limit =
      timeout.value_or(std::chrono::seconds(execution_config()->pip_install_timeout_sec));

  // Entries may carry the manifest's prefixes; uv gets the install forms and
  // never a command-line tool.
  auto [requirements, tools] = split_dependencies(packages);

  Environment env = uv_env();
  // Set after the configuration's variables, so this value overrides any UV_HTTP_TIMEOUT they
  // carry.
  env["UV_HTTP_TIMEOUT"] = std::string(UV_HTTP_TIMEOUT);
  log->info("[UV Mirror] UV_PIP_INDEX_URL: {}",
            non_empty(env, "UV_PIP_INDEX_URL").value_or("Not set"));
  log->info("[UV Mirror] PIP_INDEX_URL: {}", non_empty(env, "PIP_INDEX_URL").value_or("Not set"));

  if (!requirements.empty()) {
    std::vector<std::string> command{uv_.string(), "pip", "install", "--python", python_.string()};
    // The uv-specific variable wins over the pip one; extra URLs are split on whitespace, so "a b"
    // gives --extra-index-url a --extra-index-url b.
    auto index = non_empty(env, "UV_PIP_INDEX_URL");
    if (!index) index = non_empty(env, "PIP_INDEX_URL");
    if (index) {
      command.push_back("--index-url");
      command.push_back(*index);
    }
    auto extra = non_empty(env, "UV_PIP_EXTRA_INDEX_URL");
    if (!extra) extra = non_empty(env, "PIP_EXTRA_INDEX_URL");
    if (extra) {
      for (const auto& url : split_whitespace(*extra)) {
        command.push_back("--extra-index-url");
        command.push_back(url);
      }
    }
    command.insert(command.end(), requirements.begin(), requirements.end());

    SubprocessOptions options;
    options.env = std::move(env);
    options.timeout = limit;
    options.cancel = cancel;
    options.stdout_limit = SANDBOX_OUTPUT_LIMIT;
    options.stderr_limit = SANDBOX_OUTPUT_LIMIT;
    std::string failure;
    try {
      // Package names come from the model: the installation (and the build
      // scripts it runs) writes only to the environment and the caches.
      const policy::ConfinedRun confinement(std::nullopt, venv_);
      confinement.apply(options);
      SubprocessResult result = run_subprocess(command, options);
      // A timeout message lists the entries exactly as the caller gave them, prefixes included; a
      // non-zero exit reports uv's standard error truncated to INSTALL_STDERR_TRUNCATE_LEN.
      if (result.timed_out) {
        failure = "Timeout (" + std::to_string(limit.count()) +
                  "s) installing dependencies: " + quoted_list(packages);
      } else if (result.exit_code != 0) {
        failure = "uv pip install failed: " + utf8_truncate(decode_child_output(result.stderr_text),
                                                            INSTALL_STDERR_TRUNCATE_LEN);
      }
    } catch (const Cancelled&) {
      // Cancellation passes through; every other std::exception becomes a failed result carrying
      // its text.
      throw;
    } catch (const std::exception& e) {
      failure = std::string("Error installing dependencies: ") + e.what();
    }
    if (!failure.empty()) {
      log->warn("{}", failure);
      return {false, failure};
    }
  }
  // Tools are reported only after any requirements were installed: a list holding a command-line
  // tool always returns false, and a list of tools alone never starts uv.
  if (!tools.empty()) {
    std::string failure = "Command-line tools cannot be installed with uv pip install: ";
    for (std::size_t i = 0; i < tools.size(); ++i) failure += (i ? ", " : "") + tools[i];
    log->warn("{}", failure);
    return {false, failure};
  }
  return {true, ""};
}

bool UvLocalSandbox::is_installed(const std::string& name, const CancelToken& cancel) {
  return probe_->is_installed(name, cancel);
}

std::vector<std::string> UvLocalSandbox::check_missing_dependencies(
    const std::vector<std::string>& entries, const CancelToken& cancel) {
  return skill::check_missing_dependencies(entries, *probe_, {}, cancel);
}

SkillExecutionOutcome UvLocalSandbox::run(const std::vector<std::string>& command,
                                          const RunOptions& options) {
  SkillExecutionOutcome outcome;
  outcome.skill_name = options.skill_name;
  if (options.check_syntax) {
    std::optional<PythonSyntaxError> syntax;
    try {
      syntax = check_python_syntax(python_, *options.check_syntax, options.cancel);
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      // The interpreter reports the error itself when the code runs.
      get_logger()->debug("Syntax check skipped: {}", e.what());
    }
    if (syntax) {
      outcome.error =
          "SyntaxError at line " + std::to_string(syntax->line) + ": " + syntax->message;
      outcome.error_type = ErrorType::INPUT_INVALID;
      return outcome;
    }
  }
  // With path validation on, the working folder must lie inside the data folder or the temporary
  // folder; otherwise the run fails before starting, with no error type set.
  if (g_config.paths()->path_validation_enabled) {
    if (!is_path_within(options.cwd, g_config.get_data_dir()) &&
        !is_path_within(options.cwd, temp_dir())) {
      outcome.error = "Sandbox: cwd '" + options.cwd.string() + "' is outside safe boundaries";
      return outcome;
    }
  }
  Environment extra;
  if (options.pythonpath) extra["PYTHONPATH"] = *options.pythonpath;
  Environment env = get_sandbox_env(extra);
  for (const auto& [name, value] : options.env) env[name] = value;

  SubprocessOptions process;
  process.cwd = options.cwd;
  process.env = std::move(env);
  process.cancel = options.cancel;
  process.stdout_limit = SANDBOX_OUTPUT_LIMIT;
  process.stderr_limit = SANDBOX_OUTPUT_LIMIT;
  if (options.timeout) {
    process.timeout = std::chrono::milliseconds(std::llround(*options.timeout * 1000.0));
  }
  SubprocessResult result;
  try {
    const policy::ConfinedRun confinement(std::nullopt, venv_);
    confinement.apply(process);
    result = run_subprocess(command, process);
  } catch (const SubprocessError& e) {
    outcome.error = e.what();
    return outcome;
  } catch (const policy::ConfinementError& e) {
    outcome.error = e.what();
    return outcome;
  }
  // The truncation mark is appended before judging, so it shows in the result, warning or error
  // text.
  if (result.stdout_truncated) result.stdout_text += SANDBOX_TRUNCATION_MARK;
  if (result.stderr_truncated) result.stderr_text += SANDBOX_TRUNCATION_MARK;
  if (result.timed_out) {
    outcome.error = "Execution timed out after " + format_seconds(*options.timeout) + "s";
    // A timeout takes precedence over exit code and output: "Execution timed out after 30s".
    return outcome;
  }
  return judge_run(result.exit_code, decode_child_output(result.stdout_text),
                   decode_child_output(result.stderr_text), options.skill_name);
}

void UvLocalSandbox::prepare_run_dir(const fs::path& run_dir, const Skill& skill) const {
  bool copied_scripts = false;
  // Scripts come from the source's scripts subfolder only when it directly holds a .py file; its
  // contents land in the working folder's root, links copied as links.
  if (skill.source_dir && !skill.source_dir->empty()) {
    const fs::path source(*skill.source_dir);
    const fs::path scripts = source / "scripts";
    std::error_code ec;
    const auto options = fs::copy_options::recursive | fs::copy_options::overwrite_existing |
                         fs::copy_options::copy_symlinks;
    if (fs::is_directory(scripts, ec) && holds_python_file(scripts)) {
      fs::copy(scripts, run_dir, options);
      copied_scripts = true;
    }
    // references and assets keep their own subfolders; a copy error throws and ends the run as an
    // internal error in run_code.
    for (const char* name : {"references", "assets"}) {
      if (fs::is_directory(source / name, ec)) {
        fs::create_directories(run_dir / name);
        fs::copy(source / name, run_dir / name, options);
      }
    }
  }
  // The skill's in-memory files are written only when no scripts folder was copied; each name is
  // resolved lexically against the working folder.
  if (!copied_scripts) {
    const fs::path root = run_dir.lexically_normal();
    for (const auto& [name, text] : skill.files) {
      const fs::path target = (run_dir / name).lexically_normal();
      auto relative = target.lexically_relative(root);
      // Names that are absolute or lead outside the folder are skipped: "lib/a.py" is written,
      // "../x.py" and "lib/../../x.py" are not.
      if (fs::path(name).is_absolute() || relative.empty() || *relative.begin() == "..") {
        get_logger()->warn("Skipping skill file outside the working folder: {}", name);
        continue;
      }
      fs::create_directories(target.parent_path());
      std::ofstream(target, std::ios::binary | std::ios::trunc) << text;
    }
  }
  std::vector<fs::path> folders{run_dir};
  std::error_code ec;
  // Links to folders are left out, so folders reached through a link get no __init__.py.
  for (fs::recursive_directory_iterator it(run_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) folders.push_back(it->path());
  }
  // Existing __init__.py files are kept; the working folder always gets one and a subfolder only
  // when it directly holds a .py file, so imports through PYTHONPATH see them as regular packages.
  for (const auto& folder : folders) {
    const fs::path init = folder / "__init__.py";
    if (fs::exists(init, ec)) continue;
    if (folder == run_dir || holds_python_file(folder)) std::ofstream(init, std::ios::binary);
  }
}

SkillExecutionOutcome UvLocalSandbox::run_code(const std::string& code, const Skill& skill,
                                               const std::vector<std::string>& deps,
                                               const std::string& session_id,
                                               const CancelToken& cancel) {
  auto log = get_logger();
  const std::string session = session_id.empty() ? "default" : session_id;
  // step names the stage under way; the final catch puts it into the error text, e.g. "... while
  // writing the runner for skill 'x'".
  std::string step = "creating the working folder";
  try {
    const fs::path run_dir = ArtifactManager::create_run_dir(skill.name, session);

    if (!deps.empty()) {
      step = "installing dependencies";
      std::string listed;
      for (const auto& dep : deps) listed += (listed.empty() ? "" : ", ") + dep;
      log->info("Installing dependencies for '{}': {}", skill.name, listed);
      // Dependencies are installed before the working folder is filled; a failure returns
      // DEPENDENCY_ERROR with the entries and uv's message.
      auto [ok, message] = install_python_deps(
          deps, std::chrono::seconds(execution_config()->pip_install_timeout_sec), cancel);
      if (!ok) {
        SkillExecutionOutcome failed;
        failed.skill_name = skill.name;
        failed.error = "Failed to install dependencies: " + message;
        failed.error_type = ErrorType::DEPENDENCY_ERROR;
        failed.error_detail = ordered_json{{"deps", deps}, {"message", message}};
        return failed;
      }
    }

    step = "preparing the working folder";
    prepare_run_dir(run_dir, skill);
    // Taken after the skill's files are copied, so they never count as artifacts; the runner
    // written next is new to it, and is_ignored drops it at collection.
    const FileSnapshot before = ArtifactManager::snapshot(run_dir);

    step = "writing the runner";
    const fs::path runner = run_dir / RUNNER_FILE_NAME;
    {
      std::ofstream out(runner, std::ios::binary | std::ios::trunc);
      out << code;
      if (!out) throw std::runtime_error("Cannot write " + runner.string());
    }
    log->info("Sandbox executing '{}' in {}", skill.name, run_dir.string());

    step = "running the code";
    RunOptions options;
    options.cwd = run_dir;
    // PYTHONPATH is the working folder, so the runner can import the copied scripts and the
    // packages marked by __init__.py.
    options.pythonpath = run_dir.string();
    options.timeout = static_cast<double>(execution_config()->timeout_sec);
    options.skill_name = skill.name;
    options.check_syntax = code;
    options.cancel = cancel;
    SkillExecutionOutcome outcome = run({python_.string(), runner.string()}, options);

    // An error text naming a missing module, e.g. "No module named 'yaml.x'", becomes
    // DEPENDENCY_ERROR for "yaml" with the hint "uv pip install yaml"; run's error text holds
    // standard error or output.
    if (!outcome.success) {
      auto module =
          outcome.error ? extract_missing_module_from_error(*outcome.error) : std::nullopt;
      if (module) {
        const std::string hint = "uv pip install " + *module;
        SkillExecutionOutcome missing;
        missing.skill_name = skill.name;
        missing.result = outcome.result;
        missing.error = "Missing module '" + *module + "'. Run: " + hint;
        missing.error_type = ErrorType::DEPENDENCY_ERROR;
        missing.error_detail = ordered_json{{"deps", ordered_json::array({*module})},
                                            {"install_hint", hint},
                                            {"message", *outcome.error}};
        return missing;
      }
      return outcome;
    }

    // Artifacts are collected only after success; a failed run leaves its new files in the working
    // folder.
    step = "collecting artifacts";
    outcome.artifacts =
        ArtifactManager::collect_local_artifacts(run_dir, before, skill.name, session);
    log->info("Sandbox success for '{}'", skill.name);
    return outcome;
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    const std::string text = exception_type_name(e) + ": " + e.what() + "\n  while " + step +
                             " for skill '" + skill.name + "' (UvLocalSandbox::run_code)";
    SkillExecutionOutcome failed;
    failed.skill_name = skill.name;
    failed.error = text;
    failed.error_type = ErrorType::INTERNAL_ERROR;
    failed.error_detail = ordered_json{{"message", text}};
    return failed;
  }
}

}  // namespace quorvan::skill
