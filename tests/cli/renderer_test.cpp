// The terminal renderer over recorded event sequences.
#include <gtest/gtest.h>

#include <sstream>

#include "agent/events.hpp"
#include "cli/renderer.hpp"

namespace quorvan::cli {
namespace {
using agent::build_event;

// Builds runs of box-drawing characters; "─" is several bytes in UTF-8, so it is repeated as a
// string rather than built with std::string(n, c).
std::string repeat(const std::string& unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Every event goes through one EventRenderer 40 columns wide, and flush is called after the last
// one, so the returned text also holds whatever the renderer writes only when flushed.
std::string render(const std::vector<agent::Event>& events, bool markdown = true,
                   bool colour = false) {
  std::ostringstream out;
  EventRenderer renderer(out, Style(colour), 40, markdown);
  for (const auto& e : events) renderer.handle(e);
  renderer.flush();
  return out.str();
}

// All events share run "run-1" and session "s-1"; the fields default to an empty object so an
// event can be built from its type alone, as the bare RUN_ERROR below is.
agent::Event ev(std::string_view type, const ordered_json& fields = ordered_json::object()) {
  return build_event(type, "run-1", "s-1", fields);
}

// One assistant message as its start, content and end events, all under messageId "m".
std::vector<agent::Event> text(const std::string& t) {
  return {ev("TEXT_MESSAGE_START", {{"messageId", "m"}, {"role", "assistant"}}),
          ev("TEXT_MESSAGE_CONTENT", {{"messageId", "m"}, {"delta", t}}),
          ev("TEXT_MESSAGE_END", {{"messageId", "m"}})};
}

// Expected final-answer panel at width 40: the top is "╭─ Quorvan Agent " (17 columns) + 22 + "╮"
// = 40, the middle "│ " + line padded to 36 + " │" = 40, the bottom 1 + 38 + 1 = 40; the padding
// counts bytes, so line must be ASCII and at most 36 characters.
std::string answer_panel(const std::string& line) {
  return "\n╭─ Quorvan Agent " + repeat("─", 22) + "╮\n│ " + line +
         std::string(36 - line.size(), ' ') + " │\n╰" + repeat("─", 38) + "╯\n\n";
}

TEST(Renderer, AgenticRunInOrder) {
  std::vector<agent::Event> events = {
      ev("RUN_STARTED", {{"inputText", "find x"}}),
      ev("INTENT_RECOGNIZED", {{"mode", "agentic"}, {"task", "find x"}}),
      ev("STEP_STARTED", {{"step", 1}, {"name", "step_1_iter_1"}}),
  };
  for (auto& e : text("<thought>Looking it up</thought>")) events.push_back(e);
  events.push_back(ev("TOOL_CALL_START", {{"step", 1},
                                          {"toolCallId", "c1"},
                                          {"toolName", "demo_skill"},
                                          {"arguments", {{"query", "[bold]x[/bold]"}, {"n", 2}}}}));
  events.push_back(ev("TOOL_CALL_RESULT", {{"step", 1},
                                           {"toolCallId", "c1"},
                                           {"toolName", "demo_skill"},
                                           {"result", "{\"ok\": true}"}}));
  events.push_back(ev("STEP_FINISHED", {{"step", 1}, {"status", "continue"}}));
  for (auto& e : text("Found it.")) events.push_back(e);
  events.push_back(ev("RUN_FINISHED", {{"outputText", "Found it."},
                                       {"reason", "final_answer_generated"},
                                       {"usage", nullptr},
                                       {"contextTokens", 3}}));
  // Each rule line is 10 + 19 + 11 = 40 columns; INTENT_RECOGNIZED and STEP_FINISHED print
  // nothing, the thought tags are dropped, and "[bold]" in the arguments stays literal text.
  std::string expected = repeat("─", 10) + " Agent run started " + repeat("─", 11) + "\n" +
                         repeat("─", 10) + " Thinking (step 1) " + repeat("─", 11) + "\n" +
                         "  Looking it up\n"
                         "  demo_skill\n"
                         "    IN:  {\"query\": \"[bold]x[/bold]\", \"n\": 2}\n"
                         "    OUT: {\"ok\": true}\n" +
                         answer_panel("Found it.");
  EXPECT_EQ(render(events), expected);
}

TEST(Renderer, CutsLongResultsAndArguments) {
  // Results of up to 500 characters are shown whole; at 501 the first 500 are kept and "..." is
  // added.
  const std::pair<std::size_t, std::string> cases[] = {
      {500, std::string(500, 'r')},
      {501, std::string(500, 'r') + "..."},
      {10, std::string(10, 'r')},
  };
  for (const auto& [length, shown] : cases) {
    std::string out = render({ev("TOOL_CALL_RESULT", {{"result", std::string(length, 'r')}})});
    EXPECT_EQ(out, "    OUT: " + shown + "\n") << length;
  }
  std::string long_arg(400, 'a');
  std::string out = render({ev("TOOL_CALL_START", {{"arguments", {{"k", long_arg}}}})});
  std::string json = "{\"k\": \"" + long_arg + "\"}";
  // The arguments JSON here is 7 + 400 + 2 = 409 characters and is cut to 300 with no "..."; a
  // start event without toolName is labelled "unknown_tool".
  EXPECT_EQ(out, "  unknown_tool\n    IN:  " + json.substr(0, 300) + "\n");
  // Non-ASCII text is cut by characters and written as it is.
  std::string wide = render({ev("TOOL_CALL_RESULT", {{"result", repeat("中", 501)}})});
  // Each "中" is three bytes, so the limit of 500 counts characters: 501 of them become 500 plus
  // "...".
  EXPECT_EQ(wide, "    OUT: " + repeat("中", 500) + "...\n");
}

TEST(Renderer, EmptyOutputTextShowsAccumulatedText) {
  std::vector<agent::Event> events = text("fallback text");
  events.push_back(ev("RUN_FINISHED", {{"outputText", ""}}));
  // An empty outputText falls back to the text the assistant streamed.
  EXPECT_EQ(render(events), answer_panel("fallback text"));
}

TEST(Renderer, TextReplacedWithoutToolCallIsNotShown) {
  std::vector<agent::Event> events = text("first");
  for (auto& e : text("second")) events.push_back(e);
  events.push_back(ev("RUN_FINISHED", {{"outputText", "final"}}));
  // A second message with no tool call between replaces the first, and outputText wins over both.
  EXPECT_EQ(render(events), answer_panel("final"));
}

TEST(Renderer, ErrorPanel) {
  std::string out = render({ev("RUN_ERROR", {{"message", "boom"}})});
  // The title rule is 1 + 15 + 7 + 16 + 1 = 40 columns and the body "│ boom" plus 33 spaces and
  // "│" also makes 40; an error without a message shows "Unknown error".
  EXPECT_EQ(out, "╭" + repeat("─", 15) + " Error " + repeat("─", 16) + "╮\n│ boom" +
                     std::string(33, ' ') + "│\n╰" + repeat("─", 38) + "╯\n");
  EXPECT_NE(render({ev("RUN_ERROR")}).find("Unknown error"), std::string::npos);
}

TEST(Renderer, MarkdownFlag) {
  auto finished = ev("RUN_FINISHED", {{"outputText", "**bold** text"}});
  // With markdown on, the ** markers are rendered away; with it off, the text is shown raw.
  EXPECT_EQ(render({finished}, true), answer_panel("bold text"));
  EXPECT_EQ(render({finished}, false), answer_panel("**bold** text"));
}

TEST(Renderer, ColoursOnlyWhenAsked) {
  std::string plain = render({ev("STEP_STARTED", {{"step", 2}})}, true, false);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  std::string coloured = render({ev("STEP_STARTED", {{"step", 2}})}, true, true);
  // ESC[36m is the ANSI cyan foreground; the step header is coloured only when Style is built with
  // colour on.
  EXPECT_NE(coloured.find("\x1b[36m"), std::string::npos);
  EXPECT_NE(coloured.find("Thinking (step 2)"), std::string::npos);
}

TEST(Renderer, TextFromOutsideCannotDriveTheTerminal) {
  // An OSC title sequence (ESC ] ... BEL) inside a tool result must come out with neither its ESC
  // nor its BEL byte.
  std::string out = render({ev("TOOL_CALL_RESULT", {{"result", "a\x1b]0;title\x07z"}})});
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_EQ(out.find('\x07'), std::string::npos);
}

TEST(Renderer, BannerLines) {
  // The banner box is sized to its content, not to the renderer width: "│  Quorvan  v1.2.3  │" is
  // 21 columns, matching 1 + 19 + 1 above and below.
  std::string out = render_banner("1.2.3", "/w", "abc", "openai/m", Style(false));
  EXPECT_EQ(out, std::string("╭") + repeat("─", 19) + "╮\n" +
                     "│  Quorvan  v1.2.3  │\n"
                     "╰" +
                     repeat("─", 19) + "╯\n" + std::string("  Workspace  /w\n") +
                     "  Session    abc\n"
                     "  Model      openai/m\n"
                     "\n");
}

}  // namespace
}  // namespace quorvan::cli
