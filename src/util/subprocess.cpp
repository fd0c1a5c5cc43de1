#include "util/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <stop_token>
#include <system_error>
#include <utility>

extern char** environ;

namespace quorvan {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long the streams may stay quiet after the child exited before reading
// stops (a background grandchild may hold them open indefinitely).
constexpr milliseconds kQuietAfterExit{100};
// Poll interval for the child's exit where pidfd_open is unavailable.
constexpr milliseconds kExitPollInterval{10};
constexpr std::size_t kChunk = 64 * 1024;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { close(); }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
};

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    int err = errno;
    throw SubprocessError(std::string("Cannot create a pipe: ") + std::strerror(err), err);
  }
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Blocks SIGPIPE in the calling thread while standard input is fed, so that a
// child which stops reading gives EPIPE instead of killing the program. A
// SIGPIPE raised meanwhile is consumed before the mask is restored.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &previous_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeBlock() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        timespec zero{};
        sigtimedwait(&pipe_set_, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }

 private:
  sigset_t pipe_set_, previous_;
  bool was_pending_ = false;
};

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

bool try_reap(pid_t pid, int& status) {
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno == EINTR) continue;
    return false;
  }
}

void reap(pid_t pid, int& status) {
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Reads what is available; closes the descriptor at end of file. Returns
// whether anything was read.
bool drain(Fd& fd, std::string& sink) {
  bool got = false;
  char buffer[kChunk];
  while (fd.open()) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      sink.append(buffer, static_cast<std::size_t>(n));
      got = true;
    } else if (n == 0) {
      fd.close();
    } else if (errno == EINTR) {
      continue;
    } else {
      if (errno != EAGAIN && errno != EWOULDBLOCK) fd.close();
      break;
    }
  }
  return got;
}

}  // namespace

Environment current_environment() {
  Environment env;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view item(*entry);
    auto eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)));
  }
  return env;
}

SubprocessResult run_shell(const std::string& command, const SubprocessOptions& options) {
  return run_subprocess({"/bin/sh", "-c", command}, options);
}

SubprocessResult run_subprocess(const std::vector<std::string>& argv,
                                const SubprocessOptions& options) {
  if (argv.empty()) throw std::invalid_argument("run_subprocess: empty argument list");
  if (options.cancel.cancelled()) throw Cancelled();
  const std::string& program = argv.front();
  if (options.cwd) {
    std::error_code ec;
    if (!std::filesystem::is_directory(*options.cwd, ec)) {
      throw SubprocessError("Cannot start '" + program + "': working directory '" +
                                options.cwd->string() + "' does not exist",
                            ENOENT);
    }
  }

  const bool feed_input = options.input.has_value();
  Pipe out = make_pipe();
  Pipe err;
  if (!options.merge_stderr) err = make_pipe();
  Pipe in;
  if (feed_input) in = make_pipe();
  Pipe wake;
  if (options.cancel.can_cancel()) wake = make_pipe();

  SpawnSetup setup;
  if (feed_input) {
    posix_spawn_file_actions_adddup2(&setup.actions, in.read.get(), STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&setup.actions, out.write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(
      &setup.actions, options.merge_stderr ? out.write.get() : err.write.get(), STDERR_FILENO);
  if (options.cwd) {
    posix_spawn_file_actions_addchdir_np(&setup.actions, options.cwd->c_str());
  }
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  sigset_t no_signals, default_signals;
  sigemptyset(&no_signals);
  sigemptyset(&default_signals);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2}) {
    sigaddset(&default_signals, sig);
  }
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setsigmask(&setup.attr, &no_signals);
  posix_spawnattr_setsigdefault(&setup.attr, &default_signals);

  std::vector<std::string> args(argv.begin(), argv.end());
  std::vector<char*> c_argv = c_strings(args);
  std::vector<std::string> env_strings;
  std::vector<char*> c_env;
  if (options.env) {
    for (const auto& [key, value] : *options.env) env_strings.push_back(key + "=" + value);
    c_env = c_strings(env_strings);
  }
  char* const* envp = options.env ? c_env.data() : environ;

  const auto started = Clock::now();
  pid_t pid = -1;
  int rc =
      program.find('/') != std::string::npos
          ? ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, c_argv.data(), envp)
          : ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, c_argv.data(), envp);
  if (rc != 0) {
    throw SubprocessError("Cannot start '" + program + "': " + std::strerror(rc), rc);
  }

  out.write.close();
  err.write.close();
  in.read.close();

  std::optional<SigpipeBlock> sigpipe_block;
  if (feed_input) {
    sigpipe_block.emplace();
    set_nonblocking(in.write.get());
  }
  set_nonblocking(out.read.get());
  if (err.read.open()) set_nonblocking(err.read.get());

  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  const int wake_fd = wake.write.get();
  std::optional<std::stop_callback<std::function<void()>>> on_cancel;
  if (wake.read.open()) {
    on_cancel.emplace(options.cancel.stop_token(), std::function<void()>([wake_fd] {
                        char c = 1;
                        [[maybe_unused]] ssize_t n = ::write(wake_fd, &c, 1);
                      }));
  }

  SubprocessResult result;
  const std::string_view input = feed_input ? std::string_view(*options.input) : std::string_view();
  std::size_t written = 0;
  if (feed_input && input.empty()) in.write.close();

  std::optional<Clock::time_point> deadline;
  if (options.timeout) deadline = started + *options.timeout;

  int status = 0;
  bool exited = false;
  bool cancelled = false;
  Clock::time_point last_activity = Clock::now();

  for (;;) {
    if (!exited && try_reap(pid, status)) {
      exited = true;
      pidfd.close();
      last_activity = Clock::now();
    }
    const bool streams_open = out.read.open() || err.read.open();
    const auto now = Clock::now();
    if (exited && (!streams_open || now - last_activity >= kQuietAfterExit)) break;
    if (deadline && now >= *deadline) {
      // Past the deadline nothing more is read, even when the child itself
      // finished and only something it left running still writes.
      if (!exited) result.timed_out = true;
      break;
    }

    milliseconds wait{-1};
    auto limit = [&](milliseconds candidate) {
      if (candidate < milliseconds(0)) candidate = milliseconds(0);
      if (wait < milliseconds(0) || candidate < wait) wait = candidate;
    };
    if (deadline) {
      limit(std::chrono::duration_cast<milliseconds>(*deadline - now) + milliseconds(1));
    }
    if (exited) {
      limit(std::chrono::duration_cast<milliseconds>(kQuietAfterExit - (now - last_activity)) +
            milliseconds(1));
    } else if (!pidfd.open()) {
      limit(kExitPollInterval);
    }

    pollfd fds[5];
    int count = 0;
    int out_i = -1, err_i = -1, in_i = -1, wake_i = -1, pid_i = -1;
    if (out.read.open()) fds[out_i = count++] = {out.read.get(), POLLIN, 0};
    if (err.read.open()) fds[err_i = count++] = {err.read.get(), POLLIN, 0};
    if (in.write.open()) fds[in_i = count++] = {in.write.get(), POLLOUT, 0};
    if (wake.read.open()) fds[wake_i = count++] = {wake.read.get(), POLLIN, 0};
    if (!exited && pidfd.open()) fds[pid_i = count++] = {pidfd.get(), POLLIN, 0};

    int ready = ::poll(fds, static_cast<nfds_t>(count), static_cast<int>(wait.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (wake_i >= 0 && fds[wake_i].revents) {
      cancelled = true;
      break;
    }
    if (out_i >= 0 && fds[out_i].revents && drain(out.read, result.stdout_text)) {
      last_activity = Clock::now();
    }
    if (err_i >= 0 && fds[err_i].revents && drain(err.read, result.stderr_text)) {
      last_activity = Clock::now();
    }
    if (in_i >= 0 && fds[in_i].revents) {
      if (fds[in_i].revents & (POLLERR | POLLHUP)) {
        in.write.close();
      } else {
        while (written < input.size()) {
          ssize_t n = ::write(in.write.get(), input.data() + written,
                              std::min(kChunk, input.size() - written));
          if (n > 0) {
            written += static_cast<std::size_t>(n);
          } else if (n < 0 && errno == EINTR) {
            continue;
          } else {
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) in.write.close();
            break;
          }
        }
        if (written >= input.size()) in.write.close();
      }
    }
  }

  in.write.close();
  if (result.timed_out || cancelled) {
    ::kill(-pid, SIGKILL);
    if (!exited) reap(pid, status);
    exited = true;
    // The group is gone; collect what it wrote before it died.
    const auto stop = Clock::now() + kQuietAfterExit;
    while ((out.read.open() || err.read.open()) && Clock::now() < stop) {
      pollfd fds[2];
      int count = 0;
      if (out.read.open()) fds[count++] = {out.read.get(), POLLIN, 0};
      if (err.read.open()) fds[count++] = {err.read.get(), POLLIN, 0};
      if (::poll(fds, static_cast<nfds_t>(count), 20) <= 0) continue;
      drain(out.read, result.stdout_text);
      drain(err.read, result.stderr_text);
    }
  }
  if (!exited) reap(pid, status);

  result.exit_code = decode_status(status);
  result.duration = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
  if (cancelled) throw Cancelled();
  return result;
}

}  // namespace quorvan
