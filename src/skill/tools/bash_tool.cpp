/*
 * Runs a shell command for a skill and turns its result into text. bash_tool first refuses an
 * unsupported sandbox provider, then either runs one of the program's own commands directly, or
 * builds the child's environment, resolves its working folder, points python and pip words at the
 * sandbox interpreter, adds mirror index options to uv pip install, and runs bash or sh -c under
 * the skill's confinement. Both paths share the timeout, output caps and result_text formatting.
 * Cancelled propagates; any other error becomes an "ERR:" string.
 */
#include "skill/tools/bash_tool.hpp"

#include <cctype>
#include <sstream>

#include "config/config_manager.hpp"
#include "policy/confinement.hpp"
#include "skill/platform.hpp"
#include "skill/sandbox/uv_local_sandbox.hpp"
#include "skill/tools/program_command.hpp"
#include "util/logger.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace quorvan::skill {
namespace fs = std::filesystem;

namespace {

// The cast to unsigned char keeps std::isspace defined for bytes above 127, such as those of UTF-8
// text.
bool is_space(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// Counts code points, not bytes; longer text is cut to BASH_OUTPUT_LIMIT code points and ends with
// "\n... [STDOUT TRUNCATED]" for the STDOUT marker.
std::string cap_output(std::string text, std::string_view marker) {
  if (utf8_length(text) <= BASH_OUTPUT_LIMIT) return text;
  return utf8_truncate(text, BASH_OUTPUT_LIMIT) + "\n... [" + std::string(marker) + " TRUNCATED]";
}

// Strings pass as they are, booleans become "True" or "False", anything else its JSON text: 8080
// gives "8080", [1,2] gives "[1,2]".
std::string env_value_text(const ordered_json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return value.dump();
}

// An empty value counts as unset, so an empty UV_PYTHON turns no rewrite on.
std::optional<std::string> env_non_empty(const Environment& env, const char* name) {
  auto it = env.find(name);
  if (it == env.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

}  // namespace

// Later layers override earlier ones: whitelisted process variables, then the sandbox's variables
// (or config_env_vars when no sandbox can be had), then non-null entries of the config's env, then
// the call's own. Cancelled is rethrown so a cancel during sandbox set-up stops the call rather
// than falling back.
Environment build_sandbox_env(const std::optional<Environment>& extra, const CancelToken& cancel) {
  Environment env = filter_env_by_whitelist();
  try {
    auto sandbox = get_sandbox(cancel);
    for (const auto& [name, value] : sandbox->get_sandbox_env()) env[name] = value;
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    get_logger()->debug("No sandbox environment for bash: {}", e.what());
    for (const auto& [name, value] : config_env_vars()) env[name] = value;
  }
  if (g_config.is_loaded()) {
    ordered_json entries = g_config.get_env();
    if (entries.is_object()) {
      for (const auto& [name, value] : entries.items()) {
        if (!value.is_null()) env[name] = env_value_text(value);
      }
    }
  }
  if (extra) {
    for (const auto& [name, value] : *extra) env[name] = value;
  }
  return env;
}

// Replaces python3, python, py or pip at a word start with the quoted interpreter, pip becoming
// `"<python>" -m pip`. With python /s/bin/python, "pip install x && python3 run.py" becomes
// "\"/s/bin/python\" -m pip install x && \"/s/bin/python\" run.py". A word fits only when followed
// by the end, white space, or "-m" and white space, so "pytest" is left alone.
std::string rewrite_python_command(std::string_view command, const std::string& python) {
  static constexpr std::string_view kWords[] = {"python3", "python", "py", "pip"};
  const std::string quoted = "\"" + python + "\"";
  std::string out;
  out.reserve(command.size() + python.size());
  std::size_t i = 0;
  // Plain white space alone never sets this flag: only the start and the first word after ; & or |
  // count, so the python in "echo python" is kept.
  bool word_may_start = true;  // at the start, or after ; & | and white space
  while (i < command.size()) {
    if (word_may_start) {
      bool replaced = false;
      for (std::string_view word : kWords) {
        if (command.substr(i, word.size()) != word) continue;
        std::size_t after = i + word.size();
        bool fits = after == command.size() || is_space(command[after]) ||
                    (command.substr(after, 2) == "-m" && after + 2 < command.size() &&
                     is_space(command[after + 2]));
        if (!fits) continue;
        out += word == "pip" ? quoted + " -m pip" : quoted;
        i = after;
        replaced = true;
        break;
      }
      word_may_start = false;
      if (replaced) continue;
    }
    const char c = command[i];
    out += c;
    ++i;
    // The spaces after a separator are copied here so the next word check starts at the word's
    // first letter; with "&&" the flag is set again by the second "&".
    if (c == ';' || c == '&' || c == '|') {
      word_may_start = true;
      while (i < command.size() && is_space(command[i])) out += command[i++];
    }
  }
  return out;
}

// Returns the command unchanged when it has no "uv pip install" or already names --index-url, or
// when no index variable is set. With index M and extra "E1 E2", "uv pip install numpy" becomes
// "uv pip install --index-url \"M\" --extra-index-url \"E1\" --extra-index-url \"E2\" numpy".
std::string rewrite_uv_pip_command(std::string_view command, const Environment& env) {
  if (command.find("uv pip install") == std::string_view::npos ||
      command.find("--index-url") != std::string_view::npos) {
    return std::string(command);
  }
  auto index = env_non_empty(env, "UV_PIP_INDEX_URL");
  if (!index) index = env_non_empty(env, "PIP_INDEX_URL");
  if (!index) return std::string(command);
  auto extra = env_non_empty(env, "UV_PIP_EXTRA_INDEX_URL");
  if (!extra) extra = env_non_empty(env, "PIP_EXTRA_INDEX_URL");
  std::string mirror = "--index-url \"" + *index + "\"";
  if (extra) {
    std::istringstream words(*extra);
    for (std::string url; words >> url;) mirror += " --extra-index-url \"" + url + "\"";
  }
  static const Regex install(R"((uv\s+pip\s+install)(\s+)(.*))");
  std::string out;
  std::size_t start = 0;
  // The loop runs while start <= size, so a trailing newline yields a last, empty line and every
  // newline of the command is kept.
  while (start <= command.size()) {
    std::size_t end = command.find('\n', start);
    const bool last = end == std::string_view::npos;
    std::string_view line = command.substr(start, (last ? command.size() : end) - start);
    if (auto spans = install.find_spans(line)) {
      auto part = [&](int group) {
        auto [b, e] = (*spans)[group];
        return line.substr(b, e - b);
      };
      out.append(line.substr(0, (*spans)[0].first));
      out.append(part(1)).append(part(2)).append(mirror).append(" ").append(part(3));
      out.append(line.substr((*spans)[0].second));
    } else {
      out.append(line);
    }
    if (last) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

namespace {

// The tool's answer for a finished command.
std::string result_text(const SubprocessResult& result, std::int64_t timeout_sec) {
  // A timeout takes precedence over any output or exit code.
  if (result.timed_out) {
    return "ERR: Command timed out after " + std::to_string(timeout_sec) +
           "s. If starting a server, run it in background with '" + background_hint() + "'";
  }
  const std::string out =
      cap_output(strip_whitespace(decode_child_output(result.stdout_text)), "STDOUT");
  const std::string err =
      cap_output(strip_whitespace(decode_child_output(result.stderr_text)), "STDERR");
  // A failed command shows both streams even when empty; a successful one shows stdout only, so
  // exit 0 with only stderr gives "SUCCESS: (No output)".
  if (result.exit_code != 0) {
    return "EXIT CODE: " + std::to_string(result.exit_code) + "\nSTDOUT:\n" + out + "\nSTDERR:\n" +
           err;
  }
  return out.empty() ? "SUCCESS: (No output)" : "STDOUT:\n" + out;
}

void limit_output(SubprocessOptions& options, std::int64_t timeout_sec, const CancelToken& cancel) {
  // Timeout and cancel apply to both the program's own commands and shell commands.
  options.timeout = std::chrono::seconds(timeout_sec);
  options.cancel = cancel;
  // Enough bytes for BASH_OUTPUT_LIMIT code points; the rest is dropped as
  // it arrives, so a flood of output costs no memory.
  options.stdout_limit = 4 * BASH_OUTPUT_LIMIT + 4;
  options.stderr_limit = 4 * BASH_OUTPUT_LIMIT + 4;
}

// One of the program's own commands (program_command.hpp): the `quorvan`
// executable with this process's environment, unconfined, no shell.
std::string run_own_command(const ProgramCommand& command, std::int64_t timeout_sec,
                            const ToolContext& context) {
  // The working folder is the workspace only when the config is loaded and that folder exists; no
  // environment or confinement is set on these options.
  SubprocessOptions options;
  if (g_config.is_loaded()) {
    std::error_code ec;
    const fs::path workspace = g_config.get_workspace_dir();
    if (fs::is_directory(workspace, ec)) options.cwd = workspace;
  }
  options.input = command.input;
  limit_output(options, timeout_sec, context.cancel);
  const std::vector<std::string> argv = program_command_argv(command);
  std::string shown = "quorvan";
  // The logged line joins the arguments with spaces and adds no quoting.
  for (const auto& arg : command.args) shown += " " + arg;
  QLOG_INFO("Program command from a skill: {}", shown);
  return result_text(run_subprocess(argv, options), timeout_sec);
}

}  // namespace

// The timeout defaults to 300 seconds when no config is loaded. Program commands are recognised
// before any environment or path work, and a refusal string from the matcher is returned as it is.
std::string bash_tool(const BashArgs& args, const ToolContext& context) {
  try {
    if (g_config.is_loaded()) {
      if (auto refusal =
              config::unsupported_sandbox_provider(g_config.skills()->execution.sandbox_provider)) {
        return "ERR: " + *refusal;
      }
    }
    std::int64_t timeout_sec = 300;
    if (g_config.is_loaded()) timeout_sec = g_config.skills()->execution.bash_timeout_sec;
    if (auto own = match_program_command(args.command, args.stdin_text)) {
      if (const auto* refused = std::get_if<std::string>(&*own)) return *refused;
      return run_own_command(std::get<ProgramCommand>(*own), timeout_sec, context);
    }
    Environment env = build_sandbox_env(args.env, context.cancel);
    fs::path cwd;
    if (args.work_dir) {
      // work_dir is resolved against base_dir; without work_dir, "." is resolved against base_dir,
      // or with no base at all.
      cwd = resolve_tool_path(*args.work_dir, args.base_dir, PathAccess::kRead, context);
    } else if (args.base_dir) {
      cwd = resolve_tool_path(".", args.base_dir, PathAccess::kRead, context);
    } else {
      cwd = resolve_tool_path(".", std::nullopt, PathAccess::kRead, context);
    }
    std::string command = args.command;
    if (auto python = env_non_empty(env, "UV_PYTHON")) {
      command = rewrite_python_command(command, *python);
    }
    // Runs after the python rewrite, which leaves "uv pip install" intact because the pip there
    // follows only a space, never a separator.
    command = rewrite_uv_pip_command(command, env);

    // Not a login shell: a login shell's profile resets PATH and would drop
    // the sandbox's bin folder and the bundled uv from it.
    std::vector<std::string> argv = has_bash() ? std::vector<std::string>{"bash", "-c", command}
                                               : std::vector<std::string>{"sh", "-c", command};
    SubprocessOptions options;
    options.cwd = cwd;
    options.env = std::move(env);
    options.input = args.stdin_text;
    limit_output(options, timeout_sec, context.cancel);
    const policy::ConfinedRun confinement(context.skill_dir);
    // The confinement built from the skill's folder is applied to the options, so it governs only
    // shell commands, not the program's own ones.
    confinement.apply(options);
    return result_text(run_subprocess(argv, options), timeout_sec);
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    return std::string("ERR: bash execution failed: ") + e.what();
  }
}

}  // namespace quorvan::skill
