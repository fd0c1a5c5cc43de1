/*
 * Runs the program under test as a child process with a sixty-second limit and collects its exit
 * code and both output streams. The constructor writes an executable uv script into the fixture's
 * bin folder and puts that folder first on PATH. quorvan and replay pick the binary and both go
 * through run. log_file finds the log in the data folder's logs directory.
 */
#include "cli_fixture.hpp"

#include <sys/stat.h>

#include <cstdlib>

namespace quorvan::testing {
namespace fs = std::filesystem;

CliTest::CliTest() {
  fs::path uv = bin_.path() / "uv";
  write_file(uv, "#!/bin/sh\necho 'uv 0.0.0'\n");
  ::chmod(uv.c_str(), 0755);
  // When PATH is unset, /usr/bin:/bin is used after the bin folder.
  const char* path = std::getenv("PATH");
  path_.emplace("PATH", bin_.path().string() + ":" + (path ? path : "/usr/bin:/bin"));
}

CliRun CliTest::run(const std::string& program, const std::vector<std::string>& args,
                    const std::optional<std::string>& input) {
  // argv[0] is the program path, followed by the arguments in order.
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  SubprocessOptions options;
  options.input = input;
  options.timeout = std::chrono::seconds(60);
  SubprocessResult r = run_subprocess(argv, options);
  return {r.exit_code, r.stdout_text, r.stderr_text};
}

CliRun CliTest::quorvan(const std::vector<std::string>& args,
                        const std::optional<std::string>& input) {
  return run(QUORVAN_CLI_PATH, args, input);
}

CliRun CliTest::replay(const std::vector<std::string>& args,
                       const std::optional<std::string>& input) {
  return run(QUORVAN_REPLAY_CLI_PATH, args, input);
}

void CliTest::configure_local_model() {
  CliRun r = quorvan({"config", "set", "llm.profiles.default.base_url", "http://127.0.0.1:9/v1"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
}

fs::path CliTest::log_file() const {
  // Returns the first directory entry whose name starts with 'app_', or an empty path when none
  // does.
  for (const auto& entry : fs::directory_iterator(data_dir() / "logs")) {
    if (entry.path().filename().string().rfind("app_", 0) == 0) return entry.path();
  }
  return {};
}

}  // namespace quorvan::testing
