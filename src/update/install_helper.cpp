/*
 * Builds and launches a shell script that finishes an update after the running program has exited.
 * It waits for the process, swaps the incoming copy into the target path while keeping a backup,
 * and starts the program again. If the move or the new program's start fails, it puts the backup
 * back. shell_quote turns each path and argument into a literal, helper_script assembles the text
 * from a HelperPlan, and start_helper writes the script and detaches it.
 */
#include "update/install_helper.hpp"

#include <sys/stat.h>

#include <stdexcept>

#include "util/files.hpp"
#include "util/subprocess.hpp"

namespace quorvan::update {

// Wraps text in single quotes and writes each embedded quote as '\'' (close, escaped quote,
// reopen), so it's becomes 'it'\''s'.
std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

std::string helper_script(const HelperPlan& plan) {
  auto q = [](const std::filesystem::path& p) { return shell_quote(p.string()); };
  std::string s;
  s += "#!/bin/sh\n";
  s += "# Finishes a Quorvan update once the running copy has exited.\n";
  s += "pid=" + std::to_string(plan.wait_pid) + "\n";
  s += "program=" + q(plan.program) + "\n";
  std::string args;
  for (const std::string& arg : plan.program_args) args += " " + shell_quote(arg);
  s += "settle=" + std::to_string(plan.settle.count()) + "\n";
  // The wait loop sleeps 0.2 s per round, so each second of exit_wait allows five rounds; 10 s
  // gives 50.
  s += "wait_limit=" + std::to_string(plan.exit_wait.count() * 5) + "\n";
  if (plan.target) {
    s += "target=" + q(*plan.target) + "\n";
    s += "incoming=" + q(plan.incoming) + "\n";
    s += "backup=" + q(plan.backup) + "\n";
  }
  // From here on, every line the script prints, log lines included, is appended to the log file.
  s += "exec >>" + q(plan.log_file) + " 2>&1 </dev/null\n";
  // The quoted arguments are fixed into this function; start_program is defined further down,
  // which works because the shell looks a function up only when it is called.
  s += "\nrun_program() { start_program \"$program\"" + args + "; }\n";
  s += R"SH(
log() { echo "$(date '+%Y-%m-%d %H:%M:%S') $*"; }

# Starts the program (with its arguments) in a session of its own; fails
# when it exits with a non-zero status while it is watched.
start_program() {
  setsid "$@" </dev/null >/dev/null 2>&1 &
  child=$!
  i=0
  while [ "$i" -lt "$settle" ]; do
    sleep 1
    if ! kill -0 "$child" 2>/dev/null; then
      wait "$child"
      status=$?
      if [ "$status" -ne 0 ]; then
        log "$1 exited with status $status"
        return 1
      fi
      break
    fi
    i=$((i + 1))
  done
  log "started $1"
  return 0
}

finish() {
  rm -f "$0"
  exit "$1"
}

log "waiting for process $pid to exit"
n=0
while kill -0 "$pid" 2>/dev/null; do
  n=$((n + 1))
  if [ "$n" -gt "$wait_limit" ]; then
    log "process $pid is still running; update abandoned"
    [ -n "${incoming:-}" ] && rm -rf "$incoming"
    finish 1
  fi
  sleep 0.2
done
)SH";
  // Without a target the script only restarts the program: there is no swap, backup or restore.
  if (!plan.target) {
    s += R"SH(
if run_program; then
  finish 0
fi
log "the program did not start"
finish 1
)SH";
    return s;
  }
  s += R"SH(
# Puts the previous program back and starts it.
restore() {
  log "$1; restoring the previous program"
  if [ -e "$backup" ]; then
    rm -rf "$target"
    if ! mv "$backup" "$target"; then
      log "could not restore $backup"
      finish 1
    fi
  fi
  rm -rf "$incoming"
  run_program || log "the previous program did not start"
  log "update failed"
  finish 1
}

if [ ! -e "$incoming" ]; then
  log "$incoming is missing; update abandoned"
  run_program
  finish 1
fi
rm -rf "$backup"
if ! mv "$target" "$backup"; then
  log "cannot move $target aside; update abandoned"
  rm -rf "$incoming"
  run_program
  finish 1
fi
mv "$incoming" "$target" || restore "cannot move $incoming into place"
run_program || restore "the new program did not start"
log "update installed"
finish 0
)SH";
  return s;
}

void start_helper(const HelperPlan& plan, const std::filesystem::path& script_path) {
  write_file_atomic(script_path, helper_script(plan));
  if (::chmod(script_path.c_str(), 0700) != 0) {
    throw std::runtime_error("cannot make " + script_path.string() + " executable");
  }
  // The outer shell returns at once; the helper lives on in its own session,
  // adopted by init once this program has exited.
  SubprocessOptions options;
  options.timeout = std::chrono::seconds(10);
  // The script path arrives as $0, so it needs no quoting inside the command string.
  auto result = run_subprocess(
      {"/bin/sh", "-c", "setsid /bin/sh \"$0\" </dev/null >/dev/null 2>&1 &", script_path.string()},
      options);
  // A failure to write the script, to change its mode or to start it is raised as runtime_error.
  if (!result.ok()) {
    throw std::runtime_error("cannot start the update helper: " + result.stderr_text);
  }
}

}  // namespace quorvan::update
