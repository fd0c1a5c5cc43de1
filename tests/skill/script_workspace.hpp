// Runs the built-in skills' scripts the way the executor does: by absolute
// path, with the system Python, in a temporary workspace that is the working
// folder. Shared by the tests of the built-in skills.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "test_paths.hpp"
#include "util/subprocess.hpp"

namespace quorvan::skill {

inline const std::filesystem::path kBuiltinDir =
    std::filesystem::path(QUORVAN_TEST_SOURCE_DIR) / "resources" / "builtin" / "skills";

// The Debian interpreter sees the python3-* packages; a python3 earlier on
// PATH (pyenv, a venv) may not.
inline std::string system_python() {
  std::error_code ec;
  return std::filesystem::exists("/usr/bin/python3", ec) ? "/usr/bin/python3" : "python3";
}

// Writes a width x height RGB PNG with the standard library only: the left
// quarter yellow, the rest blue.
inline constexpr const char* kMakePng = R"py(
import struct, sys, zlib
path, w, h = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
row = b"\x00" + b"".join(b"\xff\xff\x00" if x < w // 4 else b"\x00\x00\xff" for x in range(w))
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
open(path, "wb").write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
                       + chunk(b"IDAT", zlib.compress(row * h)) + chunk(b"IEND", b""))
)py";

// A temporary workspace in which scripts run as the executor runs them: by
// absolute path, with the workspace as the working folder.
class Workspace {
 public:
  Workspace() : python_(system_python()) {
    env_ = current_environment();
    env_["PYTHONDONTWRITEBYTECODE"] = "1";  // keep the skill folders clean
    env_["PYTHONIOENCODING"] = "utf-8";
    env_.erase("PYTHONPATH");
  }

  const std::filesystem::path& dir() const { return tmp_.path(); }

  // Runs scripts/<script> of a built-in skill.
  SubprocessResult script(const std::string& skill, const std::string& script,
                          std::vector<std::string> args,
                          std::optional<std::string> input = std::nullopt) const {
    args.insert(args.begin(), (kBuiltinDir / skill / "scripts" / script).string());
    return python(std::move(args), std::move(input));
  }

  // Runs Python code given on the command line (the independent readers).
  SubprocessResult code(const std::string& source, std::vector<std::string> args = {}) const {
    args.insert(args.begin(), {"-c", source});
    return python(std::move(args), std::nullopt);
  }

  // Like code(), expecting success; returns standard output.
  std::string read_back(const std::string& source, std::vector<std::string> args = {}) const {
    SubprocessResult r = code(source, std::move(args));
    EXPECT_TRUE(r.ok()) << r.stderr_text;
    return r.stdout_text;
  }

  bool can_import(const std::string& module) const { return code("import " + module).ok(); }

  void make_png(const std::string& name, int width, int height) const {
    SubprocessResult r =
        code(kMakePng, {(dir() / name).string(), std::to_string(width), std::to_string(height)});
    ASSERT_TRUE(r.ok()) << r.stderr_text;
  }

  const std::string& python_path() const { return python_; }

 private:
  SubprocessResult python(std::vector<std::string> args, std::optional<std::string> input) const {
    args.insert(args.begin(), python_);
    SubprocessOptions options;
    options.cwd = dir();
    options.env = env_;
    options.input = std::move(input);
    options.timeout = std::chrono::seconds(60);
    return run_subprocess(args, options);
  }

  quorvan::testing::TempDir tmp_;
  std::string python_;
  Environment env_;
};

inline ::testing::AssertionResult ran_ok(const SubprocessResult& r) {
  if (r.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "exit " << r.exit_code << (r.timed_out ? " (timed out)" : "") << ": " << r.stderr_text;
}

inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace quorvan::skill
