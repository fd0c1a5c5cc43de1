/*
 * Builds the sandbox test home. shared_venv makes one Python venv with uv on first use and keeps
 * it for the rest of the run. SandboxHome loads the configuration and links the configured venv
 * path to that shared venv.
 */
#include "sandbox_fixture.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "skill/platform.hpp"
#include "skill/sandbox/uv_tool.hpp"
#include "util/subprocess.hpp"

namespace quorvan::skill::testing {
namespace fs = std::filesystem;

const fs::path& shared_venv() {
  // A function-local static is built once, even across threads, and if the lambda throws, the next
  // call tries again. The TempDir lives until exit, so the venv outlasts every test.
  static const std::unique_ptr<quorvan::testing::TempDir> root = [] {
    auto dir = std::make_unique<quorvan::testing::TempDir>();
    const fs::path uv = ensure_uv_available();
    const fs::path venv = dir->path() / "venv";
    const std::string version = "3.12";  // the configuration's default
    auto made = run_subprocess({uv.string(), "venv", venv.string(), "--python", version});
    if (!made.ok()) throw std::runtime_error("cannot create the shared venv: " + made.stderr_text);
    std::ofstream(venv / ".python-version") << version;
    auto pip = run_subprocess(
        {uv.string(), "pip", "install", "--python", venv_python(venv).string(), "pip"});
    if (!pip.ok()) throw std::runtime_error("cannot install pip: " + pip.stderr_text);
    return dir;
  }();
  static const fs::path venv = root->path() / "venv";
  return venv;
}

SandboxHome::SandboxHome(bool link_venv) {
  ensure_uv_available();
  g_config.load();
  fs::create_directories(g_config.get_workspace_dir());
  if (link_venv) {
    const fs::path venv = *g_config.paths()->venv_dir;
    fs::create_directories(venv.parent_path());
    // This throws a filesystem error if the venv path already exists, so each home can link it
    // only once.
    fs::create_directory_symlink(shared_venv(), venv);
  }
}

}  // namespace quorvan::skill::testing
