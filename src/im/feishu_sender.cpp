/*
 * Keeps one long-running sender script (feishu_sender.js --serve) and sends every request over its
 * standard input. send starts the script if it is not running, records a pending entry under a
 * fresh id and writes the JSON line {"id","to","text"}. It then waits on answered_ until the
 * reader thread marks that entry done. read_loop turns standard output lines into answers in
 * pending_ and logs redacted standard error lines as last_problem_. When both pipes close it reaps
 * the script, closes its input and fails every outstanding request. mutex_ guards pending_,
 * running_, pid_ and last_problem_, while write_mutex_ guards in_fd_.
 */
#include "im/feishu_sender.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "im/feishu_send.hpp"
#include "util/json_util.hpp"
#include "util/logger.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace quorvan::im {

namespace {

using Clock = std::chrono::steady_clock;

// Calls `take` for each complete line in `buffer` and keeps the rest.
template <typename Take>
void take_lines(std::string& buffer, Take take) {
  // A line split across two reads stays in the buffer until its newline arrives.
  std::size_t pos;
  while ((pos = buffer.find('\n')) != std::string::npos) {
    const std::string line = buffer.substr(0, pos);
    buffer.erase(0, pos + 1);
    take(line);
  }
}

}  // namespace

FeishuSender::FeishuSender(FeishuScriptEnv env) : env_(std::move(env)) {}

FeishuSender::~FeishuSender() {
  stop();
}

// starts_ is read under mutex_, because ensure_started_locked increments it under that lock.
int FeishuSender::starts() const {
  std::lock_guard lock(mutex_);
  return starts_;
}

// The caller holds mutex_. A running script is reused; a new one is spawned only after read_loop
// has cleared running_.
void FeishuSender::ensure_started_locked() {
  if (running_) return;
  // read_loop clears running_ in its last locked step, so joining here while holding mutex_ never
  // waits on that lock.
  if (reader_.joinable()) reader_.join();  // the last script's reader has finished
  // Standard input is one end of a socket pair: a write to a script that
  // died fails with EPIPE (MSG_NOSIGNAL) instead of raising SIGPIPE.
  int in_pair[2], out_pipe[2], err_pipe[2];
  // All ends are close-on-exec. The dup2 spawn actions give the child its own copies without that
  // flag, so the parent's ends are not inherited.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0)
    throw std::runtime_error(std::string("Feishu sender: ") + std::strerror(errno));
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pair[0]);
    ::close(in_pair[1]);
    throw std::runtime_error(std::string("Feishu sender: ") + std::strerror(errno));
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    for (int fd : {in_pair[0], in_pair[1], out_pipe[0], out_pipe[1]}) ::close(fd);
    throw std::runtime_error(std::string("Feishu sender: ") + std::strerror(errno));
  }
  std::vector<std::string> args = {env_.node, (env_.scripts_dir / "feishu_sender.js").string(),
                                   "--serve"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_storage;
  for (const auto& [k, v] : env_.environment()) env_storage.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pair[1], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Process group 0 starts a new group led by the script, so kill(-pid) also reaches anything it
  // started.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in_pair[1]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The child's ends were closed just above in both outcomes. Keeping them open would stop
  // read_loop from ever seeing end of file.
  if (rc != 0) {
    for (int fd : {in_pair[0], out_pipe[0], err_pipe[0]}) ::close(fd);
    throw std::runtime_error("Feishu send failed: cannot start the sender (" + env_.node +
                             "): " + std::strerror(rc));
  }
  {
    // in_fd_ is set under write_mutex_, because send, stop and read_loop use it under that lock.
    std::lock_guard write(write_mutex_);
    in_fd_ = in_pair[0];
  }
  pid_ = pid;
  running_ = true;
  last_problem_.clear();
  ++starts_;
  // The reader gets its descriptors and pid by value, so a later restart's values never reach it.
  reader_ =
      std::thread([this, out = out_pipe[0], err = err_pipe[0], pid] { read_loop(out, err, pid); });
}

void FeishuSender::take_answer(const std::string& line) {
  const std::string text = strip_whitespace(line);
  if (text.empty()) return;
  ordered_json answer;
  try {
    answer = ordered_json::parse(text);
  } catch (const std::exception&) {
  }
  // A failed parse leaves `answer` null, so anything that is not an object with an unsigned id
  // ends up in the warning.
  if (!answer.is_object() || !answer.contains("id") || !answer["id"].is_number_unsigned()) {
    QLOG_WARNING("[feishu-bridge] sender wrote a line that is not an answer: {}",
                 sanitize_for_terminal(utf8_truncate(text, 200)));
    return;
  }
  std::lock_guard lock(mutex_);
  auto it = pending_.find(answer["id"].get<std::uint64_t>());
  if (it == pending_.end()) return;  // its sender gave up waiting
  it->second.done = true;
  // message_id is empty when the answer has none.
  it->second.message_id = answer.value("message_id", std::string());
  if (answer.contains("error")) {
    it->second.error =
        redact_feishu_secrets(answer["error"].is_string() ? answer["error"].get<std::string>()
                                                          : dump_compact(answer["error"]),
                              env_.credentials.app_secret);
    // send treats an empty error as success, so a blank error text must not stay blank.
    if (it->second.error.empty()) it->second.error = "unknown error";
  }
  answered_.notify_all();
}

void FeishuSender::read_loop(int out_fd, int err_fd, int pid) {
  std::string out_buffer, err_buffer;
  // Runs until both pipes report end of file or an error; a poll failure other than EINTR also
  // ends it.
  int fds_open = 2;
  char chunk[8192];
  int fds[2] = {out_fd, err_fd};
  while (fds_open > 0) {
    pollfd polled[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    if (::poll(polled, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < 2; ++k) {
      // POLLHUP and POLLERR also lead to a read, so a closed pipe shows up as n <= 0 and is
      // dropped.
      if (fds[k] < 0 || (polled[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = ::read(fds[k], chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[k]);
        fds[k] = -1;
        --fds_open;
        continue;
      }
      std::string& buffer = k == 0 ? out_buffer : err_buffer;
      buffer.append(chunk, static_cast<std::size_t>(n));
      if (k == 0) {
        take_lines(buffer, [this](const std::string& line) { take_answer(line); });
      } else {
        take_lines(buffer, [this](const std::string& line) {
          const std::string text = sanitize_for_terminal(
              strip_whitespace(redact_feishu_secrets(line, env_.credentials.app_secret)));
          if (text.empty()) return;
          QLOG_WARNING("[feishu-bridge] sender: {}", text);
          std::lock_guard lock(mutex_);
          last_problem_ = text;
        });
      }
      // A pending line with no newline is discarded once it exceeds 1 MiB. For example, 1048577
      // buffered bytes are cleared.
      constexpr std::size_t kMaxLine = 1 << 20;
      if (buffer.size() > kMaxLine) buffer.clear();
    }
  }
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  int status = 0;
  // Reaps the script, retrying when a signal interrupts the wait.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ::kill(-pid, SIGKILL);  // anything the script left behind
  {
    // Closing in_fd_ makes a later send fail at once with "not running" instead of writing to a
    // dead script.
    std::lock_guard write(write_mutex_);
    if (in_fd_ >= 0) ::close(in_fd_);
    in_fd_ = -1;
  }
  std::lock_guard lock(mutex_);
  std::string why = "the Feishu sender ended";
  if (!last_problem_.empty()) why += ": " + last_problem_;
  // Entries already answered keep their result. All others fail with `why`, and notify_all wakes
  // their senders.
  for (auto& [id, answer] : pending_) {
    if (answer.done) continue;
    answer.done = true;
    answer.error = why;
  }
  pid_ = -1;
  // With running_ false, the next send spawns a fresh script.
  running_ = false;
  answered_.notify_all();
}

std::string FeishuSender::send(const std::string& to, const std::string& text,
                               std::chrono::milliseconds timeout, const CancelToken& cancel) {
  // One deadline covers both writing the request and waiting for its answer.
  const auto deadline = Clock::now() + timeout;
  if (cancel.cancelled()) throw Cancelled();
  std::uint64_t id;
  {
    std::lock_guard lock(mutex_);
    ensure_started_locked();
    id = ++next_id_;
    // The entry exists before the line is written, so an answer that arrives at once still finds
    // it.
    pending_[id];
  }
  auto forget = [&] {
    std::lock_guard lock(mutex_);
    pending_.erase(id);
  };
  // The replace handler turns invalid UTF-8 in `to` or `text` into replacement characters instead
  // of throwing.
  const std::string line = ordered_json{{"id", id}, {"to", to}, {"text", text}}.dump(
                               -1, ' ', false, ordered_json::error_handler_t::replace) +
                           "\n";
  std::string failure;
  {
    // Holding write_mutex_ for the whole line keeps lines from concurrent sends from interleaving.
    std::lock_guard write(write_mutex_);
    std::size_t written = 0;
    while (written < line.size() && failure.empty()) {
      if (in_fd_ < 0) {
        failure = "the Feishu sender is not running";
        break;
      }
      // MSG_DONTWAIT turns a full socket into EAGAIN, which is polled 50 ms at a time so cancel
      // and the deadline stay checked. MSG_NOSIGNAL makes a dead script give EPIPE rather than
      // SIGPIPE.
      const ssize_t n =
          ::send(in_fd_, line.data() + written, line.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (cancel.cancelled()) {
          forget();
          throw Cancelled();
        }
        if (Clock::now() >= deadline) {
          failure = "timed out after " + std::to_string(timeout.count()) + " ms";
          break;
        }
        pollfd p{in_fd_, POLLOUT, 0};
        ::poll(&p, 1, 50);
        continue;
      }
      // Any other error (EPIPE, for example) ends the loop through `failure`.
      failure = std::string("cannot write to the sender: ") + std::strerror(errno);
    }
  }
  if (!failure.empty()) {
    forget();
    throw std::runtime_error("Feishu send failed: " + failure);
  }
  std::unique_lock lock(mutex_);
  // Waits in 50 ms slices, so cancel and the deadline are checked even when no notify comes.
  while (!pending_[id].done) {
    if (cancel.cancelled()) {
      pending_.erase(id);
      throw Cancelled();
    }
    if (Clock::now() >= deadline) {
      pending_.erase(id);
      throw std::runtime_error("Feishu send failed: timed out after " +
                               std::to_string(timeout.count()) + " ms");
    }
    answered_.wait_for(lock, std::chrono::milliseconds(50));
  }
  // The answer is moved out before its entry is erased; only this send erases its own id.
  Answer answer = std::move(pending_[id]);
  pending_.erase(id);
  if (!answer.error.empty()) throw std::runtime_error("Feishu send failed: " + answer.error);
  return answer.message_id;
}

void FeishuSender::stop() {
  int pid;
  {
    std::lock_guard lock(mutex_);
    // Only a running script is signalled.
    pid = running_ ? pid_ : -1;
  }
  if (pid > 0) {
    {
      // The end of its input ends the script; SIGTERM in case it is stuck.
      std::lock_guard write(write_mutex_);
      if (in_fd_ >= 0) ::shutdown(in_fd_, SHUT_WR);
    }
    ::kill(-pid, SIGTERM);
    std::unique_lock lock(mutex_);
    // Waits up to 1 s for read_loop to see the exit and clear running_; otherwise the whole group
    // gets SIGKILL.
    if (!answered_.wait_for(lock, std::chrono::seconds(1), [&] { return !running_; }))
      ::kill(-pid, SIGKILL);
  }
  // reader_ is taken under mutex_, where ensure_started_locked also assigns it.
  std::thread reader;
  {
    std::lock_guard lock(mutex_);
    reader = std::move(reader_);
  }
  // The reader takes the lock on its way out: joined without it.
  if (reader.joinable()) reader.join();
}

}  // namespace quorvan::im
