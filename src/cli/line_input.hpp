// Reading the interactive chat's lines: line editing with libedit and a
// history file when standard input is a terminal, plain reading otherwise;
// the terminal's attributes saved at set-up and restored at teardown (also
// on Ctrl+C and at exit).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvan::cli {

// "/q", ":q", "/exit", "/quit", "exit" or "quit", after trimming, in any case.
bool is_exit_command(std::string_view line);

// "You › ", in bold cyan with line editing and colour; with GNU readline the
// escape sequences are enclosed in \001 and \002, with libedit they are not.
std::string chat_prompt(bool line_editing, bool colour, bool gnu_readline = false);

class TerminalInput {
 public:
  TerminalInput(std::filesystem::path history_file, bool colour);

  // Saves the terminal attributes of standard input, sets up line editing
  // (tab completion, emacs mode, the history file) when standard input is a
  // terminal, and registers the exit-time restore once.
  void setup();
  bool line_editing() const { return line_editing_; }

  // Drops what was typed ahead while the last answer was printed.
  void discard_type_ahead();
  // One line without its line end, or nullopt at end of input.
  std::optional<std::string> read_line();
  // Adds a sent line to the history and the history file.
  void remember(const std::string& line);

  // Restores the terminal; with `goodbye` prints an empty line and a dim
  // "Bye!" on standard output.
  void teardown(bool goodbye);

  // Ctrl+C: erase an activity line, restore the terminal, say goodbye and
  // end the process with status 0 at once.
  void install_interrupt_handler();

 private:
  std::filesystem::path history_file_;
  bool colour_;
  bool line_editing_ = false;
  bool ascii_prompt_ = false;  // no UTF-8 character type to be had
};

// While it lives (and `active`), what is typed on a terminal standard input
// is not echoed, so it never lands in the activity line of a run; on
// destruction the echo comes back and the unread keys are dropped. An
// interrupt or termination signal with its default effect first restores the
// echo and erases the activity line, then ends the process as before.
class QuietInput {
 public:
  explicit QuietInput(bool active);
  ~QuietInput();
  QuietInput(const QuietInput&) = delete;
  QuietInput& operator=(const QuietInput&) = delete;

 private:
  bool quiet_ = false;
};

}  // namespace quorvan::cli
