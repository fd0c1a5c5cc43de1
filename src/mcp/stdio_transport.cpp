/*
 * Runs a configured MCP server as a child process and exchanges newline-delimited JSON with it
 * over pipes. start builds the environment, working folder and optional Landlock confinement, then
 * spawns the child. It also launches two reader threads: one parses stdout into on_message_, the
 * other logs stderr and keeps its last lines. send writes one line at a time under write_mutex_.
 * Whichever comes first of output ending, a protocol failure or close() calls finish, which reaps
 * the child once and reports why it ended through on_closed_, unless close() began the shutdown.
 */
#include "mcp/stdio_transport.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "config/config_manager.hpp"
#include "mcp/mcp_error.hpp"
#include "policy/confinement.hpp"
#include "util/json_bounds.hpp"
#include "util/logger.hpp"
#include "util/path_lookup.hpp"
#include "util/process_secrets.hpp"
#include "util/subprocess.hpp"
#include "util/temp_dir.hpp"
#include "util/utf8.hpp"

namespace quorvan::mcp {
namespace fs = std::filesystem;
namespace {

// recent_stderr keeps only this many of the newest lines, and an exit message quotes only the last
// one.
constexpr std::size_t kStderrTailLines = 8;
// Longer stderr lines are cut to this size, and an unterminated stretch beyond it is flushed as a
// line of its own.
constexpr std::size_t kStderrLineMax = 2000;

// The folder a program or script argument lives in that the server needs to
// read: the package root above a node_modules folder, else the file's folder.
std::optional<fs::path> package_folder(const std::string& arg) {
  if (arg.empty() || arg.front() != '/') return std::nullopt;
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::path(arg), ec);
  if (ec || !fs::exists(p, ec)) return std::nullopt;
  // For /opt/app/node_modules/pkg/bin/cli.js the walk reaches /opt/app/node_modules and returns
  // /opt/app. Without such a folder, a file gives its parent folder and a folder gives itself; the
  // walk stops at the root, whose parent is itself.
  for (fs::path up = p; up.has_parent_path() && up != up.parent_path(); up = up.parent_path()) {
    if (up.filename() == "node_modules") return up.parent_path();
  }
  return fs::is_directory(p, ec) ? p : p.parent_path();
}

// Writes all of `data`, waiting for room at most until `deadline`. SIGPIPE is
// blocked in this thread meanwhile, so a program that stopped reading gives
// EPIPE instead of ending ours.
bool write_all(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline,
               const CancelToken& cancel) {
  sigset_t pipe_set, previous;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &previous);
  bool ok = true;
  std::size_t done = 0;
  while (done < data.size()) {
    if (cancel.cancelled() || std::chrono::steady_clock::now() >= deadline) {
      ok = false;
      break;
    }
    pollfd p{fd, POLLOUT, 0};
    // Polling in 50 ms slices rechecks the cancel token and the deadline at that rate even while
    // the pipe stays full; a poll error is retried the same way.
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    } else {
      // A zero-byte write, or any error other than EINTR and EAGAIN (such as EPIPE), fails the
      // write.
      ok = false;
      break;
    }
  }
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE raised while blocked stays pending. Taking it with a zero wait keeps it from being
  // delivered when the old mask is restored.
  if (sigismember(&pending, SIGPIPE) == 1) {
    timespec zero{};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return ok;
}

// Whether the child `pid` has exited (without reaping it).
bool has_exited(int pid) {
  siginfo_t info{};
  // WNOWAIT leaves the child unreaped, so end_piped_child can still collect its status.
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

}  // namespace

StdioTransport::StdioTransport(ServerConfig config) : config_(std::move(config)) {}

StdioTransport::~StdioTransport() {
  close();
}

int StdioTransport::pid() const {
  std::lock_guard lock(mutex_);
  return pid_;
}

std::string StdioTransport::recent_stderr() const {
  std::lock_guard lock(mutex_);
  std::string out;
  for (const auto& line : stderr_tail_) {
    if (!out.empty()) out += "\n";
    out += line;
  }
  return out;
}

void StdioTransport::start(MessageHandler on_message, CloseHandler on_closed) {
  on_message_ = std::move(on_message);
  on_closed_ = std::move(on_closed);

  std::vector<std::string> argv{config_.command};
  argv.insert(argv.end(), config_.args.begin(), config_.args.end());

  SubprocessOptions options;
  // The program's environment: ours without credentials, plus its own.
  Environment env;
  // Entries that is_secret_env_entry flags are dropped, and the server's own env is applied
  // afterwards, so its values override what remains.
  for (const auto& [k, v] : current_environment()) {
    if (!is_secret_env_entry(k, v)) env[k] = v;
  }
  for (const auto& [k, v] : config_.env) env[k] = v;

  const bool loaded = g_config.is_loaded();
  fs::path workspace;
  if (loaded) {
    // If the workspace cannot be determined, it is ignored, and options.cwd stays unset unless cwd
    // is configured.
    try {
      workspace = g_config.get_workspace_dir();
    } catch (const std::exception&) {
    }
  }
  if (config_.cwd) {
    options.cwd = fs::path(*config_.cwd);
  } else if (!workspace.empty()) {
    std::error_code ec;
    fs::create_directories(workspace, ec);
    options.cwd = workspace;
  }

  const bool required = loaded && g_config.skills()->execution.require_confinement;
  // Confinement needs both a Landlock ABI of at least CONFINEMENT_MIN_ABI and a loaded
  // configuration. Without them, require_confinement refuses the server in the else branch.
  if (policy::landlock_abi() >= policy::CONFINEMENT_MIN_ABI && loaded) {
    // A private temporary folder is made for the run scope and handed to the program as TMPDIR,
    // TMP and TEMP; close() removes it.
    temp_dir_ = make_unique_dir(fs::path(quorvan::temp_dir()), "quorvan-mcp").string();
    policy::RunScope scope = policy::model_run_scope(temp_dir_, std::nullopt, std::nullopt);
    // The first writable dir replaces the workspace in the scope, and the rest become extra
    // writable folders. So writable_dirs of [/a, /b] gives workspace /a plus /b.
    if (!config_.writable_dirs.empty()) {
      scope.workspace = fs::path(config_.writable_dirs.front());
      for (std::size_t i = 1; i < config_.writable_dirs.size(); ++i) {
        scope.extra_writable.emplace_back(config_.writable_dirs[i]);
      }
    }
    for (const auto& dir : config_.readable_dirs) scope.extra_readable.emplace_back(dir);
    if (config_.cwd) scope.extra_readable.emplace_back(*config_.cwd);
    std::string program = config_.command;
    if (program.find('/') == std::string::npos) {
      if (auto found = find_on_path(program)) program = found->string();
    }
    for (const auto& arg : argv) {
      // The command's slot uses the PATH-resolved program, so a bare name such as node makes its
      // own folder readable; an absolute script argument adds its package folder.
      if (auto folder = package_folder(arg == config_.command ? program : arg)) {
        scope.extra_readable.push_back(*folder);
      }
    }
    try {
      confinement_ = std::make_unique<policy::Confinement>(policy::rules_for(scope));
    } catch (const policy::ConfinementError& e) {
      // When confinement is required, a rule failure refuses the server; otherwise the program
      // starts without the hook.
      if (required) throw McpError("MCP server '" + config_.name + "': " + e.what());
      QLOG_WARNING("MCP server '{}' runs unconfined: {}", config_.name, e.what());
    }
    env["TMPDIR"] = env["TMP"] = env["TEMP"] = temp_dir_;
  } else if (required) {
    throw McpError("MCP server '" + config_.name +
                   "' refused: this kernel cannot confine programs (no Landlock) and "
                   "skills.execution.require_confinement is on");
  }
  options.env = std::move(env);
  if (confinement_) options.pre_exec = confinement_->pre_exec_hook();

  PipedChild child;
  try {
    child = spawn_piped(argv, options);
  } catch (const SubprocessError& e) {
    // A failed spawn is raised as McpDisconnected, with secret values scrubbed from the message.
    throw McpDisconnected("MCP server '" + config_.name +
                          "' did not start: " + scrub(e.what(), config_.secret_values()));
  }
  {
    std::lock_guard lock(mutex_);
    pid_ = child.pid;
    stdin_fd_ = child.stdin_fd;
    stdout_fd_ = child.stdout_fd;
    stderr_fd_ = child.stderr_fd;
  }
  QLOG_INFO("MCP server '{}' started (pid {})", config_.name, child.pid);
  err_thread_ = std::thread([this] { read_stderr(); });
  out_thread_ = std::thread([this] { read_stdout(); });
}

void StdioTransport::read_stdout() {
  std::string buffer;
  char chunk[65536];
  std::string failure;
  for (;;) {
    const ssize_t n = ::read(stdout_fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl = buffer.find('\n'); nl != std::string::npos;
         nl = buffer.find('\n', start)) {
      std::string_view line(buffer.data() + start, nl - start);
      start = nl + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
      // Depth is checked on the raw text before parsing, so a deeply nested message is refused
      // without being parsed.
      if (find_nesting_over(line, MAX_JSON_DEPTH)) {
        failure = "sent a message nested deeper than " + std::to_string(MAX_JSON_DEPTH) +
                  " levels; the connection was closed";
        break;
      }
      json message;
      try {
        message = json::parse(line);
      } catch (const std::exception&) {
        failure = "wrote something other than a JSON-RPC message on its standard output: \"" +
                  scrub(utf8_truncate(std::string(line), 120), config_.secret_values()) + "\"";
        break;
      }
      // A scalar such as 42 parses but is refused. Objects and arrays go to on_message_, which
      // runs on this reader thread.
      if (!message.is_object() && !message.is_array()) {
        failure = "wrote a JSON value that is not a JSON-RPC message on its standard output";
        break;
      }
      if (on_message_) on_message_(message);
    }
    if (!failure.empty()) break;
    // Only complete lines are removed; the unfinished tail waits for more bytes and is bounded by
    // MAX_MESSAGE_BYTES.
    buffer.erase(0, start);
    if (buffer.size() > MAX_MESSAGE_BYTES) {
      failure = "sent a message larger than " + std::to_string(MAX_MESSAGE_BYTES >> 20) +
                " MiB; the connection was closed";
      break;
    }
  }
  if (failure.empty()) {
    // End of output: the program exited (or closed its standard output).
    finish("");
  } else {
    finish(failure);
  }
}

void StdioTransport::read_stderr() {
  std::string buffer;
  char chunk[8192];
  auto take = [&](std::string line) {
    if (line.size() > kStderrLineMax) line = utf8_truncate(line, kStderrLineMax);
    line = scrub(std::move(line), config_.secret_values());
    QLOG_INFO("MCP server '{}' stderr: {}", config_.name, line);
    std::lock_guard lock(mutex_);
    stderr_tail_.push_back(std::move(line));
    if (stderr_tail_.size() > kStderrTailLines) stderr_tail_.pop_front();
  };
  for (;;) {
    const ssize_t n = ::read(stderr_fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl = buffer.find('\n'); nl != std::string::npos;
         nl = buffer.find('\n', start)) {
      std::string line = buffer.substr(start, nl - start);
      start = nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) take(std::move(line));
    }
    buffer.erase(0, start);
    // A stretch without a newline that grows past the limit is flushed as one line, so buffer
    // cannot grow without bound.
    if (buffer.size() > kStderrLineMax) {
      take(buffer);
      buffer.clear();
    }
  }
  if (!buffer.empty()) take(buffer);
}

void StdioTransport::finish(const std::string& reason) {
  int pid = -1;
  bool closing = false;
  {
    std::lock_guard lock(mutex_);
    // Taking pid_ and leaving -1 means only the first of the reader thread and close() ends and
    // reaps the child; the other caller skips that step.
    pid = std::exchange(pid_, -1);
    closing = closing_;
  }
  int status = 0;
  if (pid > 0) {
    if (reason.empty()) {
      // Output ended: give the program a moment to exit by itself.
      for (int i = 0; i < 20 && !has_exited(pid); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    status = end_piped_child(pid);
  }
  CloseHandler handler;
  {
    std::lock_guard lock(mutex_);
    // reported_ lets on_closed_ run at most once, and closing_ keeps it silent when close()
    // started the shutdown.
    if (reported_) return;
    reported_ = true;
    handler = on_closed_;
  }
  if (closing || !handler) return;
  std::string why = reason;
  if (why.empty()) {
    // A negative status is read as a signal: -9 becomes "exited (killed by signal 9)", while 1
    // becomes "exited with status 1".
    why = status < 0 ? "exited (killed by signal " + std::to_string(-status) + ")"
                     : "exited with status " + std::to_string(status);
    // Give the error output a moment to arrive, for the message.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string tail = recent_stderr();
    if (!tail.empty()) {
      const auto last = tail.rfind('\n');
      // Only the last stderr line is appended, truncated to 300, e.g. "exited with status 1:
      // Error: missing API key".
      why += ": " + utf8_truncate(last == std::string::npos ? tail : tail.substr(last + 1), 300);
    }
  }
  QLOG_WARNING("MCP server '{}' {}", config_.name, why);
  handler(why);
}

void StdioTransport::send(const json& message, std::chrono::milliseconds timeout,
                          const CancelToken& cancel) {
  // The replace handler turns invalid UTF-8 in strings into replacement characters instead of
  // making dump throw.
  std::string line = message.dump(-1, ' ', false, json::error_handler_t::replace);
  line += '\n';
  // write_mutex_ is held for the whole write, so concurrent sends never interleave their lines and
  // close() cannot close stdin in the middle of a write.
  std::lock_guard write_lock(write_mutex_);
  int fd = -1;
  {
    std::lock_guard lock(mutex_);
    // pid_ becomes -1 once finish has run, so a send after the program ended fails at once instead
    // of writing into a dead pipe.
    if (pid_ < 0 || stdin_fd_ < 0) {
      throw McpDisconnected("MCP server '" + config_.name + "' is not running");
    }
    fd = stdin_fd_;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!write_all(fd, line, deadline, cancel)) {
    if (cancel.cancelled()) throw Cancelled();
    throw McpDisconnected("MCP server '" + config_.name + "' does not read its input");
  }
}

void StdioTransport::close() {
  int pid = -1;
  {
    std::lock_guard lock(mutex_);
    // closing_ is set first, so a finish from the reader thread during shutdown does not call
    // on_closed_.
    closing_ = true;
    pid = pid_;
  }
  {
    std::lock_guard write_lock(write_mutex_);
    std::lock_guard lock(mutex_);
    if (stdin_fd_ >= 0) ::close(std::exchange(stdin_fd_, -1));
  }
  if (pid > 0) {
    // Closing its input asks the program to end; it gets half a second.
    for (int i = 0; i < 50 && !has_exited(pid); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // With a non-empty reason, finish skips its own wait and goes straight to end_piped_child.
    finish("closed");
  }
  // The readers are joined before their descriptors are closed, so neither thread reads from a
  // closed or reused descriptor.
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
  {
    std::lock_guard lock(mutex_);
    if (stdout_fd_ >= 0) ::close(std::exchange(stdout_fd_, -1));
    if (stderr_fd_ >= 0) ::close(std::exchange(stderr_fd_, -1));
  }
  // temp_dir_ is cleared after removal, so a second close(), as from the destructor, does nothing
  // here.
  if (!temp_dir_.empty()) {
    std::error_code ec;
    fs::remove_all(temp_dir_, ec);
    temp_dir_.clear();
  }
}

}  // namespace quorvan::mcp
