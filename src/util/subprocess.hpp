// Running child processes.
//
// Every child runs in a process group of its own, so a time-out or a
// cancellation kills the child together with everything it started.
// Standard output and standard error are captured concurrently (a child
// writing megabytes to both never blocks), and standard input is fed from a
// string while the output is read.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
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
  // Per-stream capture limits in bytes: the first N bytes are kept, the rest
  // is read and discarded (the child never blocks on a full pipe) and the
  // result says `*_truncated`. No limit when absent.
  std::optional<std::size_t> stdout_limit;
  std::optional<std::size_t> stderr_limit;
  // Runs in the child after its streams, working folder and signals are set
  // up and before the program is executed. The child shares the caller's
  // memory until it executes, so the hook must be async-signal-safe: plain
  // system calls, no allocation, no locks, nothing that throws. It returns 0,
  // or an errno value that stops the start (SubprocessError).
  std::function<int()> pre_exec;
  // Remember what the child leaves running when it exits (background
  // processes, re-parented to the caller as a subreaper) so that
  // end_tracked_leftovers can end them when the program exits.
  bool track_leftovers = false;
};

struct SubprocessResult {
  // The exit status, or minus the signal number when a signal ended the
  // child (-9 after a time-out).
  int exit_code = 0;
  std::string stdout_text;
  std::string stderr_text;  // empty with merge_stderr
  bool timed_out = false;
  // Output past SubprocessOptions::stdout_limit / stderr_limit was dropped.
  bool stdout_truncated = false;
  bool stderr_truncated = false;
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
// slash) and waits for it. The child is made a child subreaper of its own, so
// what its descendants orphan stays below it; after a time-out or a
// cancellation every descendant is stopped, then killed, including those that
// left the process group with setsid. Output is read until both streams reach end of
// file; when the child has exited but something it left behind still holds
// the streams open, reading stops once they have been quiet for 100 ms.
// Throws SubprocessError when the child cannot start, Cancelled when the
// token fires, std::invalid_argument for an empty argv.
SubprocessResult run_subprocess(const std::vector<std::string>& argv,
                                const SubprocessOptions& options = {});

// A child that keeps running after the call returns, talking through pipes
// the caller owns (a server spoken to over its standard streams). It runs in
// a process group of its own like run_subprocess's children; the caller ends
// it with end_piped_child.
struct PipedChild {
  int pid = -1;
  int stdin_fd = -1;   // write end, close-on-exec
  int stdout_fd = -1;  // read end, close-on-exec
  int stderr_fd = -1;  // read end, close-on-exec
};

// Starts `argv` with SubprocessOptions' cwd, env and pre_exec (the other
// fields are ignored). Throws SubprocessError when the child cannot start,
// std::invalid_argument for an empty argv.
PipedChild spawn_piped(const std::vector<std::string>& argv, const SubprocessOptions& options);

// Ends a child of spawn_piped: when it is still running, it and all its
// descendants are killed; then it is reaped. Returns its exit status (minus
// the signal number when a signal ended it). The caller closes the pipes.
int end_piped_child(int pid);

// Runs `command` with /bin/sh -c.
SubprocessResult run_shell(const std::string& command, const SubprocessOptions& options = {});

// Stops every descendant of `root` (walking the process table until no new
// one appears, so none can fork meanwhile), then kills them all and `root`'s
// process group. Reaps those that became the caller's children. `root`
// itself is killed but not reaped.
void kill_process_tree(int root);

// Makes the calling process a child subreaper: orphaned descendants are
// re-parented to it instead of to init, so they stay within reach of
// kill_process_tree and end_all_descendants. Returns false when the kernel
// refuses.
bool become_child_subreaper();

// Stops and kills what children started with track_leftovers left running,
// with all their descendants; for the program's exit. Also reaps those that
// ended meanwhile.
void end_tracked_leftovers();

// The caller's environment as a map (a starting point for
// SubprocessOptions::env).
Environment current_environment();

}  // namespace quorvan
