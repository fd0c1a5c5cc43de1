#include "util/subprocess.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

#include "util/path_lookup.hpp"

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
  int release() { return std::exchange(fd_, -1); }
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

// Where one output stream goes: the captured text, its limit and whether
// anything past the limit was dropped.
struct Capture {
  std::string& text;
  std::optional<std::size_t> limit;
  bool& truncated;

  void add(const char* data, std::size_t size) {
    std::size_t room = size;
    if (limit) room = *limit > text.size() ? std::min(size, *limit - text.size()) : 0;
    text.append(data, room);
    if (room < size) truncated = true;
  }
};

// Reads what is available; closes the descriptor at end of file. Returns
// whether anything was read.
bool drain(Fd& fd, Capture sink) {
  bool got = false;
  char buffer[kChunk];
  while (fd.open()) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      sink.add(buffer, static_cast<std::size_t>(n));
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

// Everything the child needs, prepared by the parent: the child shares the
// parent's memory until it executes and must not allocate.
struct ChildSetup {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int stdin_fd = -1;  // -1: /dev/null
  int stdout_fd = -1;
  int stderr_fd = -1;
  const char* cwd = nullptr;
  const std::function<int()>* hook = nullptr;
  // Written by the child when it cannot execute the program.
  int error = 0;
  bool hook_failed = false;
  // Where a forked child (not sharing our memory) reports the two above;
  // -1 when the child shares our memory.
  int report_fd = -1;
};

constexpr int kResetSignals[] = {SIGPIPE, SIGINT,  SIGQUIT, SIGTERM, SIGHUP,
                                 SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2};

[[noreturn]] void child_fail(ChildSetup* setup, int error) {
  setup->error = error;
  if (setup->report_fd >= 0) {
    const int report[2] = {error, setup->hook_failed ? 1 : 0};
    [[maybe_unused]] ssize_t n = ::write(setup->report_fd, report, sizeof report);
  }
  ::_exit(127);
}

int child_main(void* arg) {
  auto* setup = static_cast<ChildSetup*>(arg);
  // Handlers of the parent must not run here (they would run on the parent's
  // memory); the usual signals get their default action back.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    bool reset = current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
    for (int listed : kResetSignals) reset = reset || listed == sig;
    if (!reset) continue;
    struct sigaction fresh {};
    fresh.sa_handler = SIG_DFL;
    ::sigaction(sig, &fresh, nullptr);
  }
  if (::setpgid(0, 0) != 0) child_fail(setup, errno);
  // Orphans of the command's descendants stay below the command.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  int in = setup->stdin_fd;
  if (in < 0) {
    in = ::open("/dev/null", O_RDONLY);
    if (in < 0) child_fail(setup, errno);
  }
  if (::dup2(in, STDIN_FILENO) < 0 || ::dup2(setup->stdout_fd, STDOUT_FILENO) < 0 ||
      ::dup2(setup->stderr_fd, STDERR_FILENO) < 0) {
    child_fail(setup, errno);
  }
  if (setup->cwd && ::chdir(setup->cwd) != 0) child_fail(setup, errno);
  if (setup->hook) {
    if (int rc = (*setup->hook)(); rc != 0) {
      setup->hook_failed = true;
      child_fail(setup, rc);
    }
  }
  if (setup->report_fd >= 3) {
    // The report descriptor closes itself when the program starts.
    const auto report = static_cast<unsigned>(setup->report_fd);
    if (report > 3) ::syscall(SYS_close_range, 3U, report - 1, 0U);
    ::syscall(SYS_close_range, report + 1, ~0U, 0U);
  } else {
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(setup->program, setup->argv, setup->envp);
  child_fail(setup, errno);
}

#if defined(__SANITIZE_THREAD__)
// Under the thread sanitizer a child sharing our memory would run the
// sanitizer's own bookkeeping on the parent's state and garble its reports,
// so the child is an ordinary fork that reports a failed start through a
// pipe closed by a successful exec.
pid_t start_child(ChildSetup& setup) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return -1;
  setup.report_fd = report[1];
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    child_main(&setup);
    ::_exit(127);
  }
  const int fork_error = errno;
  ::close(report[1]);
  setup.report_fd = -1;
  if (pid > 0) {
    int failure[2] = {0, 0};
    ssize_t n;
    do {
      n = ::read(report[0], failure, sizeof failure);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof failure)) {
      setup.error = failure[0];
      setup.hook_failed = failure[1] != 0;
    }
  }
  ::close(report[0]);
  errno = fork_error;
  return pid;
}
#else
// Starts the child with clone(CLONE_VM | CLONE_VFORK) on a stack of its own:
// no copy of the parent's memory, and the parent resumes once the child has
// executed (or failed, with `setup.error` set).
pid_t start_child(ChildSetup& setup) {
  constexpr std::size_t kStack = 256 * 1024;
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -1;
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t pid = ::clone(child_main, static_cast<char*>(stack) + kStack,
                      CLONE_VM | CLONE_VFORK | SIGCHLD, &setup);
  int clone_error = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
#if defined(__SANITIZE_ADDRESS__)
  // The child ran instrumented code on this stack inside our address space;
  // the poison its frames left would outlive the mapping and flag whatever
  // is mapped at these addresses next (a file mapped for reading, say).
  __asan_unpoison_memory_region(stack, kStack);
#endif
  ::munmap(stack, kStack);
  errno = clone_error;
  return pid;
}
#endif

// Parent process ids of every process, from /proc/<pid>/stat.
std::vector<std::pair<pid_t, pid_t>> process_table() {
  std::vector<std::pair<pid_t, pid_t>> table;
  DIR* dir = ::opendir("/proc");
  if (!dir) return table;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "<pid> (<name>) <state> <ppid> ..."; the name may hold anything.
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 4 >= line.size()) continue;
    long ppid = std::strtol(line.c_str() + close + 4, nullptr, 10);
    table.emplace_back(static_cast<pid_t>(pid), static_cast<pid_t>(ppid));
  }
  ::closedir(dir);
  return table;
}

char process_state(pid_t pid, pid_t* ppid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 4 >= line.size()) return 0;
  if (ppid) *ppid = static_cast<pid_t>(std::strtol(line.c_str() + close + 4, nullptr, 10));
  return line[close + 2];
}

// Start time of a process (clock ticks after boot), 0 when it is gone.
unsigned long long start_time(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  // Fields after the name start with the state (field 3); start time is 22.
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 22) return std::strtoull(field.c_str(), nullptr, 10);
  }
  return 0;
}

// The children run_subprocess is waiting for, and the leftovers of finished
// ones (pid -> start time). Guarded by children_mutex(), which is also held
// while a child starts, so a scan never mistakes a new child for a leftover.
// Never destroyed: a background thread (the interpreter probe) may still be
// running a child while the program exits, and these are first made by
// whichever thread starts a child first, so an ordinary static could be
// destroyed under that thread's feet.
std::mutex& children_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::set<pid_t>& live_children() {
  static auto* children = new std::set<pid_t>;
  return *children;
}
std::map<pid_t, unsigned long long>& tracked_leftovers() {
  static auto* leftovers = new std::map<pid_t, unsigned long long>;
  return *leftovers;
}

// What a child is started with: the checks made before anything is
// created (the working folder exists, the program is found: the child must
// not allocate, and a missing program is reported the same way everywhere)
// and the C strings the child reads. It is not copied or moved, since the
// setup points into its own strings.
class ChildCommand {
 public:
  ChildCommand(const std::vector<std::string>& argv, const SubprocessOptions& options)
      : program_(argv.front()), args_(argv.begin(), argv.end()), options_(options) {
    if (options.cwd) {
      std::error_code ec;
      if (!std::filesystem::is_directory(*options.cwd, ec)) {
        throw SubprocessError("Cannot start '" + program_ + "': working directory '" +
                                  options.cwd->string() + "' does not exist",
                              ENOENT);
      }
      cwd_text_ = options.cwd->string();
    }
    resolved_ = program_;
    if (program_.find('/') == std::string::npos) {
      auto found = find_on_path(program_);
      if (!found) {
        throw SubprocessError("Cannot start '" + program_ + "': " + std::strerror(ENOENT), ENOENT);
      }
      resolved_ = found->string();
    }
    c_argv_ = c_strings(args_);
    if (options.env) {
      for (const auto& [key, value] : *options.env) env_strings_.push_back(key + "=" + value);
      c_env_ = c_strings(env_strings_);
    }
  }
  ChildCommand(const ChildCommand&) = delete;
  ChildCommand& operator=(const ChildCommand&) = delete;

  const std::string& program() const { return program_; }

  ChildSetup setup(int stdin_fd, int stdout_fd, int stderr_fd) {
    ChildSetup setup;
    setup.program = resolved_.c_str();
    setup.argv = c_argv_.data();
    setup.envp = options_.env ? c_env_.data() : environ;
    setup.stdin_fd = stdin_fd;
    setup.stdout_fd = stdout_fd;
    setup.stderr_fd = stderr_fd;
    setup.cwd = options_.cwd ? cwd_text_.c_str() : nullptr;
    setup.hook = options_.pre_exec ? &options_.pre_exec : nullptr;
    return setup;
  }

  // Starts the child, known to the leftover tracking as one of ours (not
  // something a command left behind) once it runs the program. Throws
  // SubprocessError when no child could be made; a child that could not
  // execute the program comes back with setup.error set.
  pid_t start(ChildSetup& setup) const {
    pid_t pid = -1;
    {
      std::lock_guard lock(children_mutex());
      pid = start_child(setup);
      if (pid > 0 && setup.error == 0) live_children().insert(pid);
    }
    if (pid < 0) {
      int e = errno;
      throw SubprocessError("Cannot start '" + program_ + "': " + std::strerror(e), e);
    }
    return pid;
  }

  // Why a started child could not execute the program (setup.error set).
  [[noreturn]] void throw_not_started(const ChildSetup& setup) const {
    const std::string why = setup.hook_failed
                                ? std::string("the child's restrictions could not be applied: ")
                                : std::string();
    throw SubprocessError("Cannot start '" + program_ + "': " + why + std::strerror(setup.error),
                          setup.error);
  }

 private:
  std::string program_;
  std::string resolved_;
  std::vector<std::string> args_;
  std::vector<char*> c_argv_;
  std::vector<std::string> env_strings_;
  std::vector<char*> c_env_;
  std::string cwd_text_;
  const SubprocessOptions& options_;
};

// After a child started at `since` exited: the caller's children that are not
// run_subprocess's own and started later were left behind by it.
void track_leftovers_since(unsigned long long since) {
  const pid_t self = ::getpid();
  std::lock_guard lock(children_mutex());
  auto& leftovers = tracked_leftovers();
  for (auto it = leftovers.begin(); it != leftovers.end();) {
    int status = 0;
    if (::waitpid(it->first, &status, WNOHANG) == it->first) {
      it = leftovers.erase(it);  // ended on its own
    } else {
      ++it;
    }
  }
  for (auto [pid, parent] : process_table()) {
    if (parent != self || live_children().count(pid) || leftovers.count(pid)) continue;
    const unsigned long long started = start_time(pid);
    if (started >= since) leftovers.emplace(pid, started);
  }
}

// Stops every descendant of `root` until a walk of the process table finds
// no new one; returns them.
std::set<pid_t> stop_descendants(pid_t root) {
  std::set<pid_t> stopped;
  for (int pass = 0; pass < 100; ++pass) {
    auto table = process_table();
    std::set<pid_t> tree{root};
    bool grew = true;
    while (grew) {
      grew = false;
      for (auto [pid, ppid] : table) {
        if (tree.count(ppid) && tree.insert(pid).second) grew = true;
      }
    }
    tree.erase(root);
    bool fresh = false;
    for (pid_t pid : tree) {
      if (stopped.insert(pid).second) {
        ::kill(pid, SIGSTOP);
        fresh = true;
      }
    }
    if (!fresh) break;
  }
  return stopped;
}

// Reaps those of `pids` that are (or become) the caller's children, waiting
// at most a second for the kernel to re-parent them.
void reap_killed(std::set<pid_t> pids) {
  const pid_t self = ::getpid();
  const auto stop = Clock::now() + std::chrono::seconds(1);
  while (!pids.empty() && Clock::now() < stop) {
    for (auto it = pids.begin(); it != pids.end();) {
      int status = 0;
      pid_t parent = 0;
      if (::waitpid(*it, &status, WNOHANG) == *it) {
        it = pids.erase(it);
        continue;
      }
      char state = process_state(*it, &parent);
      if (state == 0 || (state == 'Z' && parent != self)) {
        it = pids.erase(it);  // gone, or someone else's to reap
      } else {
        ++it;
      }
    }
    if (!pids.empty()) std::this_thread::sleep_for(milliseconds(2));
  }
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

void kill_process_tree(int root) {
  ::kill(-root, SIGSTOP);
  std::set<pid_t> tree = stop_descendants(root);
  ::kill(-root, SIGKILL);
  ::kill(root, SIGKILL);
  for (pid_t pid : tree) ::kill(pid, SIGKILL);
  reap_killed(std::move(tree));
}

bool become_child_subreaper() {
  return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
}

void end_tracked_leftovers() {
  std::map<pid_t, unsigned long long> leftovers;
  {
    std::lock_guard lock(children_mutex());
    leftovers.swap(tracked_leftovers());
  }
  for (auto [pid, started] : leftovers) {
    if (start_time(pid) != started) continue;  // gone, or the number was reused
    kill_process_tree(pid);
    int status = 0;
    ::waitpid(pid, &status, WNOHANG);
    reap_killed({pid});
  }
}

PipedChild spawn_piped(const std::vector<std::string>& argv, const SubprocessOptions& options) {
  if (argv.empty()) throw std::invalid_argument("spawn_piped: empty argument list");
  ChildCommand command(argv, options);
  Pipe in = make_pipe();
  Pipe out = make_pipe();
  Pipe err = make_pipe();
  ChildSetup setup = command.setup(in.read.get(), out.write.get(), err.write.get());
  const pid_t pid = command.start(setup);
  if (setup.error != 0) {
    int status = 0;
    reap(pid, status);
    command.throw_not_started(setup);
  }
  PipedChild child;
  child.pid = pid;
  child.stdin_fd = in.write.release();
  child.stdout_fd = out.read.release();
  child.stderr_fd = err.read.release();
  return child;
}

int end_piped_child(int pid) {
  if (pid <= 0) return -1;
  int status = 0;
  if (!try_reap(pid, status)) {
    kill_process_tree(pid);
    reap(pid, status);
  }
  std::lock_guard lock(children_mutex());
  live_children().erase(pid);
  return decode_status(status);
}

SubprocessResult run_shell(const std::string& command, const SubprocessOptions& options) {
  return run_subprocess({"/bin/sh", "-c", command}, options);
}

SubprocessResult run_subprocess(const std::vector<std::string>& argv,
                                const SubprocessOptions& options) {
  if (argv.empty()) throw std::invalid_argument("run_subprocess: empty argument list");
  if (options.cancel.cancelled()) throw Cancelled();
  ChildCommand command(argv, options);

  const bool feed_input = options.input.has_value();
  Pipe out = make_pipe();
  Pipe err;
  if (!options.merge_stderr) err = make_pipe();
  Pipe in;
  if (feed_input) in = make_pipe();
  Pipe wake;
  if (options.cancel.can_cancel()) wake = make_pipe();

  ChildSetup setup = command.setup(feed_input ? in.read.get() : -1, out.write.get(),
                                   options.merge_stderr ? out.write.get() : err.write.get());

  const auto started = Clock::now();
  const pid_t pid = command.start(setup);
  // Forgets the child once it has been reaped, whichever way this call ends.
  struct Forget {
    pid_t pid;
    ~Forget() {
      std::lock_guard lock(children_mutex());
      live_children().erase(pid);
    }
  } forget{pid};
  const unsigned long long child_started = options.track_leftovers ? start_time(pid) : 0;
  if (setup.error != 0) {
    int status = 0;
    reap(pid, status);
    command.throw_not_started(setup);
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
  Capture out_sink{result.stdout_text, options.stdout_limit, result.stdout_truncated};
  Capture err_sink{result.stderr_text, options.stderr_limit, result.stderr_truncated};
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
    if (out_i >= 0 && fds[out_i].revents && drain(out.read, out_sink)) {
      last_activity = Clock::now();
    }
    if (err_i >= 0 && fds[err_i].revents && drain(err.read, err_sink)) {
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
    // The group, and whatever left it with setsid, is stopped and killed.
    kill_process_tree(pid);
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
      drain(out.read, out_sink);
      drain(err.read, err_sink);
    }
  }
  if (!exited) reap(pid, status);
  if (options.track_leftovers && child_started != 0 && !cancelled && !result.timed_out) {
    track_leftovers_since(child_started);
  }

  result.exit_code = decode_status(status);
  result.duration = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
  if (cancelled) throw Cancelled();
  return result;
}

}  // namespace quorvan
