/*
 * Provides the helpers used by the release tests. run_program wraps run_subprocess with a timeout
 * and optional extra environment variables. build_package runs scripts/package through run_program
 * and picks the produced file out of the output folder. holds is a plain substring test.
 */
#include "release_fixture.hpp"

#include <gtest/gtest.h>

#include "test_paths.hpp"

namespace quorvan::testing {
namespace fs = std::filesystem;

SubprocessResult run_program(const std::vector<std::string>& argv, int timeout_s,
                             const Environment& extra_env) {
  SubprocessOptions options;
  options.timeout = std::chrono::seconds(timeout_s);
  // Only when extra variables are given is the current environment copied. The extras are then
  // laid over it, replacing any variable of the same name.
  if (!extra_env.empty()) {
    Environment env = current_environment();
    for (const auto& [name, value] : extra_env) env[name] = value;
    options.env = env;
  }
  return run_subprocess(argv, options);
}

fs::path build_package(const fs::path& out, const std::string& form,
                       const std::optional<fs::path>& program, const std::string& version) {
  std::vector<std::string> argv{std::string(QUORVAN_TEST_SOURCE_DIR) + "/scripts/package",
                                "--build-dir",
                                QUORVAN_BUILD_DIR,
                                "--out",
                                out.string(),
                                "--fast",
                                "--forms",
                                form == ".deb" ? "deb" : "folder"};
  if (program) argv.insert(argv.end(), {"--program", program->string()});
  if (!version.empty()) argv.insert(argv.end(), {"--version", version});
  SubprocessResult r = run_program(argv, 600);
  EXPECT_EQ(r.exit_code, 0) << r.stdout_text << r.stderr_text;
  std::error_code ec;
  // The error_code overload makes a missing output folder yield no entries instead of throwing, so
  // the test reaches ADD_FAILURE. The first name that ends with the form and is not a
  // "-debug.tar.gz" archive wins, in directory order.
  for (const auto& entry : fs::directory_iterator(out, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(form) && !name.ends_with("-debug.tar.gz")) return entry.path();
  }
  ADD_FAILURE() << "no " << form << " package in " << out << ":\n" << r.stdout_text;
  return {};
}

bool holds(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace quorvan::testing
