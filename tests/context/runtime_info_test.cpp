/*
 * Checks the three ways probe_python_version reaches an answer: a virtual environment's
 * pyvenv.cfg, read without running anything; the python3 on PATH, run once and then cached until
 * that file changes; and nothing when no interpreter is found. FakePython puts a shell-script
 * python3 alone on PATH that prints a chosen version and appends a line to a log on each run, so
 * runs() counts real executions. Each test sets up TempHome first, and the cache file one test
 * damages sits under that home.
 */
#include "context/runtime_info.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"
#include "util/files.hpp"

namespace quorvan::context {
namespace {

namespace fs = std::filesystem;
using quorvan::testing::ScopedEnv;
using quorvan::testing::TempDir;
using quorvan::testing::TempHome;
using quorvan::testing::write_file;

// A python3 on its own PATH that answers `version` and counts its runs.
class FakePython {
 public:
  // PATH points only at the fake's bin folder, so no other python3 on the machine can answer.
  explicit FakePython(const std::string& version) : path_("PATH", bin().string()) {
    set_version(version);
  }
  void set_version(const std::string& version) {
    write_file(bin() / "python3", "#!/bin/sh\necho run >> '" + runs_file().string() +
                                      "'\necho 'Python " + version + "'\n");
    fs::permissions(bin() / "python3", fs::perms::owner_all);
  }
  int runs() const {
    if (!fs::exists(runs_file())) return 0;
    const std::string text = read_text_file(runs_file());
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }

 private:
  fs::path bin() const { return dir_.path() / "bin"; }
  fs::path runs_file() const { return dir_.path() / "runs.txt"; }
  // Declared before path_ so the folder exists when the constructor calls bin(), and so PATH is
  // restored before the folder is removed.
  TempDir dir_;
  ScopedEnv path_;
};

TEST(PythonVersionProbe, AVenvAnswersFromItsConfigurationWithoutRunning) {
  TempHome home;
  FakePython python("3.99.1");
  TempDir venv;
  // The venv's own interpreter exits with an error if run, so the expected version can only come
  // from pyvenv.cfg.
  write_file(venv.path() / "bin" / "python", "#!/bin/sh\nexit 1\n");
  fs::permissions(venv.path() / "bin" / "python", fs::perms::owner_all);
  write_file(venv.path() / "pyvenv.cfg", "home = /usr/bin\nversion_info = 3.12.4.final.0\n");
  EXPECT_EQ(probe_python_version(venv.path()), "3.12.4.final.0");
  EXPECT_EQ(python.runs(), 0);
}

TEST(PythonVersionProbe, TheSearchPathInterpreterIsAskedOnceAndAskedAgainWhenItChanges) {
  TempHome home;
  FakePython python("3.99.1");
  TempDir no_venv;
  EXPECT_EQ(probe_python_version(no_venv.path() / "missing"), "3.99.1");
  EXPECT_EQ(probe_python_version(no_venv.path() / "missing"), "3.99.1");
  EXPECT_EQ(python.runs(), 1);  // the second answer came from the cache

  python.set_version("3.100.0");  // a different file: asked again
  EXPECT_EQ(probe_python_version(no_venv.path() / "missing"), "3.100.0");
  EXPECT_EQ(python.runs(), 2);

  // A damaged cache file is only a reason to ask.
  write_file(home.path() / ".cache" / "quorvan" / "python-version.json", "{not json");
  EXPECT_EQ(probe_python_version(no_venv.path() / "missing"), "3.100.0");
  EXPECT_EQ(python.runs(), 3);
}

TEST(PythonVersionProbe, NoInterpreterGivesNothing) {
  TempHome home;
  TempDir empty;
  ScopedEnv path("PATH", empty.path().string());
  EXPECT_EQ(probe_python_version(empty.path() / "missing"), std::nullopt);
}

}  // namespace
}  // namespace quorvan::context
