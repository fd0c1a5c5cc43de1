// Which shell commands of a model are the program's own commands (run
// program-side), which are refused with the accepted form, and which are
// ordinary commands left to the shell.
#include <gtest/gtest.h>

#include "skill/tools/program_command.hpp"

namespace quorvan::skill {
namespace {

// Each case must match as a ProgramCommand whose args end with the recipient as a single --to=
// argument, with the message moved out of args into input. The cases cover single and double
// quotes, extra spaces and a trailing newline, the --to=value form, text given on stdin instead of
// --text, text that looks like an option, and the '"'"' idiom for an embedded single quote.
TEST(ProgramCommand, TheAcceptedFormsRunWithTheRecipientAsOneArgumentAndTheTextOnInput) {
  const struct {
    const char* command;
    std::optional<std::string> stdin_text;
    std::string to;
    std::string text;
  } cases[] = {
      {"quorvan feishu send --to ou_1 --text 'Meeting at 3pm; bring $5 | notes'",
       {},
       "ou_1",
       "Meeting at 3pm; bring $5 | notes"},
      {"  quorvan  feishu send --text \"会议改到三点\" --to ou_2\n", {}, "ou_2", "会议改到三点"},
      {"quorvan feishu send --to=ou_3 --text=hello", {}, "ou_3", "hello"},
      {"quorvan feishu send --to ou_4", std::string("line one\nline two\n"), "ou_4",
       "line one\nline two\n"},
      {"quorvan feishu send --to oc_chat --text '--help'", {}, "oc_chat", "--help"},
      {"quorvan feishu send --to ou_5 --text 'it'\"'\"'s done'", {}, "ou_5", "it's done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto matched = match_program_command(c.command, c.stdin_text);
    ASSERT_TRUE(matched.has_value());
    const auto* own = std::get_if<ProgramCommand>(&*matched);
    // If the command was refused instead, the refusal text is printed to show why.
    ASSERT_NE(own, nullptr) << std::get<std::string>(*matched);
    // The message never appears in args, so characters such as ; $ | inside it stay plain text.
    EXPECT_EQ(own->args, (std::vector<std::string>{"feishu", "send", "--to=" + c.to}));
    EXPECT_EQ(own->input, c.text);
  }
}

// Every case begins with quorvan feishu, so it is claimed and refused, never passed to the shell.
// Each refusal starts with "ERR: ", names the reason and quotes the accepted form. Unquoted shell
// operators, a variable or backtick substitution, a redirect, a second line and an unclosed quote
// all count as shell syntax. Whitespace-only text counts as empty, and text given both inline and
// on stdin is refused.
TEST(ProgramCommand, OtherFormsAreRefusedWithTheAcceptedForm) {
  const struct {
    const char* command;
    std::optional<std::string> stdin_text;
    const char* why;
  } cases[] = {
      {"quorvan feishu send --to ou_1 --text hi; env", {}, "shell syntax"},
      {"quorvan feishu send --to ou_1 --text hi && cat /proc/self/environ", {}, "shell syntax"},
      {"quorvan feishu send --to ou_1 --text \"$FEISHU_APP_SECRET\"", {}, "shell syntax"},
      {"quorvan feishu send --to ou_1 --text `env`", {}, "shell syntax"},
      {"quorvan feishu send --to ou_1 --text hi > /tmp/out", {}, "shell syntax"},
      {"quorvan feishu send --to ou_1 --text hi\nenv", {}, "shell syntax"},
      {"quorvan feishu send --to ou_1 --text 'unfinished", {}, "shell syntax"},
      {"quorvan feishu", {}, "only `quorvan feishu send`"},
      {"quorvan feishu status", {}, "only `quorvan feishu send`"},
      {"quorvan feishu send --text hi", {}, "--to OPEN_ID is missing"},
      {"quorvan feishu send --to ou_1", {}, "empty"},
      {"quorvan feishu send --to ou_1 --text '   '", {}, "empty"},
      {"quorvan feishu send --to ou_1 --text hi", std::string("also on input"), "both"},
      {"quorvan feishu send --to ou_1 --to ou_2 --text hi", {}, "twice"},
      {"quorvan feishu send --to ou_1 --text hi --secret x", {}, "unknown argument --secret"},
      {"quorvan feishu send --to", {}, "needs a value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto matched = match_program_command(c.command, c.stdin_text);
    ASSERT_TRUE(matched.has_value());
    const auto* refusal = std::get_if<std::string>(&*matched);
    ASSERT_NE(refusal, nullptr);
    EXPECT_TRUE(refusal->starts_with("ERR: ")) << *refusal;
    EXPECT_NE(refusal->find(c.why), std::string::npos) << *refusal;
    EXPECT_NE(refusal->find("quorvan feishu send --to OPEN_ID --text 'TEXT'"), std::string::npos)
        << *refusal;
  }
}

// Only commands that begin with the bare words quorvan feishu are claimed; an echo in front,
// another quorvan subcommand, an absolute path to the binary, other programs and the empty string
// give nullopt.
TEST(ProgramCommand, OrdinaryCommandsAreLeftToTheShell) {
  for (const char* command : {"echo quorvan feishu send --to ou_1 --text hi", "quorvan --version",
                              "quorvan config show", "/usr/bin/quorvan feishu send --to ou_1",
                              "node scripts/feishu_sender.js ou_1", "ls -la", ""}) {
    EXPECT_FALSE(match_program_command(command, std::nullopt).has_value()) << command;
  }
}

}  // namespace
}  // namespace quorvan::skill
