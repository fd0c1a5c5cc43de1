// Which texts of a model's call are programs, so that the dangerous-command
// patterns judge programs and never data: the standard input of a command is
// a program only when it feeds an interpreter that has no script of its own
// (`sh`, `bash -s`, `python3`, `python -`, `node -`, a database client
// given no statements, ...), and a Python
// program is judged by what it hands to a shell (`os.system`, `subprocess.*`,
// `sh -c` strings), not by its whole text.
#pragma once

#include <string>
#include <string_view>

namespace quorvan::policy {

enum class StdinRole {
  kData,    // read by a script or a program that is not an interpreter
  kShell,   // the script of a shell
  kPython,  // the program of a Python interpreter
  kOther,   // the program of another interpreter (node, perl, psql, sqlite3, ...)
};

// What standard input is to `command`: the strongest role any of its simple
// commands gives it (a shell's `-c` text is looked into the same way). A
// command that cannot be split into words counts as a shell reading its
// script.
StdinRole stdin_role(std::string_view command);

// The texts a Python program hands to a shell or a process: the string
// literals inside calls of os.system, os.popen, os.exec*/spawn*, subprocess.*,
// pty.spawn, asyncio.create_subprocess_* (also through `import ... as` and
// `from ... import` names), and every literal that is itself a `sh -c`
// command. Literals are decoded as Python reads them; pieces joined by `+` or
// written next to each other are joined, the others separated by a blank.
// One line per call or literal.
std::string python_shell_text(std::string_view source);

}  // namespace quorvan::policy
