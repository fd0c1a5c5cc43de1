// `quorvan verify`: launches the skill verification pipeline of the source
// checkout with the options turned into its argument list, and exits with
// the pipeline's exit code.
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>

#include "cli/commands.hpp"
#include "cli/terminal.hpp"
#include "cli/verify_args.hpp"
#include "util/resources.hpp"

// The process environment, handed unchanged to the spawned pipeline.
extern char** environ;

namespace quorvan::cli {
namespace fs = std::filesystem;

// Mode precedence follows the order of the checks. For example, --exec-only together with
// --download-only passes only "--exec-only", and no mode flag passes "--all".
std::vector<std::string> verify_arguments(const VerifyOptions& o, const std::string& interpreter,
                                          const std::string& script) {
  std::vector<std::string> args = {interpreter, script};
  args.push_back(o.audit_only      ? "--audit-only"
                 : o.exec_only     ? "--exec-only"
                 : o.download_only ? "--download-only"
                                   : "--all");
  args.insert(args.end(),
              {"--sandbox", o.sandbox, "--concurrency", std::to_string(o.concurrency), "--timeout",
               std::to_string(o.timeout), "--test-set", o.test_set, "--cache-dir", o.cache_dir});
  // An empty output path counts as not given, so the pipeline keeps its own default.
  if (o.output && !o.output->empty()) args.insert(args.end(), {"--output", *o.output});
  // A limit of 0 means no limit and is left out; any other value, negative ones included, is
  // passed as given.
  if (o.limit && *o.limit != 0) args.insert(args.end(), {"--limit", std::to_string(*o.limit)});
  if (o.verbose) args.push_back("--verbose");
  return args;
}

fs::path verify_pipeline_path() {
  // A set but empty variable is ignored and falls through to the default.
  if (const char* path = std::getenv("QUORVAN_VERIFY_PIPELINE"); path && *path) return path;
  // The script sits beside the resources folder. With resources at /src/quorvan/resources this
  // gives /src/quorvan/scripts/verify_pipeline.py.
  return resources_dir().parent_path() / "scripts" / "verify_pipeline.py";
}

namespace {

// Runs `args` in the foreground with the terminal inherited; the exit code,
// 128 + the signal number when a signal ended it.
int run_foreground(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // posix_spawnp takes non-const char pointers; argv points into `args`, which stays untouched
  // until the spawn has copied them.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // The p-variant searches PATH for argv[0] ("python3" here) and returns its error number instead
  // of setting errno, hence strerror(rc).
  int rc = ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (rc != 0) {
    throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
  }
  int status = 0;
  // A signal arriving during the wait (such as a resize) only restarts it; any other failure
  // throws.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // For example, an interrupt (signal 2) yields 130, as a shell would report it.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

// Joins with single blanks and no quoting, so it is only fit for display.
std::string join(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

}  // namespace

void register_verify_command(CLI::App& app, int& exit_code, const CliWiring& wiring) {
  auto* cmd = app.add_subcommand(
      "verify", "批量验证 skill: 从 test_set.jsonl 下载 + 安全审查 + 合规审查 + E2B 沙箱执行");
  auto options = std::make_shared<VerifyOptions>();
  cmd->add_flag("--audit-only", options->audit_only, "下载 + 仅静态审查");
  cmd->add_flag("--exec-only", options->exec_only, "下载 + 仅执行验证");
  cmd->add_flag("--download-only", options->download_only, "仅下载 skill");
  cmd->add_option("--sandbox", options->sandbox, "沙箱类型: e2b / local")->capture_default_str();
  cmd->add_option("-c,--concurrency", options->concurrency, "E2B 并发数")->capture_default_str();
  cmd->add_option("-t,--timeout", options->timeout, "单个 skill 超时(秒)")->capture_default_str();
  cmd->add_option("-o,--output", options->output, "报告 JSON 输出路径");
  cmd->add_option("--test-set", options->test_set, "测试集路径")->capture_default_str();
  cmd->add_option("--cache-dir", options->cache_dir, "下载缓存目录")->capture_default_str();
  cmd->add_option("-n,--limit", options->limit, "只处理前 N 个 (调试用)");
  cmd->add_flag("-v,--verbose", options->verbose, "详细输出");
  cmd->callback([&exit_code, &wiring, options] {
    ensure_bootstrapped(wiring);
    fs::path script = verify_pipeline_path();
    std::error_code ec;
    // The error_code overload turns an unreadable path into false instead of an exception, so it
    // is reported as not found with exit code 2.
    if (!fs::is_regular_file(script, ec)) {
      std::cerr << "quorvan verify: pipeline script not found: " << script.string() << "\n";
      exit_code = 2;
      return;
    }
    std::vector<std::string> args = verify_arguments(*options, "python3", script.string());
    Style style(colour_enabled(1));
    // Flushed before the spawn so the line appears ahead of the child's own output on the shared
    // terminal.
    std::cout << style.dim("Running: " + join(args)) << "\n\n" << std::flush;
    exit_code = run_foreground(args);
  });
}

}  // namespace quorvan::cli
