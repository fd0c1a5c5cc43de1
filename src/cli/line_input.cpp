/*
 * Reads chat lines through libedit when standard input is a terminal and through std::getline
 * otherwise, and keeps the terminal usable however the program ends. TerminalInput::setup saves
 * the terminal attributes and the goodbye text in file-level state. The Ctrl+C handler and an
 * atexit hook read that state to restore the terminal, so setup must run before read_line,
 * remember and teardown. QuietInput works apart from it: while it lives, echo is off, and a
 * handler can put echo back before a signal ends the process.
 */
#include "cli/line_input.hpp"

#include <editline/readline.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "cli/spinner.hpp"
#include "util/private_files.hpp"
#include "util/text.hpp"

namespace quorvan::cli {
namespace {

// What the interrupt handler and the exit-time clean-up need; set once by
// setup() before either can run.
struct TerminalState {
  bool saved = false;
  struct termios attributes {};
  // The goodbye text sits in a fixed array so the interrupt handler can emit it with a plain write
  // call, without touching std::string or the iostreams.
  char goodbye[64] = {0};
  std::size_t goodbye_size = 0;
};
TerminalState g_terminal;  // only touched by set-up, teardown and signal handlers

void restore_attributes() {
  if (g_terminal.saved) ::tcsetattr(STDIN_FILENO, TCSADRAIN, &g_terminal.attributes);
}

void restore_at_exit() {
  restore_attributes();
}

// Runs inside a signal handler, so it only erases the spinner line, resets the attributes, writes
// the prepared bytes and leaves with _exit, which skips atexit hooks and stream flushing.
void on_interrupt(int) {
  Spinner::erase_for_exit();
  restore_attributes();
  if (g_terminal.goodbye_size) {
    ssize_t ignored = ::write(STDOUT_FILENO, g_terminal.goodbye, g_terminal.goodbye_size);
    (void)ignored;
  }
  ::_exit(0);
}

// The attributes QuietInput replaced, for its signal handler.
struct QuietState {
  struct termios attributes {};
  // volatile sig_atomic_t because the signal handler reads it while the main flow changes it.
  volatile sig_atomic_t active = 0;
  struct sigaction previous_int {};
  struct sigaction previous_term {};
  bool handlers_installed = false;
};
QuietState g_quiet;  // only touched by QuietInput and its signal handler

// Restores echo, then puts back the default action and raises the same signal again, so the
// process still ends by that signal with its usual status.
void on_quiet_signal(int sig) {
  Spinner::erase_for_exit();
  if (g_quiet.active) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_quiet.attributes);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// True only for the default action; with SA_SIGINFO set the handler lives in sa_sigaction, so
// sa_handler alone would not tell.
bool default_disposition(int sig) {
  struct sigaction current {};
  return ::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_DFL &&
         !(current.sa_flags & SA_SIGINFO);
}

}  // namespace

QuietInput::QuietInput(bool active) {
  if (!active || ::isatty(STDIN_FILENO) != 1) return;
  if (::tcgetattr(STDIN_FILENO, &g_quiet.attributes) != 0) return;
  // Handlers go in only when nothing else handles SIGINT and SIGTERM, so a handler installed
  // elsewhere, such as the Ctrl+C goodbye handler, keeps its effect.
  if (default_disposition(SIGINT) && default_disposition(SIGTERM)) {
    struct sigaction action {};
    action.sa_handler = on_quiet_signal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, &g_quiet.previous_int);
    ::sigaction(SIGTERM, &action, &g_quiet.previous_term);
    g_quiet.handlers_installed = true;
  }
  struct termios quiet = g_quiet.attributes;
  quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL));
  // Marked active before the change so that a signal arriving while tcsetattr runs still restores
  // the saved attributes; it is cleared again if the change fails.
  g_quiet.active = 1;
  quiet_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
  if (!quiet_) g_quiet.active = 0;
}

QuietInput::~QuietInput() {
  if (quiet_) {
    ::tcflush(STDIN_FILENO, TCIFLUSH);  // keys typed during the run are not for the prompt
    ::tcsetattr(STDIN_FILENO, TCSANOW, &g_quiet.attributes);
    g_quiet.active = 0;
  }
  if (g_quiet.handlers_installed) {
    ::sigaction(SIGINT, &g_quiet.previous_int, nullptr);
    ::sigaction(SIGTERM, &g_quiet.previous_term, nullptr);
    g_quiet.handlers_installed = false;
  }
}

bool is_exit_command(std::string_view line) {
  std::string text = to_lower_ascii(strip_whitespace(line));
  return text == "/q" || text == ":q" || text == "/exit" || text == "/quit" || text == "exit" ||
         text == "quit";
}

std::string chat_prompt(bool line_editing, bool colour, bool gnu_readline) {
  const std::string text = "You \u203a ";
  if (!line_editing || !colour) return text;
  if (gnu_readline) return "\001\x1b[1;36m\002" + text + "\001\x1b[0m\002";
  // libedit prints what stands between two \001 without counting it as
  // prompt width; bare escapes would be shown as text.
  return "\001\x1b[1;36m\001" + text + "\001\x1b[0m\001";
}

TerminalInput::TerminalInput(std::filesystem::path history_file, bool colour)
    : history_file_(std::move(history_file)), colour_(colour) {}

void TerminalInput::setup() {
  bool terminal = ::isatty(STDIN_FILENO) == 1;
  if (terminal && ::tcgetattr(STDIN_FILENO, &g_terminal.attributes) == 0) g_terminal.saved = true;
  std::string goodbye = colour_ ? "\n\x1b[2mBye!\x1b[0m\n" : "\nBye!\n";
  std::memcpy(g_terminal.goodbye, goodbye.data(), goodbye.size());
  g_terminal.goodbye_size = goodbye.size();

  if (terminal) {
    // The line editor works in wide characters: without a UTF-8 character
    // type it cannot measure (and fails on) the prompt's non-ASCII character.
    std::setlocale(LC_CTYPE, "");
    // An MB_CUR_MAX of 1 means the environment's locale is single-byte; C.UTF-8 is tried next, and
    // only when that is missing does the prompt fall back to "You > ".
    if (MB_CUR_MAX == 1 && !std::setlocale(LC_CTYPE, "C.UTF-8")) ascii_prompt_ = true;
    line_editing_ = true;
    rl_readline_name = "quorvan";
    rl_initialize();
    using_history();
    // At most 1000 lines are kept, and write_history saves that capped list, so the file stays
    // bounded too.
    stifle_history(1000);
    std::error_code ec;
    std::filesystem::create_directories(history_file_.parent_path(), ec);
    tighten_private(history_file_);
    read_history(history_file_.c_str());
    // The library is libedit: its own binding syntax; failures are ignored.
    rl_parse_and_bind(const_cast<char*>("bind ^I rl_complete"));
    rl_parse_and_bind(const_cast<char*>("set editing-mode emacs"));
  }
  // Static so the exit hook is registered once even if setup runs again.
  static bool registered = false;
  if (!registered) {
    registered = true;
    std::atexit(restore_at_exit);
  }
}

void TerminalInput::discard_type_ahead() {
  if (::isatty(STDIN_FILENO) == 1) {
    // tcflush drops the unread input in one step; the poll loop below runs only when that fails,
    // reading and discarding whatever is ready without waiting.
    if (::tcflush(STDIN_FILENO, TCIFLUSH) == 0) return;
  } else {
    return;  // piped input is the conversation itself
  }
  char buffer[4096];
  struct pollfd pfd {
    STDIN_FILENO, POLLIN, 0
  };
  while (::poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLIN)) {
    if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) break;
  }
}

std::optional<std::string> TerminalInput::read_line() {
  std::string prompt = chat_prompt(line_editing_, colour_);
  if (ascii_prompt_) {
    prompt = colour_ && line_editing_ ? "\001\x1b[1;36m\001You > \001\x1b[0m\001" : "You > ";
  }
  if (line_editing_) {
    // readline returns a heap copy that must be released with free; nullptr means end of input,
    // such as Ctrl+D on an empty line.
    char* raw = readline(prompt.c_str());
    if (!raw) return std::nullopt;
    std::string line(raw);
    std::free(raw);
    return line;
  }
  std::cout << prompt << std::flush;
  std::string line;
  if (!std::getline(std::cin, line)) return std::nullopt;
  // Drops the carriage return of a CRLF line end in piped input.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

void TerminalInput::remember(const std::string& line) {
  if (!line_editing_) return;
  add_history(line.c_str());
  // The whole file is rewritten after every line, so lines survive even when Ctrl+C ends the
  // process through _exit.
  write_history(history_file_.c_str());
  tighten_private(history_file_);  // what the user typed stays theirs
}

void TerminalInput::teardown(bool goodbye) {
  std::cout.flush();
  restore_attributes();
  if (goodbye) {
    std::cout << "\n" << (colour_ ? "\x1b[2mBye!\x1b[0m" : "Bye!") << "\n" << std::flush;
  }
}

void TerminalInput::install_interrupt_handler() {
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
}

}  // namespace quorvan::cli
