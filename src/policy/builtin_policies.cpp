#define PCRE2_CODE_UNIT_WIDTH 8
#include "policy/builtin_policies.hpp"

#include <pcre2.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/config_manager.hpp"
#include "policy/program_text.hpp"
#include "util/path_within.hpp"
#include "util/paths.hpp"
#include "util/temp_dir.hpp"
#include "util/text.hpp"

namespace quorvan::policy {
namespace fs = std::filesystem;
namespace {

// Destructive commands (list one) and risky ones (list two), matched as
// substrings in any letter case.
constexpr std::array<std::string_view, 29> kDangerousPatterns = {
    "rm -rf /",     "rm -rf /*",    "mkfs",          "dd if=",         ":(){ :|:& };:",
    "format c:",    "format d:",    "rd /s /q c:\\", "rd /s /q \\",    "sudo rm -rf",
    "chmod 777",    "chmod -R 777", "> /dev/sda",    "mv /* ",         "rm -rf ~",
    "rm -rf $HOME", "shutdown",     "reboot",        "init 0",         "init 6",
    "del /f /s /q", "rd /s /q",     "reg delete",    "bcdedit",        "git push --force",
    "git push -f",  "drop table",   "drop database", "truncate table",
};

struct InjectionPattern {
  std::string_view expression;
  bool ignore_case;
};

// Command substitution of curl, encoded or downloaded scripts fed to a
// shell, eval of a quoted string, and escaped bytes.
constexpr std::array<InjectionPattern, 10> kInjectionPatterns = {{
    {R"(\$\(curl\s)", false},
    {R"(`curl\s)", false},
    {R"(base64\s.*\|\s*sh)", false},
    {R"(base64\s.*\|\s*bash)", false},
    {R"(eval\s+["'])", false},
    {R"(\|\s*sh\b)", false},
    {R"(\|\s*bash\b)", false},
    {R"(curl.*\|\s*(sh|bash))", false},
    {R"(wget.*\|\s*(sh|bash))", false},
    {R"(\\x[0-9a-f]{2})", true},
}};

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
using Code = std::unique_ptr<pcre2_code, CodeDeleter>;

// Compiled once; matching with a compiled pattern is safe from any thread.
// Unicode classes as in the pattern language the expressions come from; a
// command that is not valid UTF-8 is still searched.
const std::vector<Code>& injection_codes() {
  static const std::vector<Code> codes = [] {
    std::vector<Code> out;
    for (const auto& pattern : kInjectionPatterns) {
      uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
      if (pattern.ignore_case) options |= PCRE2_CASELESS;
      int error = 0;
      PCRE2_SIZE offset = 0;
      pcre2_code* code =
          pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.expression.data()),
                        pattern.expression.size(), options, &error, &offset, nullptr);
      if (code == nullptr) throw std::logic_error("bad injection pattern");
      out.emplace_back(code);
    }
    return out;
  }();
  return codes;
}

bool found(const pcre2_code* code, std::string_view text) {
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data,
                       nullptr);
  pcre2_match_data_free(data);
  return rc >= 0;
}

bool text_is_dangerous(std::string_view text) {
  const std::string lowered = to_lower_ascii(text);
  for (std::string_view pattern : kDangerousPatterns) {
    if (lowered.find(to_lower_ascii(pattern)) != std::string::npos) return true;
  }
  for (const auto& code : injection_codes()) {
    if (found(code.get(), text)) return true;
  }
  return false;
}

// The text of argument `key`: "" when absent or null, the JSON text of a
// value that is not a string.
std::string text_argument(const ordered_json& args, const char* key) {
  if (!args.is_object()) return "";
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : dump_compact(*it);
}

constexpr std::array<std::string_view, 5> kFileActions = {"edit_file_by_lines", "file_create",
                                                          "read_file", "list_dir", "grep"};

}  // namespace

bool block_dangerous_bash(std::string_view action, const ordered_json& args) {
  if (action != "bash") return true;
  const std::string command = text_argument(args, "command");
  if (text_is_dangerous(command)) return false;
  const std::string input = text_argument(args, "stdin");
  if (input.empty()) return true;
  switch (stdin_role(command)) {
    case StdinRole::kData:
      return true;
    case StdinRole::kPython:
      return !text_is_dangerous(python_shell_text(input));
    case StdinRole::kShell:
    case StdinRole::kOther:
      break;
  }
  return !text_is_dangerous(input);
}

fs::path context_dir() {
  if (g_config.is_loaded()) {
    const auto paths = g_config.paths();
    if (paths->context_dir) return fs::path(*paths->context_dir);
  }
  return PathManager::get_context_dir();
}

bool file_path_allowed(std::string_view path, const fs::path& workspace) {
  if (path.empty()) return true;
  fs::path target(path);
  if (target.is_relative()) target = workspace / target;
  return is_path_within(target, workspace) || is_path_within(target, temp_dir());
}

bool restrict_file_ops(std::string_view action, const ordered_json& args) {
  bool confined = false;
  for (std::string_view file_action : kFileActions) confined = confined || action == file_action;
  if (!confined) return true;
  // grep names its folder "dir_path"; the executor hands the resolved target as "path".
  const char* key =
      action == "grep" && !(args.is_object() && args.contains("path")) ? "dir_path" : "path";
  std::string path;
  if (args.is_object() && args.contains(key) && !args[key].is_null()) {
    if (!args[key].is_string()) throw std::invalid_argument(std::string(key) + " must be a text");
    path = args[key].get<std::string>();
  }
  if (path.empty()) return true;
  const fs::path workspace = g_config.get_workspace_dir();
  if (file_path_allowed(path, workspace)) return true;
  // The scratchpads of the context folder may be read (the system prompt
  // points the model at them), never written.
  if (action == "read_file" || action == "list_dir") {
    fs::path target(path);
    if (target.is_relative()) target = workspace / target;
    return is_path_within(target, context_dir());
  }
  return false;
}

}  // namespace quorvan::policy
