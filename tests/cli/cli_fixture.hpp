// Running the `quorvan` program (or its build with a scripted agent) as a
// child process in a temporary HOME with a stand-in `uv` on PATH.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "test_paths.hpp"
#include "util/json_util.hpp"
#include "util/subprocess.hpp"

namespace quorvan::testing {

struct CliRun {
  int status = -1;
  std::string out;
  std::string err;
};

class CliTest : public ::testing::Test {
 protected:
  CliTest();

  // Runs the real program with `args`.
  CliRun quorvan(const std::vector<std::string>& args,
                 const std::optional<std::string>& input = std::nullopt);
  // Runs the program wired with the scripted agent of replay_cli.
  CliRun replay(const std::vector<std::string>& args,
                const std::optional<std::string>& input = std::nullopt);
  CliRun run(const std::string& program, const std::vector<std::string>& args,
             const std::optional<std::string>& input);

  // Makes the active profile usable (a local server address).
  void configure_local_model();

  std::filesystem::path data_dir() const { return home_.path() / "quorvan"; }
  std::filesystem::path log_file() const;
  std::filesystem::path db_file() const { return data_dir() / "db" / "quorvan.db"; }

  TempHome home_;
  TempDir bin_;
  std::optional<ScopedEnv> path_;
  ScopedEnv no_colour_{"NO_COLOR", std::nullopt};
  ScopedEnv columns_{"COLUMNS", "80"};
};

}  // namespace quorvan::testing
