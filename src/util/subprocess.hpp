// Running child processes.
//
// Every child runs in a process group of its own, so a time-out or a
// cancellation kills the child together with everything it started.
// Standard output and standard error are captured concurrently (a child
// writing megabytes to both never blocks), and standard input is fed from a
// string while the output is read.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/cancel.hpp"

namespace quorvan {

using Environment = std::map<std::string, std::string>;

struct SubprocessOptions {
  // Working directory of the child; the caller's when absent.
  std::optional<std::filesystem::path> cwd;
  // The child's whole environment; the caller's when absent.
  std::optional<Environment> env;
  // Written to the child's standard input, which is then closed. Without it
  // the child reads from /dev/null.
  std::optional<std::string> input;
  // After this long the whole process group is killed (SIGKILL) and the
  // result says `timed_out`. Output is never read past it: when the child
  // has exited but something it left in the background keeps writing,
  // reading stops at the deadline (not a time-out; the background process is
  // left alone). No limit when absent.
  std::optional<std::chrono::milliseconds> timeout;
  // When it fires the whole process group is killed and run_subprocess
  // throws Cancelled. A token that fired before the call starts nothing.
  CancelToken cancel;
  // Send standard error into the standard-output capture.
  bool merge_stderr = false;
};

struct SubprocessResult {
  // The exit status, or minus the signal number when a signal ended the
  // child (-9 after a time-out).
  int exit_code = 0;
  std::string stdout_text;
  std::string stderr_text;  // empty with merge_stderr
  bool timed_out = false;
  std::chrono::milliseconds duration{0};

  bool ok() const { return exit_code == 0 && !timed_out; }
};

// The child could not be started: program not found or not executable,
// working directory missing, no resources for pipes or processes.
class SubprocessError : public std::runtime_error {
 public:
  SubprocessError(const std::string& message, int error_number)
      : std::runtime_error(message), error_number_(error_number) {}
  int error_number() const { return error_number_; }

 private:
  int error_number_;
};

// Runs `argv` (argv[0] is looked up on the caller's PATH when it holds no
// slash) and waits for it. Output is read until both streams reach end of
// file; when the child has exited but something it left behind still holds
// the streams open, reading stops once they have been quiet for 100 ms.
// Throws SubprocessError when the child cannot start, Cancelled when the
// token fires, std::invalid_argument for an empty argv.
SubprocessResult run_subprocess(const std::vector<std::string>& argv,
                                const SubprocessOptions& options = {});

// Runs `command` with /bin/sh -c.
SubprocessResult run_shell(const std::string& command, const SubprocessOptions& options = {});

// The caller's environment as a map (a starting point for
// SubprocessOptions::env).
Environment current_environment();

}  // namespace quorvan
