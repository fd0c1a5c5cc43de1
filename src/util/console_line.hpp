// A line drawn in place on standard error (an activity indicator) that must
// make way for log lines: the console log output takes it away before each
// line it writes and lets it come back after.
#pragma once

#include <spdlog/common.h>

namespace quorvan {

class ConsoleLine {
 public:
  virtual ~ConsoleLine() = default;
  // Erase the line and draw nothing until restore().
  virtual void hide() = 0;
  virtual void restore() = 0;
};

// Installs the process's console line (nullptr removes it). Once this
// returns, the console log output no longer uses the previous one, so its
// owner may destroy it. Called from any thread.
void set_console_line(ConsoleLine* line);

// Sets the lowest level that still reaches standard error (no effect when
// the console is not among the log outputs). A command that reports its own
// failures in plain words raises it so that each failure shows once.
void set_console_level(spdlog::level::level_enum level);

}  // namespace quorvan
