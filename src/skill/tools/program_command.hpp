// Commands of the program itself that a skill's instructions give the model
// and that the `bash` tool carries out program-side: as the program's own
// `quorvan` executable with the program's environment, outside the
// confinement of model-run commands and never through a shell.
//
// Such a command needs what a model-run command must never see (today: the
// Feishu application's secret, which `quorvan feishu send` resolves from the
// configuration or the environment). Only the command lines listed here pass,
// and only in a plain form: words and quoted text, no expansions,
// redirections, pipes or further commands. The model chooses the arguments
// (recipient, text), never the program or what it does with them.
//
// Listed: `quorvan feishu send --to ID [--text TEXT]` (the text on standard
// input when --text is absent).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvan::skill {

// A recognised command: the arguments after the program's name.
struct ProgramCommand {
  std::vector<std::string> args;     // e.g. {"feishu", "send", "--to", "ou_1"}
  std::optional<std::string> input;  // standard input
};

// What `command` (with the bash tool's "stdin" text) is:
//   nullopt          not one of the program's own commands: it runs in the
//                    shell as any other command;
//   ProgramCommand   one of them, in the accepted form;
//   std::string      it names one of them in another form: the "ERR: ..."
//                    text saying the accepted form (nothing runs).
std::optional<std::variant<ProgramCommand, std::string>> match_program_command(
    std::string_view command, const std::optional<std::string>& stdin_text);

// The command line that runs `command`: the `quorvan` executable beside the
// running one, then the arguments. Throws std::runtime_error when there is
// no such executable.
std::vector<std::string> program_command_argv(const ProgramCommand& command);

}  // namespace quorvan::skill
