/*
 * Parses skill dependency entries into Python packages and command-line tools, and asks a Python
 * interpreter which packages are absent and whether source code parses. Both probes run the
 * interpreter with `-I` as a subprocess in the temp directory, with a filtered environment and a
 * 30-second limit. They report through stdout: a JSON list of missing names, or an exit code of 3
 * with "line\nmessage". PythonPackageProbe caches only names found installed, under its mutex.
 * Also extracts a top-level module name from import error text and checks that a SKILL.md front
 * matter has the name and description keys.
 */
#include "skill/sandbox/analyzer.hpp"

#include <array>

#include "skill/frontmatter.hpp"
#include "skill/platform.hpp"
#include "util/json_util.hpp"
#include "util/regex.hpp"
#include "util/subprocess.hpp"
#include "util/text.hpp"

namespace quorvan::skill {
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kProbeTimeout{30};

// Asks the interpreter which names it cannot import and has no distribution for.
constexpr const char* kMissingProbe = R"PY(
import sys, json, importlib.util, importlib.metadata as metadata
missing = []
for name in sys.argv[1:]:
    found = False
    if all(part.isidentifier() for part in name.split(".")):
        try:
            found = importlib.util.find_spec(name) is not None
        except Exception:
            found = False
    if not found:
        try:
            metadata.distribution(name)
            found = True
        except Exception:
            found = False
    if not found:
        missing.append(name)
print(json.dumps(missing))
)PY";

// Parses stdin to a syntax tree (flag 0x400: PyCF_ONLY_AST) without
// importing anything, so the check costs little more than a bare start.
constexpr const char* kSyntaxProbe = R"PY(
import sys
try:
    compile(sys.stdin.buffer.read(), "<unknown>", "exec", 0x400, True)
except SyntaxError as e:
    sys.stdout.write("%d\n%s" % (e.lineno or 0, e.msg))
    sys.exit(3)
except ValueError as e:
    sys.stdout.write("0\n%s" % (e,))
    sys.exit(3)
)PY";

SubprocessOptions probe_options(const CancelToken& cancel) {
  SubprocessOptions options;
  options.cancel = cancel;
  options.cwd = fs::path(temp_dir());
  options.env = filter_env_by_whitelist();
  options.timeout = kProbeTimeout;
  return options;
}

// Callers pass only entries that start with a prefix ending in ':', so the colon is always found.
std::string trimmed_after_colon(std::string_view entry) {
  return trim_ascii(entry.substr(entry.find(':') + 1));
}

}  // namespace

// Cuts at the first extras or version marker and trims: "requests[socks]>=2.0" gives "requests".
// Text with no marker is only trimmed.
std::string strip_version_extras(std::string_view requirement) {
  std::size_t cut = requirement.find_first_of("[=<>!~");
  return trim_ascii(requirement.substr(0, cut));
}

// Prefixes match case-insensitively, but the values are taken from the original text. "pip:
// numpy>=1.2" gives a Python name "numpy" with install text "numpy>=1.2", "cli: git" gives the
// tool "git", and an unprefixed "ffmpeg" (any case) becomes a CLI tool. Blank input or an empty
// value leaves a default-constructed entry.
DependencyEntry parse_dependency(std::string_view raw) {
  std::string entry = trim_ascii(raw);
  DependencyEntry dep;
  if (entry.empty()) return dep;
  std::string lower = to_lower_ascii(entry);
  if (lower.starts_with("cli:")) {
    std::string tool = trimmed_after_colon(entry);
    if (!tool.empty()) dep = {DependencyKind::kCli, tool, tool};
  } else if (lower.starts_with("pip:")) {
    std::string requirement = trimmed_after_colon(entry);
    std::string name = strip_version_extras(requirement);
    if (!name.empty()) dep = {DependencyKind::kPython, name, requirement};
  } else if (lower.starts_with("py:")) {
    std::string module = trimmed_after_colon(entry);
    if (!module.empty()) dep = {DependencyKind::kPython, module, module};
  } else {
    std::string name = strip_version_extras(entry);
    if (name.empty()) return dep;
    dep = {to_lower_ascii(name) == "ffmpeg" ? DependencyKind::kCli : DependencyKind::kPython, name,
           entry};
  }
  return dep;
}

DependencyKinds split_dependencies(const std::vector<std::string>& entries) {
  DependencyKinds out;
  for (const auto& entry : entries) {
    DependencyEntry dep = parse_dependency(entry);
    // Python packages keep their install text with the version, while tools keep only their name.
    if (dep.kind == DependencyKind::kPython) out.python_packages.push_back(dep.install);
    if (dep.kind == DependencyKind::kCli) out.cli_tools.push_back(dep.name);
  }
  return out;
}

PythonPackageProbe::PythonPackageProbe(fs::path python) : python_(std::move(python)) {}

bool PythonPackageProbe::is_installed(const std::string& name, const CancelToken& cancel) {
  return missing({name}, cancel).empty();
}

std::set<std::string> PythonPackageProbe::missing(const std::vector<std::string>& names,
                                                  const CancelToken& cancel) {
  std::vector<std::string> ask;
  {
    std::lock_guard lock(mutex_);
    for (const auto& name : names) {
      // Only names already seen installed are skipped. Names that were absent last time are asked
      // about again, so newly installed packages are picked up.
      if (!name.empty() && !installed_.contains(name)) ask.push_back(name);
    }
  }
  if (ask.empty()) return {};
  std::vector<std::string> argv{python_.string(), "-I", "-c", kMissingProbe};
  argv.insert(argv.end(), ask.begin(), ask.end());
  // The mutex is not held during the subprocess, so concurrent calls may probe the same name. A
  // non-zero exit, timeout or cancellation becomes a runtime_error.
  SubprocessResult result = run_subprocess(argv, probe_options(cancel));
  if (!result.ok()) {
    throw std::runtime_error("Cannot ask " + python_.string() + " for installed packages: " +
                             trim_ascii(decode_child_output(result.stderr_text)));
  }
  std::set<std::string> absent;
  for (const auto& item : parse_json_text(result.stdout_text, "package probe")) {
    absent.insert(item.get<std::string>());
  }
  std::lock_guard lock(mutex_);
  for (const auto& name : ask) {
    if (!absent.contains(name)) installed_.insert(name);
  }
  return absent;
}

std::vector<std::string> check_missing_dependencies(const std::vector<std::string>& entries,
                                                    PythonPackageProbe& probe,
                                                    const CliCheck& cli_available,
                                                    const CancelToken& cancel) {
  std::vector<DependencyEntry> parsed;
  std::vector<std::string> python_names;
  for (const auto& entry : entries) {
    parsed.push_back(parse_dependency(entry));
    if (parsed.back().kind == DependencyKind::kPython) python_names.push_back(parsed.back().name);
  }
  std::set<std::string> absent = probe.missing(python_names, cancel);
  std::vector<std::string> result;
  // `parsed` stays index-aligned with `entries`, so the original entry text is returned for each
  // missing dependency.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const DependencyEntry& dep = parsed[i];
    if (dep.kind == DependencyKind::kNone || dep.name.empty()) continue;
    // A caller-supplied CLI check replaces the search-path lookup when one is given.
    bool missing = dep.kind == DependencyKind::kCli
                       ? !(cli_available ? cli_available(dep.name) : on_search_path(dep.name))
                       : absent.contains(dep.name);
    if (missing) result.push_back(entries[i]);
  }
  return result;
}

std::optional<std::string> extract_missing_module_from_error(std::string_view error_text) {
  if (error_text.empty()) return std::nullopt;
  static const std::array<Regex, 6> patterns = {
      Regex(R"(no module named ['"]([^'"]+)['"])", {.ignore_case = true}),
      Regex(R"(module not found: ['"]([^'"]+)['"])", {.ignore_case = true}),
      Regex(R"(no module named (\S+))", {.ignore_case = true}),
      Regex(R"(importerror: cannot import name ['"]([^'"]+)['"])", {.ignore_case = true}),
      Regex(R"(cannot import name ['"]([^'"]+)['"])", {.ignore_case = true}),
      Regex(R"(module\s+['"]([^'"]+)['"]\s+has no attribute)", {.ignore_case = true}),
  };
  // Patterns are tried in order, quoted forms before the bare "no module named X". Only the part
  // before the first dot is returned: "No module named 'foo.bar'" gives "foo".
  for (const Regex& pattern : patterns) {
    auto groups = pattern.find(error_text);
    if (!groups || (*groups)[1].empty()) continue;
    const std::string& name = (*groups)[1];
    return name.substr(0, name.find('.'));
  }
  return std::nullopt;
}

std::optional<PythonSyntaxError> check_python_syntax(const fs::path& python,
                                                     const std::string& code,
                                                     const CancelToken& cancel) {
  SubprocessOptions options = probe_options(cancel);
  options.input = code;
  SubprocessResult result =
      run_subprocess({python.string(), "-I", "-S", "-c", kSyntaxProbe}, options);
  // A timeout counts as a failure even when the exit code reads 0.
  if (result.exit_code == 0 && !result.timed_out) return std::nullopt;
  if (result.exit_code == 3) {
    const std::string report = decode_child_output(result.stdout_text);
    const std::size_t newline = report.find('\n');
    PythonSyntaxError error;
    try {
      error.line = std::stoi(report.substr(0, newline));
    } catch (const std::exception&) {
    }
    error.message = newline == std::string::npos ? "" : report.substr(newline + 1);
    return error;
  }
  // Any other exit code means the check itself could not run, which is distinct from a syntax
  // error.
  throw std::runtime_error("Cannot check syntax with " + python.string() + ": " +
                           trim_ascii(decode_child_output(result.stderr_text)));
}

// The front matter must parse to a YAML mapping holding both "name" and "description". Their
// values are not checked.
bool validate_skill_md(std::string_view text) {
  auto match = extract_frontmatter(text);
  if (!match) return false;
  auto mapping = parse_yaml_mapping(match->yaml, "SKILL.md");
  if (!mapping.ok() || !mapping.value().is_object()) return false;
  return mapping.value().contains("name") && mapping.value().contains("description");
}

}  // namespace quorvan::skill
