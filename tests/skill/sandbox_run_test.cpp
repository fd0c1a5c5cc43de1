/*
 * Runs the uv-backed local sandbox end to end. Each fixture test gets a SandboxHome and a sandbox
 * from get_sandbox(), and home.set() changes the configuration the sandbox reads. The tests cover
 * several areas: reuse of the shared venv and its pip shim, filtering of the child environment,
 * artifact collection in run_code, and how failures are sorted into syntax, dependency,
 * stderr-warning, error-output, timeout and exit-code outcomes. They also cover cwd validation and
 * installing wheels from a package index served by a local HTTP server.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "local_http_server.hpp"
#include "sandbox_fixture.hpp"
#include "skill/platform.hpp"
#include "skill/sandbox/uv_local_sandbox.hpp"
#include "support/temp_dir.hpp"
#include "util/subprocess.hpp"

namespace quorvan::skill {
namespace {

namespace fs = std::filesystem;
using quorvan::testing::read_file;
using quorvan::testing::ScopedEnv;
using quorvan::testing::TempDir;
using quorvan::testing::write_file;
using testing::LocalHttpServer;
using testing::SandboxHome;

// Builds the smallest Skill the sandbox accepts; source_dir keeps its default when no folder is
// given.
Skill make_skill(const std::string& name, std::optional<fs::path> dir = std::nullopt) {
  Skill skill;
  skill.name = name;
  skill.description = "test skill";
  if (dir) skill.source_dir = dir->string();
  return skill;
}

// Members are initialised in declaration order, so home is in place before get_sandbox() reads its
// configuration.
class SandboxRunTest : public ::testing::Test {
 protected:
  SandboxHome home;
  std::unique_ptr<UvLocalSandbox> sandbox = get_sandbox();
};

TEST_F(SandboxRunTest, ReusesTheVenvAndWritesThePipShim) {
  // The configured venv is a symlink. The sandbox is expected to adopt it with Python 3.12 as it
  // stands rather than rebuild it.
  const fs::path venv = *g_config.paths()->venv_dir;
  EXPECT_EQ(sandbox->venv_dir(), venv);
  EXPECT_EQ(sandbox->python_executable(), venv_python(venv));
  EXPECT_EQ(read_file(venv / ".python-version"), "3.12");
  EXPECT_TRUE(fs::is_symlink(venv));  // not recreated
  const fs::path shim = venv / "bin" / "pip";
  // stat() exposes the permission bits; masking with 0777 drops the file-type bits so only
  // rwxr-xr-x is compared.
  struct stat st {};
  ASSERT_EQ(::stat(shim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The shim's --version output has to mention the venv path, which shows the pip it forwards to
  // belongs to that venv.
  SubprocessResult r = run_subprocess({shim.string(), "--version"});
  EXPECT_TRUE(r.ok()) << r.stderr_text;
  EXPECT_NE(r.stdout_text.find(venv.string()), std::string::npos) << r.stdout_text;
}

TEST_F(SandboxRunTest, ChildEnvironmentIsAllowListedPlusConfiguration) {
  // The variable exists in the test process only for this scope. It must not reach the child,
  // whose environment is built from an allow list.
  ScopedEnv secret("QV_TEST_SECRET_API_KEY", "secret");
  // Expected mapping for config "env" entries: keys are upper-cased and scalars become
  // Python-style text (true gives "True", 2.0 gives "2.0"). Null and nested values are dropped.
  home.set("env", {{"my_mirror", "https://mirror"},
                   {"flag", true},
                   {"count", 3},
                   {"ratio", 2.0},
                   {"nothing", nullptr},
                   {"nested", {{"a", 1}}}});
  // Extra variables passed here are merged in next to VIRTUAL_ENV, UV_PYTHON and PATH.
  Environment env = sandbox->get_sandbox_env({{"EXTRA", "1"}});
  EXPECT_FALSE(env.contains("QV_TEST_SECRET_API_KEY"));
  EXPECT_EQ(env["MY_MIRROR"], "https://mirror");
  EXPECT_EQ(env["FLAG"], "True");
  EXPECT_EQ(env["COUNT"], "3");
  EXPECT_EQ(env["RATIO"], "2.0");
  EXPECT_FALSE(env.contains("NOTHING"));
  EXPECT_FALSE(env.contains("NESTED"));
  EXPECT_EQ(env["EXTRA"], "1");
  EXPECT_EQ(env["VIRTUAL_ENV"], sandbox->venv_dir().string());
  EXPECT_EQ(env["UV_PYTHON"], sandbox->python_executable().string());
  // The trailing ':' makes sure venv/bin is a whole leading PATH entry, not just a prefix of a
  // longer one.
  EXPECT_TRUE(env["PATH"].starts_with((sandbox->venv_dir() / "bin").string() + ":"));
  // The environment for uv commands gets the same filtering and configured variables.
  Environment uv = sandbox->uv_env();
  EXPECT_FALSE(uv.contains("QV_TEST_SECRET_API_KEY"));
  EXPECT_EQ(uv["MY_MIRROR"], "https://mirror");
}

TEST_F(SandboxRunTest, NewFilesBecomeArtifactsChangedOnesDoNot) {
  TempDir skill_dir;
  write_file(skill_dir.path() / "scripts" / "main.py", "print('helper')\n");
  write_file(skill_dir.path() / "scripts" / "data.txt", "old\n");
  // The script writes relative to the working folder, which holds copies of the skill's scripts.
  // data.txt already exists there, so rewriting it is a change, while result.csv and
  // charts/plot.txt are new files.
  const std::string code =
      "import os\n"
      "open('data.txt', 'w').write('changed')\n"
      "open('result.csv', 'w').write('a,b\\n1,2\\n')\n"
      "os.makedirs('charts', exist_ok=True)\n"
      "open('charts/plot.txt', 'w').write('plot')\n"
      "print('done')\n";
  // No arguments, session "sess1"; artifacts are expected under that session's outputs folder.
  SkillExecutionOutcome o =
      sandbox->run_code(code, make_skill("maker", skill_dir.path()), {}, "sess1");
  ASSERT_TRUE(o.success) << o.error.value_or("");
  EXPECT_EQ(o.result, "done");
  EXPECT_FALSE(o.warning);
  // Only the two new files count, listed in path order: "charts/plot.txt" sorts before
  // "result.csv".
  ASSERT_EQ(o.artifacts.size(), 2u);
  EXPECT_TRUE(o.artifacts[0].ends_with("charts/plot.txt"));
  EXPECT_TRUE(o.artifacts[1].ends_with("result.csv"));
  // The artifact path points at a readable copy holding what the script wrote.
  EXPECT_EQ(read_file(o.artifacts[1]), "a,b\n1,2\n");
  const fs::path outputs = home.workspace() / "sessions" / "sess1" / "outputs";
  EXPECT_TRUE(fs::path(o.artifacts[1]).string().starts_with(outputs.string()));
}

TEST_F(SandboxRunTest, SkillScriptsAndFilesAreImportable) {
  TempDir skill_dir;
  write_file(skill_dir.path() / "scripts" / "helper.py", "def greet():\n    return 'hi'\n");
  write_file(skill_dir.path() / "scripts" / "pkg" / "mod.py", "NAME = 'mod'\n");
  write_file(skill_dir.path() / "references" / "guide.md", "guide text\n");
  // Checks several things: helper.py and pkg/mod.py import from the working folder, references/
  // sits beside them, and an empty __init__.py exists at the top and in pkg.
  const std::string code =
      "import os, helper\n"
      "from pkg import mod\n"
      "print(helper.greet(), mod.NAME, open('references/guide.md').read().strip(),\n"
      "      os.path.exists('__init__.py'), os.path.getsize('__init__.py'),\n"
      "      os.path.exists('pkg/__init__.py'))\n";
  // With no session given, the run uses the "default" session.
  SkillExecutionOutcome o = sandbox->run_code(code, make_skill("importer", skill_dir.path()));
  ASSERT_TRUE(o.success) << o.error.value_or("");
  EXPECT_EQ(o.result, "hi mod guide text True 0 True");

  Skill generated = make_skill("generated");
  // A skill without a folder supplies its files inline. The "../escape.py" entry tries to climb
  // out of the folder it is written into.
  generated.files = {{"lib/util.py", "X = 5\n"}, {"../escape.py", "X = 6\n"}};
  o = sandbox->run_code("from lib import util\nprint(util.X)\n", generated);
  ASSERT_TRUE(o.success) << o.error.value_or("");
  EXPECT_EQ(o.result, "5");
  // The climbing entry must not show up in the default session's sandbox folder.
  EXPECT_FALSE(fs::exists(home.workspace() / "sessions" / "default" / "sandbox" / "escape.py"));
}

TEST_F(SandboxRunTest, SyntaxErrorNeverStartsTheScript) {
  const std::string code = "open('ran.txt', 'w').write('x')\nprint((1\n";
  SkillExecutionOutcome o = sandbox->run_code(code, make_skill("broken"));
  EXPECT_FALSE(o.success);
  EXPECT_EQ(o.error_type, ErrorType::INPUT_INVALID);
  // The message carries the parser's own wording and line number, and the outcome is INPUT_INVALID
  // with no result.
  EXPECT_EQ(o.error, "SyntaxError at line 2: '(' was never closed");
  EXPECT_TRUE(o.result.is_null());
  EXPECT_TRUE(o.artifacts.empty());
}

TEST_F(SandboxRunTest, MissingModuleIsADependencyError) {
  SkillExecutionOutcome o =
      sandbox->run_code("import qv_not_installed_mod.sub\n", make_skill("needs"));
  EXPECT_FALSE(o.success);
  EXPECT_EQ(o.error_type, ErrorType::DEPENDENCY_ERROR);
  EXPECT_EQ(o.error,
            "Missing module 'qv_not_installed_mod'. Run: uv pip install qv_not_installed_mod");
  // error_detail repeats the dependency list and the install hint, and keeps the interpreter's
  // original "No module named" message.
  ASSERT_TRUE(o.error_detail);
  EXPECT_EQ((*o.error_detail)["deps"], ordered_json::array({"qv_not_installed_mod"}));
  EXPECT_EQ((*o.error_detail)["install_hint"], "uv pip install qv_not_installed_mod");
  EXPECT_NE((*o.error_detail)["message"].get<std::string>().find("No module named"),
            std::string::npos);
}

TEST_F(SandboxRunTest, StandardErrorOnSuccessIsAWarningAndKeepsArtifacts) {
  // The script exits normally but writes traceback-like text to stderr. That should give a
  // warning, not a failure.
  const std::string code =
      "import sys\n"
      "open('kept.txt', 'w').write('k')\n"
      "sys.stderr.write('Traceback (most recent call last):\\n  handled\\n')\n"
      "print('ok')\n";
  SkillExecutionOutcome o = sandbox->run_code(code, make_skill("noisy"));
  ASSERT_TRUE(o.success) << o.error.value_or("");
  EXPECT_EQ(o.result, "ok");
  ASSERT_TRUE(o.warning);
  // The warning carries a fixed prefix followed by the stderr text.
  EXPECT_TRUE(o.warning->starts_with("Execution stderr indicates error:\nTraceback")) << *o.warning;
  ASSERT_EQ(o.artifacts.size(), 1u);
  EXPECT_TRUE(o.artifacts[0].ends_with("kept.txt"));
}

TEST_F(SandboxRunTest, OutputThatReportsAnErrorFails) {
  // A clean exit still fails when stdout reports "Error:". The artifacts are then dropped and no
  // error_type is set.
  SkillExecutionOutcome o = sandbox->run_code(
      "open('x.txt', 'w').write('x')\nprint('Error: bad input')\n", make_skill("reporter"));
  EXPECT_FALSE(o.success);
  EXPECT_EQ(o.error, "Execution output indicates error:\nError: bad input");
  EXPECT_TRUE(o.artifacts.empty());
  EXPECT_FALSE(o.error_type);
}

TEST_F(SandboxRunTest, RunTimesOut) {
  // A one-second limit keeps the test short.
  home.set("skills.execution.timeout_sec", 1);
  const auto start = std::chrono::steady_clock::now();
  // The spawned `sleep` inherits the child's output, so the 10-second bound checks that the call
  // returns without waiting for that grandchild.
  SkillExecutionOutcome o = sandbox->run_code(
      "import subprocess, time\nsubprocess.Popen(['sleep', '30'])\ntime.sleep(30)\n",
      make_skill("sleeper"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(o.success);
  EXPECT_EQ(o.error, "Execution timed out after 1s");
  EXPECT_TRUE(o.result.is_null());
}

TEST_F(SandboxRunTest, RunReportsExitCodesAndRefusesUnsafeFolders) {
  TempDir cwd;
  RunOptions options;
  options.cwd = cwd.path();
  options.skill_name = "cmd";
  // run() takes a full argv. A non-zero exit becomes the error text with the exit code and stdout,
  // while result still holds stdout.
  SkillExecutionOutcome o = sandbox->run(
      {sandbox->python_executable().string(), "-c", "import sys; print('out'); sys.exit(3)"},
      options);
  EXPECT_FALSE(o.success);
  EXPECT_EQ(o.error, "Exit code: 3\nStdout:\nout");
  EXPECT_EQ(o.result, "out");

  // With validation on, '/' is refused as a cwd but the temporary folder is accepted.
  home.set("paths.path_validation_enabled", true);
  options.cwd = "/";
  o = sandbox->run({sandbox->python_executable().string(), "-c", "print(1)"}, options);
  EXPECT_EQ(o.error, "Sandbox: cwd '/' is outside safe boundaries");
  options.cwd = cwd.path();
  o = sandbox->run({sandbox->python_executable().string(), "-c", "print(1)"}, options);
  EXPECT_TRUE(o.success) << o.error.value_or("");
}

TEST(SandboxConstruction, WithoutUvFailsWithTheInstallHint) {
  SandboxHome home;
  // Pointing PATH at a missing folder hides uv, so construction must throw SandboxError carrying
  // the install hint.
  ScopedEnv path("PATH", "/nonexistent-qv-path");
  try {
    get_sandbox();
    FAIL() << "constructed without uv";
  } catch (const SandboxError& e) {
    EXPECT_TRUE(
        std::string(e.what()).starts_with("uv is not installed. Please install uv first:\n  "))
        << e.what();
  }
}

TEST(SandboxConstruction, VersionChangeRecreatesTheVenv) {
  SandboxHome home;
  // 3.11 differs from the shared venv's 3.12, so the sandbox has to create a real venv of its own
  // instead of using the symlink.
  home.set("skills.execution.uv_python_version", "3.11");
  auto sandbox = get_sandbox();
  const fs::path venv = sandbox->venv_dir();
  EXPECT_FALSE(fs::is_symlink(venv));
  EXPECT_EQ(read_file(venv / ".python-version"), "3.11");
  EXPECT_TRUE(fs::exists(sandbox->python_executable()));
  // The shared venv keeps its own version file, and the new venv still gets pip.
  EXPECT_EQ(read_file(testing::shared_venv() / ".python-version"), "3.12");  // left alone
  EXPECT_TRUE(sandbox->is_installed("pip"));
}

// A pure-Python wheel named `name` whose module holds VALUE = value.
fs::path build_wheel(const fs::path& dir, const std::string& name, int value) {
  // Writes a minimal pure-Python wheel: the module, METADATA, WHEEL and RECORD. RECORD lists each
  // file's unpadded urlsafe-base64 SHA-256 and size, and lists itself with both fields empty. The
  // script prints the wheel's path.
  const char* script = R"PY(
import base64, hashlib, sys, zipfile, os
out, name, value = sys.argv[1], sys.argv[2], sys.argv[3]
info = name + "-1.0.dist-info"
files = {
    name + "/__init__.py": "VALUE = %s\n" % value,
    info + "/METADATA": "Metadata-Version: 2.1\nName: %s\nVersion: 1.0\n" % name,
    info + "/WHEEL": "Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
}
record = []
path = os.path.join(out, name + "-1.0-py3-none-any.whl")
with zipfile.ZipFile(path, "w") as z:
    for member, text in files.items():
        data = text.encode()
        z.writestr(member, data)
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record.append("%s,sha256=%s,%d" % (member, digest, len(data)))
    record.append(info + "/RECORD,,")
    z.writestr(info + "/RECORD", "\n".join(record) + "\n")
print(path)
)PY";
  // Uses the system python3, not the sandbox venv, so building wheels does not depend on what is
  // under test.
  SubprocessResult r =
      run_subprocess({"python3", "-c", script, dir.string(), name, std::to_string(value)});
  EXPECT_TRUE(r.ok()) << r.stderr_text;
  // The wheel path is the first line of stdout; after a failed run this yields an empty path.
  return fs::path(r.stdout_text.substr(0, r.stdout_text.find('\n')));
}

// A simple package index (PEP 503) serving the wheels of one folder.
void serve_index(LocalHttpServer& server, const fs::path& wheels) {
  // The project page lists each wheel whose name up to the first '-', with '_' turned into '-',
  // equals the requested project. For example "qvsandboxdemo-1.0-py3-none-any.whl" gives
  // "qvsandboxdemo". With no match it answers 404.
  server.server().Get(R"(/simple/([^/]+)/)",
                      [wheels](const httplib::Request& req, httplib::Response& res) {
                        const std::string project = req.matches[1];
                        std::string links;
                        for (const auto& entry : fs::directory_iterator(wheels)) {
                          const std::string file = entry.path().filename().string();
                          std::string normalised = file.substr(0, file.find('-'));
                          std::replace(normalised.begin(), normalised.end(), '_', '-');
                          if (normalised == project)
                            links += "<a href=\"/files/" + file + "\">" + file + "</a>\n";
                        }
                        if (links.empty()) {
                          res.status = 404;
                          return;
                        }
                        res.set_content("<html><body>\n" + links + "</body></html>", "text/html");
                      });
  // Serves the raw bytes of the named wheel that the project page linked to.
  server.server().Get(R"(/files/([^/]+))", [wheels](const httplib::Request& req,
                                                    httplib::Response& res) {
    res.set_content(read_file(wheels / std::string(req.matches[1])), "application/octet-stream");
  });
  // Started only after both routes are registered.
  server.start();
}

TEST_F(SandboxRunTest, InstallsFromTheConfiguredIndexAndChecksDependencies) {
  TempDir wheels;
  build_wheel(wheels.path(), "qvsandboxdemo", 42);
  build_wheel(wheels.path(), "qvsandboxtwo", 7);
  LocalHttpServer index;
  serve_index(index, wheels.path());
  // The index URL goes through the configured env, which, as the environment test shows, also
  // reaches uv.
  home.set("env", {{"UV_PIP_INDEX_URL", index.url("/simple/")}});

  // "pip:" entries are checked as installed packages and "cli:" entries as commands (sh exists,
  // qv-no-such-tool does not). "py:json" is a module that is present, and the blank entry is
  // ignored. Missing entries come back in input order with their original text.
  const std::vector<std::string> entries = {"pip:qvsandboxdemo>=1.0", "cli:qv-no-such-tool",
                                            "cli:sh", "py:json", "  "};
  EXPECT_EQ(sandbox->check_missing_dependencies(entries),
            (std::vector<std::string>{"pip:qvsandboxdemo>=1.0", "cli:qv-no-such-tool"}));

  // Returns (ok, message); the message is empty on success.
  auto [ok, message] = sandbox->install_python_deps({"pip:qvsandboxdemo>=1.0"});
  ASSERT_TRUE(ok) << message;
  EXPECT_EQ(message, "");
  EXPECT_TRUE(sandbox->is_installed("qvsandboxdemo"));
  EXPECT_EQ(sandbox->check_missing_dependencies(entries),
            (std::vector<std::string>{"cli:qv-no-such-tool"}));
  bool asked = false;
  // seen() records the server's requests, which proves uv asked the local index for the project.
  for (const auto& seen : index.seen()) asked = asked || seen.path == "/simple/qvsandboxdemo/";
  EXPECT_TRUE(asked);

  // The third argument lists dependencies installed before the run, so qvsandboxtwo is fetched on
  // demand. 42 + 7 gives 49.
  SkillExecutionOutcome o = sandbox->run_code(
      "import qvsandboxdemo, qvsandboxtwo\nprint(qvsandboxdemo.VALUE + qvsandboxtwo.VALUE)\n",
      make_skill("installer"), {"qvsandboxtwo"});
  ASSERT_TRUE(o.success) << o.error.value_or("");
  EXPECT_EQ(o.result, "49");

  // A failed install keeps the fixed prefix and caps the rest of the message at 500 characters.
  auto [failed, why] = sandbox->install_python_deps({"qvsandboxabsent"});
  EXPECT_FALSE(failed);
  EXPECT_TRUE(why.starts_with("uv pip install failed: ")) << why;
  EXPECT_LE(why.size(), std::string("uv pip install failed: ").size() + 500);

  // A dependency that cannot be installed before a run becomes DEPENDENCY_ERROR, with the
  // dependency named in error_detail.
  o = sandbox->run_code("print(1)\n", make_skill("installer"), {"qvsandboxabsent"});
  EXPECT_EQ(o.error_type, ErrorType::DEPENDENCY_ERROR);
  EXPECT_TRUE(o.error->starts_with("Failed to install dependencies: uv pip install failed: "));
  EXPECT_EQ((*o.error_detail)["deps"], ordered_json::array({"qvsandboxabsent"}));

  // A "cli:" entry is not installable this way, and the failure message names the tool.
  auto [tool_ok, tool_message] = sandbox->install_python_deps({"cli:qv-no-such-tool"});
  EXPECT_FALSE(tool_ok);
  EXPECT_NE(tool_message.find("qv-no-such-tool"), std::string::npos);
}

}  // namespace
}  // namespace quorvan::skill
