/*
 * Exercises the platform helpers used to run skills: virtual-environment layout and pip shims for
 * each OS family, script-extension detection from a PATHEXT-style list, the environment
 * allow-list, symlink-aware path containment, PATH lookups that drive install and background
 * hints, and decoding of child output. Several cases set or unset PATH or PATHEXT through
 * ScopedEnv for the rest of the enclosing scope, so the later expectations in those tests depend
 * on that value.
 */
#include "skill/platform.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "support/temp_dir.hpp"

namespace quorvan::skill {
namespace {

namespace fs = std::filesystem;
using quorvan::testing::ScopedEnv;
using quorvan::testing::TempDir;
using quorvan::testing::write_file;

TEST(Platform, VenvLayoutPerFamily) {
  const fs::path venv = "/data/venv";
  // POSIX venvs keep executables under bin with no suffix; Windows uses Scripts and python.exe,
  // and its pip shim is a .bat file.
  EXPECT_EQ(venv_python(venv, OsFamily::kPosix), "/data/venv/bin/python");
  EXPECT_EQ(venv_python(venv, OsFamily::kWindows), "/data/venv/Scripts/python.exe");
  EXPECT_EQ(pip_shim_path(venv_bin_dir(venv, OsFamily::kPosix), OsFamily::kPosix),
            "/data/venv/bin/pip");
  EXPECT_EQ(pip_shim_path(venv_bin_dir(venv, OsFamily::kWindows), OsFamily::kWindows),
            "/data/venv/Scripts/pip.bat");
}

TEST(Platform, ScriptExtensions) {
  using Set = std::set<std::string>;
  // Only runnable script types are kept: .COM and .EXE drop out, the rest are lower-cased, and .py
  // is present in each result.
  EXPECT_EQ(detect_script_extensions(".COM;.EXE;.BAT;.CMD;.PS1", OsFamily::kWindows),
            (Set{".py", ".bat", ".cmd", ".ps1"}));
  // On POSIX the list argument is ignored and .sh joins .py.
  EXPECT_EQ(detect_script_extensions("", OsFamily::kPosix), (Set{".py", ".sh"}));
  ScopedEnv unset("PATHEXT", std::nullopt);
  // With no arguments PATHEXT is read from the process: unset gives the POSIX set, while a set
  // value is parsed as a Windows list, here split on ':' too, so .BAT survives and .EXE is
  // dropped.
  EXPECT_EQ(detect_script_extensions(), (Set{".py", ".sh"}));
  ScopedEnv set("PATHEXT", ".BAT:.EXE");
  EXPECT_EQ(detect_script_extensions(), (Set{".py", ".bat"}));
}

TEST(Platform, EnvironmentAllowList) {
  // The source mixes allowed names (PATH, the two index URLs, the packaged flag, SystemRoot) with
  // key and token names and near misses such as UVX and HOME_DIR.
  EnvMap source = {
      {"UV_INDEX_URL", "u"},          {"PIP_INDEX_URL", "p"}, {"QUORVAN_PACKAGED", "1"},
      {"SystemRoot", "C:"},           {"SYSTEMROOT", "C:"},   {"PATH", "/bin"},
      {"OPENAI_API_KEY", "k"},        {"systemroot", "c"},    {"UVX", "x"},
      {"AWS_SECRET_ACCESS_KEY", "s"}, {"GITHUB_TOKEN", "t"},  {"HOME_DIR", "h"}};
  EnvMap kept = filter_env_by_whitelist(source);
  // SystemRoot and SYSTEMROOT both pass while systemroot does not, and UVX fails although
  // UV_INDEX_URL passes, so a shared prefix alone does not admit a name.
  EXPECT_EQ(kept, (EnvMap{{"PATH", "/bin"},
                          {"PIP_INDEX_URL", "p"},
                          {"QUORVAN_PACKAGED", "1"},
                          {"SYSTEMROOT", "C:"},
                          {"SystemRoot", "C:"},
                          {"UV_INDEX_URL", "u"}}));
  // The input map is left with all 12 entries; only the returned map is filtered.
  EXPECT_EQ(source.size(), 12u);
}

TEST(Platform, ProcessEnvironmentSecretsNeverPass) {
  // With no argument the filter reads the real process environment; the API_KEY name set here is
  // dropped while HTTPS_PROXY passes.
  ScopedEnv key("QV_TEST_API_KEY", "secret");
  ScopedEnv proxy("HTTPS_PROXY", "http://proxy:3128");
  EnvMap kept = filter_env_by_whitelist();
  EXPECT_FALSE(kept.contains("QV_TEST_API_KEY"));
  EXPECT_EQ(kept["HTTPS_PROXY"], "http://proxy:3128");
}

TEST(Platform, AllowedNamesHoldingCredentialsDoNotPass) {
  // Names the allow-list would admit are still dropped when they end in KEY, SECRET or TOKEN, or
  // when a proxy URL carries user info before the host.
  EnvMap source = {{"QUORVAN_API_KEY", "k"},
                   {"QUORVAN_FEISHU_SECRET", "s"},
                   {"HTTPS_PROXY", "http://user:pw@proxy:3128"},
                   {"HTTP_PROXY", "http://proxy:3128/path@x"},
                   {"UV_PUBLISH_TOKEN", "t"},
                   {"QUORVAN_PACKAGED", "1"},
                   {"NO_PROXY", "localhost"}};
  // In HTTP_PROXY the '@' comes after the first '/' of the path, so it is not user info and the
  // value passes.
  EXPECT_EQ(filter_env_by_whitelist(source), (EnvMap{{"HTTP_PROXY", "http://proxy:3128/path@x"},
                                                     {"NO_PROXY", "localhost"},
                                                     {"QUORVAN_PACKAGED", "1"}}));
}

TEST(Platform, PathContainment) {
  TempDir tmp;
  const fs::path work = tmp.path() / "work";
  fs::create_directories(work / "sub");
  fs::create_directories(tmp.path() / "work2");
  fs::create_directories(tmp.path() / "elsewhere");
  // link-out leads from inside work to a sibling tree and link-in leads from outside into
  // work/sub, so containment must be judged on resolved paths, not on the spelled ones.
  fs::create_directory_symlink(tmp.path() / "elsewhere", work / "link-out");
  fs::create_directory_symlink(work / "sub", tmp.path() / "link-in");

  EXPECT_TRUE(is_path_within(work, work));
  EXPECT_TRUE(is_path_within(work / "sub", work));
  EXPECT_TRUE(is_path_within(work / "sub" / "new-file.txt", work));
  // sub/.. returns to work, so x is inside; a file that does not exist yet is accepted.
  EXPECT_TRUE(is_path_within(work / "sub" / ".." / "x", work));
  EXPECT_TRUE(is_path_within(tmp.path() / "link-in" / "f", work));
  // work2 shares the text prefix "work", so the check has to compare whole path components.
  EXPECT_FALSE(is_path_within(tmp.path() / "work2", work));
  EXPECT_FALSE(is_path_within(work / ".." / "work2", work));
  EXPECT_FALSE(is_path_within(work / "link-out" / "f", work));
  // An empty path is never reported as inside.
  EXPECT_FALSE(is_path_within("", work));
}

TEST(Platform, PipShimRunsTheVenvInterpreter) {
  // The Windows shim quotes the interpreter path and forwards every argument with %*.
  EXPECT_EQ(pip_shim_content("C:\\venv\\Scripts\\python.exe", OsFamily::kWindows),
            "@echo off\n\"C:\\venv\\Scripts\\python.exe\" -m pip %*\n");
  TempDir tmp;
  // A stand-in interpreter that prints its arguments.
  const fs::path python = tmp.path() / "bin" / "python";
  // The script prints each argument in brackets, so the output file shows exactly how the shim
  // split them.
  write_file(python, "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done\n");
  ASSERT_TRUE(chmod_executable(python));
  const fs::path shim = pip_shim_path(tmp.path() / "bin");
  write_file(shim, pip_shim_content(python.string()));
  ASSERT_TRUE(chmod_executable(shim));
  struct stat st {};
  ASSERT_EQ(::stat(shim.c_str(), &st), 0);
  // chmod_executable leaves permission bits 0755.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  const fs::path out = tmp.path() / "out.txt";
  // The single-quoted 'two words' must reach the interpreter as one argument, after -m pip.
  const std::string command = shim.string() + " install 'two words' > " + out.string();
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(quorvan::testing::read_file(out), "[-m]\n[pip]\n[install]\n[two words]\n");
}

TEST(Platform, SearchPathAndHints) {
  TempDir tmp;
  write_file(tmp.path() / "bash", "#!/bin/sh\n");
  chmod_executable(tmp.path() / "bash");
  {
    // With only bash on PATH the hints take the POSIX form: nohup backgrounding and the curl
    // installer.
    ScopedEnv path("PATH", tmp.path().string());
    EXPECT_TRUE(has_bash());
    EXPECT_FALSE(has_powershell());
    EXPECT_EQ(background_hint(), "nohup ... &");
    EXPECT_EQ(uv_install_hint(), "curl -LsSf https://astral.sh/uv/install.sh | sh");
  }
  {
    // PATH now names a directory that does not exist, so bash is not found and the background hint
    // falls back to start /b.
    ScopedEnv path("PATH", (tmp.path() / "none").string());
    EXPECT_FALSE(has_bash());
    EXPECT_EQ(background_hint(), "start /b ...");
  }
  write_file(tmp.path() / "pwsh", "#!/bin/sh\n");
  chmod_executable(tmp.path() / "pwsh");
  ScopedEnv path("PATH", tmp.path().string());
  // Once pwsh is on PATH the uv hint switches to the PowerShell installer although bash is still
  // found, so PowerShell takes precedence for this hint.
  EXPECT_EQ(uv_install_hint(), "powershell -c \"irm https://astral.sh/uv/install.ps1 | iex\"");
}

TEST(Platform, ChildOutputIsDecodedWithReplacement) {
  // The invalid byte 0xFF becomes U+FFFD, which is EF BF BD in UTF-8; valid multi-byte UTF-8
  // passes through unchanged.
  EXPECT_EQ(decode_child_output("ok \xff end"), "ok \xEF\xBF\xBD end");
  EXPECT_EQ(decode_child_output("Grüße"), "Grüße");
}

}  // namespace
}  // namespace quorvan::skill
