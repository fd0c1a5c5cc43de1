/*
 * Tests the debug trace helpers, which write framed and truncated blocks through the shared
 * logger. It covers text and JSON truncation, then the exact lines for agent, LLM, stream, tool,
 * skill, sandbox, pip, Python, marker and error traces. The fixture adds an ostream sink in SetUp
 * and removes it in TearDown, restoring the logger's level, so each test sees only its own output.
 * lines() reads and clears the captured text, so each call returns only what was logged since the
 * last one.
 */
#include "util/debug_trace.hpp"

#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <sstream>
#include <stdexcept>

#include "util/logger.hpp"
#include "util/token_counter.hpp"
#include "util/utf8.hpp"

namespace quorvan {
namespace {

// Captures the trace as "<LEVEL>|<message>" lines.
class DebugTrace : public ::testing::Test {
 protected:
  // Both the sink and the logger are set to debug, because a debug line must pass both filters to
  // reach the stream.
  void SetUp() override {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    sink_->set_pattern("%l|%v");
    sink_->set_level(spdlog::level::debug);
    auto logger = get_logger();
    // The old level is saved so TearDown can restore it for later tests.
    previous_level_ = logger->level();
    logger->sinks().push_back(sink_);
    logger->set_level(spdlog::level::debug);
  }
  void TearDown() override {
    auto logger = get_logger();
    auto& sinks = logger->sinks();
    // Erase-remove takes out only this fixture's sink and leaves the logger's other sinks.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    logger->set_level(previous_level_);
  }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::string line;
    std::istringstream in(out_.str());
    while (std::getline(in, line)) out.push_back(line);
    // Emptying the buffer means consecutive calls return separate batches.
    out_.str("");
    return out;
  }
  // Prefixes each expected text with "debug|", which is what the "%l|%v" pattern prints for debug
  // lines.
  static std::vector<std::string> debug(std::initializer_list<std::string> texts) {
    std::vector<std::string> out;
    for (const auto& t : texts) out.push_back("debug|" + t);
    return out;
  }

  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  spdlog::level::level_enum previous_level_{};
};

// Rules are 80 characters wide. The dotted rule is built in a loop because its middle dot is two
// bytes in UTF-8.
const std::string THICK(80, '='), THIN(80, '-');
std::string dotted() {
  std::string s;
  for (int i = 0; i < 80; ++i) s += "\u00b7";
  return s;
}

TEST(TraceText, Truncation) {
  EXPECT_EQ(truncate_text(""), "");
  // The default limit is 500 characters. A 501-character text keeps 500 and gains "...", giving
  // 503.
  EXPECT_EQ(truncate_text(std::string(500, 'x')), std::string(500, 'x'));
  const std::string cut = truncate_text(std::string(501, 'x'));
  EXPECT_EQ(cut.size(), 503u);
  EXPECT_TRUE(cut.ends_with("xx..."));
  // The limit counts characters, not bytes, and the suffix can be chosen.
  EXPECT_EQ(truncate_text("日本語のテキスト", 3, "…"), "日本語…");

  ordered_json m = {{"long", std::string(250, 'a')},
                    {"short", "b"},
                    {"n", 5},
                    {"nested", {{"deep", std::string(250, 'c')}}}};
  // Top-level strings are cut to 200 characters plus "...", so 250 becomes 203. Numbers, short
  // strings and nested objects stay unchanged.
  ordered_json t = truncate_dict(m);
  EXPECT_EQ(t["long"].get<std::string>().size(), 203u);
  EXPECT_EQ(t["short"], "b");
  EXPECT_EQ(t["n"], 5);
  EXPECT_EQ(t["nested"], m["nested"]);
  EXPECT_EQ(SEPARATOR_DOTTED, dotted());
  EXPECT_EQ(SEPARATOR_THICK, THICK);
}

TEST(TraceText, FormatJson) {
  // Non-ASCII text stays unescaped, the default indent is two, and long strings are cut to 200
  // characters. With indent 0, array elements still go on separate lines.
  EXPECT_EQ(format_json(ordered_json{{"名前", "値"}, {"k", std::string(201, 'z')}}),
            "{\n  \"名前\": \"値\",\n  \"k\": \"" + std::string(200, 'z') + "...\"\n}");
  EXPECT_EQ(format_json(ordered_json::array({1, 2}), 0), "[\n1,\n2\n]");
  EXPECT_EQ(format_json(ordered_json("bad \xff byte")), "\"bad \xEF\xBF\xBD byte\"");
}

TEST_F(DebugTrace, AgentStartEndAndPhase) {
  // The agent message is cut at 300 characters, while phase details are cut at 200.
  log_agent_start("s-1", "gpt-4o", std::string(400, 'm'));
  // false selects the failure mark, and 1.239 seconds prints with two decimals as 1.24s.
  log_agent_end("s-1", 1.239, false);
  log_agent_phase("PLANNING", "step_2", std::string(250, 'd'));
  log_agent_phase("DIRECT");
  EXPECT_EQ(lines(), debug({"",
                            THICK,
                            "🤖 AGENT START",
                            THICK,
                            "  Session ID: s-1",
                            "  Model: gpt-4o",
                            "  Message: " + std::string(300, 'm') + "...",
                            THIN,
                            THIN,
                            "❌ AGENT END",
                            "  Session ID: s-1",
                            "  Duration: 1.24s",
                            THICK,
                            "",
                            "",
                            "🤖 PHASE: PLANNING",
                            "  Step: step_2",
                            "  Details: " + std::string(200, 'd') + "...",
                            dotted(),
                            "",
                            "🤖 PHASE: DIRECT",
                            dotted()}));
}

TEST_F(DebugTrace, LlmRequest) {
  ordered_json messages = {
      {{"role", "system"}, {"content", "line one\nline two"}},
      {{"content", "no role"}},
      {{"role", "user"}, {"content", ordered_json::array({{{"type", "text"}, {"text", "hi"}}})}}};
  ordered_json tools = {{{"type", "function"}, {"function", {{"name", "execute_skill"}}}},
                        {{"type", "function"}}};
  // Each message prints its index and role, or "unknown" without one. String content splits into
  // indented lines, and other content prints as compact JSON. Each tool prints its function name,
  // or "unknown".
  log_llm_request(messages, tools, "gpt-4");
  EXPECT_EQ(lines(),
            debug({"", "🧠 LLM REQUEST", THIN,
                   "  Input Tokens: " + std::to_string(count_tokens_messages(messages)), dotted(),
                   "  [0] system:", "      line one", "      line two", "  [1] unknown:",
                   "      no role", "  [2] user:", R"(      [{"type":"text","text":"hi"}])",
                   "  Tools: 2 available", "    - execute_skill", "    - unknown", dotted()}));
  // An empty array prints a placeholder in place of the token count and messages.
  log_llm_request(ordered_json::array());
  EXPECT_EQ(lines(), debug({"", "🧠 LLM REQUEST", THIN, "  (no messages)", dotted()}));
}

// Below debug level the trace writes, builds and counts nothing; at debug
// level a request traced twice counts its texts once.
TEST_F(DebugTrace, NothingIsBuiltOrCountedWhenTheLevelIsOff) {
  // Clearing the cache before and after keeps other tests from deciding what this one sees
  // counted.
  clear_token_cache();
  std::vector<std::string> counted;
  BpeEncoding::set_observer(
      [&](const BpeEncoding&, std::string_view text) { counted.emplace_back(text); });
  const ordered_json messages = {{{"role", "user"}, {"content", "count me once, please"}}};
  const ordered_json reply = {{"content", "an answer without usage"}};

  // At info level every trace call below writes nothing, including the marker at debug level.
  get_logger()->set_level(spdlog::level::info);
  EXPECT_FALSE(debug_trace_enabled());
  log_llm_request(messages);
  log_llm_response(reply);
  log_agent_phase("PHASE", "s1", "details");
  log_debug_marker("debug marker", {{"k", "v"}}, "debug");
  EXPECT_EQ(lines(), std::vector<std::string>{});
  EXPECT_EQ(counted, std::vector<std::string>{});
  // A marker at its default level prints four lines: a blank line, a rule, its title and a rule.
  log_debug_marker("info marker");  // the look-alike at a level that is on
  EXPECT_EQ(lines().size(), 4u);

  get_logger()->set_level(spdlog::level::debug);
  EXPECT_TRUE(debug_trace_enabled());
  log_llm_request(messages);
  log_llm_request(messages);
  log_llm_response(reply);
  log_llm_response(reply);
  BpeEncoding::set_observer(nullptr);
  EXPECT_FALSE(lines().empty());
  // Although each request and response was traced twice, each text appears once. These are the
  // request's role and content and the reply's content, which is counted because the reply has no
  // usage.
  EXPECT_EQ(counted,
            (std::vector<std::string>{"user", "count me once, please", "an answer without usage"}));
  clear_token_cache();
}

TEST_F(DebugTrace, LlmResponseUsage) {
  const std::string text = "Hello there, friend.";
  const std::string estimated = std::to_string(count_tokens(text));
  struct Case {
    ordered_json usage;
    std::string line;
  };
  // If completion_tokens is 0 but prompt_tokens is not, the trace prints N/A. All-zero or null
  // usage falls back to the estimate, and an empty object also notes that usage was empty. A
  // missing total prints N/A.
  const Case cases[] = {
      {{{"prompt_tokens", 12}, {"completion_tokens", 5}, {"total_tokens", 17}},
       "  Output Tokens: 5 (Prompt: 12, Total: 17)"},
      {{{"prompt_tokens", 12}, {"completion_tokens", 0}},
       "  Output Tokens: N/A (Prompt: 12, Total: N/A)"},
      {{{"prompt_tokens", 0}, {"completion_tokens", 0}, {"total_tokens", 0}},
       "  Output Tokens: " + estimated + " (estimated)"},
      {ordered_json::object(),
       "  Output Tokens: " + estimated + " (estimated, API returned empty usage)"},
      {nullptr, "  Output Tokens: " + estimated + " (estimated)"},
  };
  for (const auto& c : cases) {
    log_llm_response({{"content", text}, {"usage", c.usage}, {"finish_reason", "stop"}});
    EXPECT_EQ(lines(), debug({"", "🧠 LLM RESPONSE", THIN, c.line, "  Finish Reason: stop",
                              "  Tool Calls: 0", "  Content:", "      " + text, dotted()}))
        << c.usage.dump();
  }
}

TEST_F(DebugTrace, LlmResponseToolCalls) {
  ordered_json response = {
      {"content", nullptr},
      {"tool_calls",
       {{{"id", "c1"},
         {"function",
          {{"name", "execute_skill"},
           {"arguments",
            ordered_json{{"skill", "pdf"}, {"query", std::string(150, 'q')}}.dump()}}}},
        {{"name", "search_skill"}, {"arguments", "not json"}}}},
      {"usage", {{"completion_tokens", 9}}}};
  // A missing finish_reason prints None. JSON arguments print key by key with values cut to 100
  // characters, and other arguments print raw under args.
  log_llm_response(response);
  EXPECT_EQ(lines(),
            debug({"", "🧠 LLM RESPONSE", THIN, "  Output Tokens: 9 (Prompt: N/A, Total: N/A)",
                   "  Finish Reason: None", "  Tool Calls: 2", "    [0] execute_skill",
                   "        skill: pdf", "        query: " + std::string(100, 'q'),
                   "    [1] search_skill", "        args: not json", dotted()}));
}

TEST_F(DebugTrace, StreamChunksAreSampled) {
  // Of chunks 1 to 41, only 1, 2, 3, 20 and 40 print.
  for (long long n = 1; n <= 41; ++n) log_llm_stream_chunk("x", n);
  EXPECT_EQ(lines(),
            debug({"🧠 STREAM CHUNK #1: x", "🧠 STREAM CHUNK #2: x", "🧠 STREAM CHUNK #3: x",
                   "🧠 STREAM CHUNK #20: x", "🧠 STREAM CHUNK #40: x"}));
}

TEST_F(DebugTrace, ToolCalls) {
  // Arguments print one per line, with strings cut at 150 characters.
  log_tool_start("execute_skill",
                 {{"skill_name", "pdf"}, {"query", std::string(180, 'q')}, {"limit", 3}}, "call_9");
  EXPECT_EQ(lines(), debug({"", "🔧 TOOL CALL START: execute_skill", THIN, "  Call ID: call_9",
                            "  skill_name: pdf", "  query: " + std::string(150, 'q') + "...",
                            "  limit: 3", dotted()}));

  std::string thirty;
  for (int i = 1; i <= 30; ++i) thirty += "row " + std::to_string(i) + "\n";
  log_tool_end("execute_skill", thirty, 0.5);
  auto out = lines();
  // Four header lines, the first 20 of the 30 rows, then the closing rule.
  ASSERT_EQ(out.size(), 4u + 20u + 1u);
  EXPECT_EQ(out[1], "debug|✅ TOOL CALL END: execute_skill");
  EXPECT_EQ(out[2], "debug|  Duration: 0.50s");
  EXPECT_EQ(out[4], "debug|    row 1");
  EXPECT_EQ(out[23], "debug|    row 20");
  EXPECT_EQ(out[24], "debug|" + THIN);

  // false marks failure. The 900-character result is cut to 800 plus "...", and a truncation note
  // follows it.
  log_tool_end("t", std::string(900, 'r'), 2, false);
  out = lines();
  EXPECT_EQ(out[1], "debug|❌ TOOL CALL END: t");
  EXPECT_EQ(out[4], "debug|    " + std::string(800, 'r') + "...");
  EXPECT_EQ(out[5], "debug|    ... (truncated)");
}

TEST_F(DebugTrace, SkillSandboxPipPython) {
  log_skill_exec("pdf", "make a report");
  // "end" prints a closing block, while "middle" prints nothing.
  log_skill_exec("pdf", "", "end");
  log_skill_exec("pdf", "", "middle");
  // The command is cut at 200 characters with no suffix, and only the first five env keys are
  // listed, in the given order.
  log_sandbox_exec(
      std::string(250, 'c'), "/work",
      {{"PATH", "/bin"}, {"HOME", "/h"}, {"A", "1"}, {"B", "2"}, {"C", "3"}, {"SECRET_KEY", "x"}});
  EXPECT_EQ(lines(), debug({"", "⚡ SKILL EXEC START: pdf", THIN, "  Query: make a report", dotted(),
                            dotted(), "⚡ SKILL EXEC END: pdf", THIN, "", "📦 SANDBOX EXEC", THIN,
                            "  Command: " + std::string(200, 'c'), "  Working Dir: /work",
                            "  Env Keys: ['PATH', 'HOME', 'A', 'B', 'C']", dotted()}));

  std::vector<std::string> packages;
  for (int i = 0; i < 12; ++i) packages.push_back("pkg" + std::to_string(i));
  log_pip_install(packages, "/venv/bin/python");
  auto out = lines();
  // Twelve packages show the first ten, then a count of the rest.
  ASSERT_EQ(out.size(), 4u + 1u + 10u + 1u + 1u);
  EXPECT_EQ(out[4], "debug|  Packages (12):");
  EXPECT_EQ(out[14], "debug|    - pkg9");
  EXPECT_EQ(out[15], "debug|    ... and 2 more");
  log_pip_install({}, "/p");
  EXPECT_EQ(lines()[4], "debug|  Packages: (none)");

  std::string code;
  // The code has 32 lines with no final newline. The first 30 print with right-aligned numbers,
  // followed by a count of the remaining two.
  for (int i = 1; i <= 32; ++i) code += "x = " + std::to_string(i) + (i < 32 ? "\n" : "");
  log_python_exec(code);
  out = lines();
  EXPECT_EQ(out[3], "debug|  Code:");
  EXPECT_EQ(out[4], "debug|      1: x = 1");
  EXPECT_EQ(out[33], "debug|     30: x = 30");
  EXPECT_EQ(out[34], "debug|    ... (2 more lines)");
  // Each of these blocks is five lines long, so out[8] is the fourth line of the second block.
  log_python_exec("", std::string("/tmp/s.py"));
  log_python_exec("");
  out = lines();
  EXPECT_EQ(out[3], "debug|  Script: /tmp/s.py");
  EXPECT_EQ(out[8], "debug|  Code: (none)");
}

TEST_F(DebugTrace, MarkersAndErrors) {
  log_debug_marker("Plan ready", {{"steps", 2}}, "warning");
  // An unknown level name falls back to info. Data prints as indented JSON between rules, and null
  // data prints no JSON.
  log_debug_marker("Shh", nullptr, "nonsense");
  EXPECT_EQ(lines(),
            (std::vector<std::string>{
                "warning|", "warning|" + THIN, "warning|\u2139\ufe0f Plan ready", "warning|  {",
                "warning|    \"steps\": 2", "warning|  }", "warning|" + THIN, "info|",
                "info|" + THIN, "info|\u2139\ufe0f Shh", "info|" + THIN}));
  // The exception line gives the type name and the what() text, and the whole block is logged at
  // error level.
  log_error_context(std::runtime_error("boom"), "while planning");
  EXPECT_EQ(lines(), (std::vector<std::string>{"error|", "error|" + THICK, "error|❌ ERROR OCCURRED",
                                               "error|" + THICK, "error|Context: while planning",
                                               "error|Exception: std::runtime_error: boom",
                                               "error|" + THICK}));
}

}  // namespace
}  // namespace quorvan
