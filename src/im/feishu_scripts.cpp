/*
 * Runs the messaging service's Node scripts as child processes. The sender is run once per text,
 * with the text on its standard input. The receiver is long-lived and writes one JSON message per
 * line on standard output and diagnostics on standard error. FeishuScriptEnv builds the children's
 * environment from the whitelist, the proxy variables and the app credentials. FeishuReceiver runs
 * the receiver on a background thread and restarts it with growing back-off when it ends.
 * Readiness, failures and the child's pid live under mutex_, with stop_cv_ waking wait_ready and
 * stop.
 */
#include "im/feishu_scripts.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "im/feishu_send.hpp"
#include "skill/platform.hpp"
#include "util/logger.hpp"
#include "util/resources.hpp"
#include "util/subprocess.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

extern char** environ;

namespace quorvan::im {
namespace fs = std::filesystem;

FeishuScriptEnv FeishuScriptEnv::defaults(FeishuCredentials credentials) {
  FeishuScriptEnv env;
  env.scripts_dir = resources_dir() / "builtin" / "skills" / "im-platform" / "scripts";
  env.node_path = assets_dir() / "node" / "node_modules";
  env.credentials = std::move(credentials);
  return env;
}

// Later assignments win: extra_env overrides NODE_PATH and the credentials, which in turn override
// the whitelisted and proxy values.
std::map<std::string, std::string> FeishuScriptEnv::environment() const {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : skill::filter_env_by_whitelist()) out[k] = v;
  // The proxy settings in either spelling: the scripts reach the service
  // through them.
  for (const char* name : {"http_proxy", "https_proxy", "no_proxy", "ALL_PROXY", "all_proxy"}) {
    if (const char* value = std::getenv(name)) out[name] = value;
  }
  out["NODE_PATH"] = node_path.string();
  out["FEISHU_APP_ID"] = credentials.app_id;
  out["FEISHU_APP_SECRET"] = credentials.app_secret;
  for (const auto& [k, v] : extra_env) out[k] = v;
  return out;
}

std::string send_text_message(const FeishuScriptEnv& env, const std::string& receiver_id,
                              const std::string& text, std::chrono::milliseconds timeout,
                              const CancelToken& cancel) {
  SubprocessOptions options;
  options.env = env.environment();
  // The text goes to the script on standard input and the receiver id as its only argument.
  options.input = text;
  options.timeout = timeout;
  options.cancel = cancel;
  const auto result = run_subprocess(
      {env.node, (env.scripts_dir / "feishu_sender.js").string(), receiver_id}, options);
  if (!result.ok()) {
    // The reason is the script's standard error with the app secret redacted. A timeout replaces
    // it, and the exit code is used only when both leave it empty.
    std::string reason =
        strip_whitespace(redact_feishu_secrets(result.stderr_text, env.credentials.app_secret));
    if (result.timed_out) reason = "timed out after " + std::to_string(timeout.count()) + " ms";
    if (reason.empty()) reason = "exit code " + std::to_string(result.exit_code);
    throw std::runtime_error("Feishu send failed: " + reason);
  }
  return strip_whitespace(result.stdout_text);
}

FeishuReceiver::FeishuReceiver(MessageCallback on_message, FeishuScriptEnv env,
                               std::chrono::milliseconds first_backoff)
    : on_message_(std::move(on_message)), env_(std::move(env)), first_backoff_(first_backoff) {}

FeishuReceiver::~FeishuReceiver() {
  stop();
}

void FeishuReceiver::start_in_background() {
  std::lock_guard lock(mutex_);
  // A second call while the thread runs does nothing. Resetting stopping_ lets a receiver that was
  // stopped and joined start again.
  if (thread_.joinable()) return;
  stopping_ = false;
  thread_ = std::thread([this] { run(); });
}

void FeishuReceiver::stop(std::chrono::milliseconds grace) {
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    if (child_pid_ > 0) {
      // The pid is copied because run_once resets child_pid_ once the child is reaped, and the
      // wait below watches for that change. The negative pid signals the child's whole process
      // group, which run_once created.
      const int group = child_pid_;
      ::kill(-group, SIGTERM);
      // A script that does not end on SIGTERM (or a child of it that keeps
      // the output pipe open) is killed with the rest of its group.
      if (!stop_cv_.wait_for(lock, grace, [&] { return child_pid_ != group; })) {
        QLOG_WARNING("[feishu-bridge] receiver did not stop within {} ms; killing it",
                     grace.count());
        ::kill(-group, SIGKILL);
      }
    }
  }
  // Waiters are woken even when no child was running, so wait_ready and run's back-off wait see
  // stopping_.
  stop_cv_.notify_all();
  // The join is skipped when stop runs on the receiver thread itself, for example from the message
  // callback.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::optional<std::string> FeishuReceiver::wait_ready(std::chrono::milliseconds timeout,
                                                      const CancelToken& cancel) {
  std::unique_lock lock(mutex_);
  const auto end = std::chrono::steady_clock::now() + timeout;
  bool settled = false;
  // Waiting in slices of at most 100 ms lets the cancel token be checked at least that often,
  // since it is not tied to stop_cv_.
  while (!settled && !cancel.cancelled() && std::chrono::steady_clock::now() < end) {
    const auto slice = std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(100), end - std::chrono::steady_clock::now());
    // Any failed attempt so far satisfies the wait, so once the receiver has failed, later calls
    // return at once with its last problem.
    settled = stop_cv_.wait_for(lock, slice, [&] { return ready_ || failed_attempts_ > 0; });
  }
  if (ready_) return std::nullopt;
  // nullopt means ready; a settled wait that is not ready reports the last recorded problem.
  if (settled) return last_problem_;
  if (cancel.cancelled()) return std::string("cancelled");
  std::string why =
      "no ready signal from the Feishu receiver within " + std::to_string(timeout.count()) + " ms";
  if (!last_problem_.empty()) why += " (" + last_problem_ + ")";
  return why;
}

void FeishuReceiver::attempt_failed(const std::string& why) {
  {
    std::lock_guard lock(mutex_);
    // Failures are counted only before readiness; a receiver that was ready and then ended does
    // not add to failed_attempts_.
    if (!ready_) {
      ++failed_attempts_;
      // The script's own last words say more than its exit status.
      if (last_problem_.empty() || why.rfind("cannot start", 0) == 0) last_problem_ = why;
    }
    // The next run must signal ready again before wait_ready reports success.
    ready_ = false;
  }
  stop_cv_.notify_all();
}

void FeishuReceiver::take_diagnostic(const std::string& line) {
  // Shown on the operator's terminal (log, start failure): no control
  // sequences from the script or the service.
  const std::string text = sanitize_for_terminal(
      strip_whitespace(redact_feishu_secrets(line, env_.credentials.app_secret)));
  if (text.empty()) return;
  QLOG_WARNING("[feishu-bridge] receiver: {}", text);
  std::lock_guard lock(mutex_);
  // Each diagnostic line replaces the last, so last_problem_ holds the script's most recent words.
  last_problem_ = text;
}

void FeishuReceiver::take_line(const std::string& line) {
  const std::string text = strip_whitespace(line);
  if (text.empty()) return;
  ordered_json message;
  try {
    message = ordered_json::parse(text);
  } catch (const std::exception&) {
    message = nullptr;
  }
  if (!message.is_object()) {
    // Standard output carries JSON lines only; anything else is a fault of
    // the script, not a message.
    QLOG_WARNING("[feishu-bridge] receiver wrote a line that is not a message: {}",
                 sanitize_for_terminal(utf8_truncate(text, 200)));
    return;
  }
  // An object whose only key is "ready" is a readiness signal, not a message; "ready": false is
  // ignored.
  if (message.size() == 1 && message.contains("ready")) {
    if (message["ready"] == true) {
      {
        std::lock_guard lock(mutex_);
        ready_ = true;
      }
      stop_cv_.notify_all();
    }
    return;
  }
  // on_message_ runs on the receiver thread, so a slow callback delays reading the script's
  // output.
  on_message_(message);
}

void FeishuReceiver::run() {
  auto backoff = first_backoff_;
  const auto max_backoff = std::chrono::milliseconds(60000);
  while (true) {
    const auto started = std::chrono::steady_clock::now();
    run_once();
    std::unique_lock lock(mutex_);
    if (stopping_) return;
    // A run that lasted over a minute resets the back-off; otherwise it doubles up to 60 s.
    // Example: with a first back-off of 1000 ms, quick failures wait 1, 2, 4, ... up to 60 s.
    if (std::chrono::steady_clock::now() - started > std::chrono::minutes(1))
      backoff = first_backoff_;
    QLOG_WARNING("[feishu-bridge] receiver stopped; restarting in {} ms", backoff.count());
    // A true result means stop was requested during the wait, so the thread ends without a
    // restart.
    if (stop_cv_.wait_for(lock, backoff, [this] { return stopping_; })) return;
    backoff = std::min(backoff * 2, max_backoff);
  }
}

void FeishuReceiver::run_once() {
  int out_pipe[2];
  // A pipe failure returns without counting a failed attempt; run retries after the back-off. With
  // O_CLOEXEC the child keeps only the dup2 copies, which do not carry the flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return;
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return;
  }
  // The script's standard input is a pipe whose other end only this process
  // holds: when the process ends, however it ends, the script sees the end
  // of its input and stops too.
  int in_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) {
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
    return;
  }
  std::vector<std::string> storage = {env_.node,
                                      (env_.scripts_dir / "feishu_receiver.js").string()};
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_storage;
  for (const auto& [k, v] : env_.environment()) env_storage.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_storage) envp.push_back(s.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child leads a new process group whose id is its pid, so kill(-pid) reaches the script and
  // everything it spawns.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  int rc;
  {
    // The spawn and the stopping_ check share the lock with stop, so stop either prevents the
    // spawn or sees child_pid_ set and signals it.
    std::lock_guard lock(mutex_);
    if (stopping_) {
      rc = ECANCELED;
    } else {
      rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
      if (rc == 0) child_pid_ = pid;
    }
  }
  // The parent then closes its copies of the child's pipe ends. Without closing the write ends,
  // the reads below would never see end of file.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ::close(in_pipe[0]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    ::close(in_pipe[1]);
    // ECANCELED marks a spawn skipped because of stop; it is neither logged nor counted as a
    // failure.
    if (rc != ECANCELED) {
      const std::string why = "cannot start the receiver (" + env_.node + "): " + std::strerror(rc);
      QLOG_ERROR("[feishu-bridge] {}", why);
      attempt_failed(why);
    }
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // Clearing at each start makes wait_ready report only this attempt's problem.
    last_problem_.clear();
  }
  ++starts_;

  // Standard output (messages) and standard error (diagnostics) are read
  // side by side until both are closed. A line longer than kMaxLine is cut.
  constexpr std::size_t kMaxLine = 1 << 20;
  struct Stream {
    int fd;
    std::string buffer;
    void (FeishuReceiver::*take)(const std::string&);
  };
  // Each stream carries the member function its lines go to: messages to take_line, diagnostics to
  // take_diagnostic.
  Stream streams[2] = {{out_pipe[0], {}, &FeishuReceiver::take_line},
                       {err_pipe[0], {}, &FeishuReceiver::take_diagnostic}};
  char chunk[4096];
  int open_streams = 2;
  while (open_streams > 0) {
    pollfd fds[2];
    for (int k = 0; k < 2; ++k) fds[k] = {streams[k].fd, POLLIN, 0};
    // poll waits with no timeout; the loop ends only when both streams close or poll fails with
    // something other than EINTR.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < 2; ++k) {
      Stream& stream = streams[k];
      if (stream.fd < 0 || (fds[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = ::read(stream.fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      // End of file or a read error hands any unterminated last line to the stream's handler, then
      // closes the stream.
      if (n <= 0) {
        if (!stream.buffer.empty()) (this->*stream.take)(stream.buffer);
        ::close(stream.fd);
        stream.fd = -1;
        --open_streams;
        continue;
      }
      stream.buffer.append(chunk, static_cast<std::size_t>(n));
      std::size_t pos;
      while ((pos = stream.buffer.find('\n')) != std::string::npos) {
        const std::string line = stream.buffer.substr(0, pos);
        stream.buffer.erase(0, pos + 1);
        (this->*stream.take)(line);
      }
      // A line of over 1 MiB without a newline is passed on cut to 1 MiB and its buffer cleared;
      // the rest of that line arrives as a separate line.
      if (stream.buffer.size() > kMaxLine) {
        (this->*stream.take)(stream.buffer.substr(0, kMaxLine));
        stream.buffer.clear();
      }
    }
  }
  // The write end of the script's standard input is closed after the reading ends, which tells the
  // script to end if it has not already.
  for (Stream& stream : streams)
    if (stream.fd >= 0) ::close(stream.fd);
  ::close(in_pipe[1]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  {
    // Resetting child_pid_ and notifying wakes stop's wait. The group kill removes anything the
    // script left running, as pid is also the group id.
    std::lock_guard lock(mutex_);
    child_pid_ = -1;
    ::kill(-pid, SIGKILL);  // anything the script left behind
  }
  stop_cv_.notify_all();
  std::string ended = "the receiver ended";
  if (WIFEXITED(status)) {
    ended = "the receiver exited with code " + std::to_string(WEXITSTATUS(status));
    if (WEXITSTATUS(status) != 0) QLOG_WARNING("[feishu-bridge] {}", ended);
  } else if (WIFSIGNALED(status)) {
    ended = "the receiver was ended by signal " + std::to_string(WTERMSIG(status));
  }
  // Every ending, a clean exit with code 0 included, goes through attempt_failed, so ready_ is
  // cleared before run restarts the script.
  attempt_failed(ended);
}

}  // namespace quorvan::im
