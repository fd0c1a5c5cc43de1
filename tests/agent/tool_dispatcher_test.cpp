/*
 * Exercises ToolDispatcher, which answers search_skill and execute_skill calls through a skill
 * gateway and returns each result as a JSON string. A FakeGateway records searches, executions and
 * disk refreshes, and the injected clock now_ drives the refresh throttle. A search marks its
 * session as searched. Executing the cloud skill weather is refused until that session is marked,
 * while local pdf and builtin docx run at once. Flags are kept per session, and for_session() and
 * execute_for() bind calls to a session whatever the current one is. Bad input comes back as
 * failed results, while unknown tools, malformed values and gateway errors throw.
 */
#include "agent/tool_dispatcher.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "agent/tool_schemas.hpp"
#include "fake_gateway.hpp"

namespace quorvan::agent {
namespace {
using quorvan::testing::FakeGateway;
using quorvan::testing::manifest;

class ToolDispatcherTest : public ::testing::Test {
 protected:
  // The cloud list holds weather and a local-sourced entry that search output leaves out, so a
  // search reports one cloud skill and two local ones.
  void SetUp() override {
    gateway_->local = {manifest("pdf", "local"), manifest("docx", "builtin")};
    auto weather = manifest("weather", "cloud");
    weather.parameters = skill::DEFAULT_SKILL_PARAMS;
    weather.execution_mode = skill::ExecutionMode::PLAYBOOK;
    gateway_->cloud = {weather, manifest("stray_local", "local")};
  }

  ordered_json call(const std::string& tool, const ordered_json& args) {
    return ordered_json::parse(dispatcher_.execute(tool, args));
  }

  double now_ = 100.0;
  std::shared_ptr<FakeGateway> gateway_ = std::make_shared<FakeGateway>();
  // The lambda reads now_ at every call, so a test moves time just by changing now_.
  ToolDispatcher dispatcher_{gateway_, "s1", [this] { return now_; }};
};

TEST(ToolSchemas, DeclareTheTwoToolsInOrder) {
  ASSERT_EQ(AGENT_TOOL_SCHEMAS.size(), 2u);
  const auto& search = AGENT_TOOL_SCHEMAS[0];
  const auto& execute = AGENT_TOOL_SCHEMAS[1];
  EXPECT_EQ(search["type"], "function");
  EXPECT_EQ(search["function"]["name"], "search_skill");
  EXPECT_EQ(search["function"]["description"],
            "Search relevant skills by natural language query, then choose one skill_name for "
            "execute_skill.");
  // The parameters are compared as dumped text, so key order matters as well as content.
  EXPECT_EQ(search["function"]["parameters"].dump(),
            R"({"type":"object","properties":{"query":{"type":"string","description":)"
            R"("Natural language intent to search skills for."},"k":{"type":"integer",)"
            R"("description":"Max number of candidate skills to return (default 5).",)"
            R"("default":5}},"required":["query"]})");
  EXPECT_EQ(execute["function"]["name"], "execute_skill");
  EXPECT_EQ(execute["function"]["parameters"]["required"],
            ordered_json::parse(R"(["skill_name","args"])"));
  EXPECT_EQ(execute["function"]["parameters"]["properties"]["args"]["type"], "object");
  EXPECT_NE(execute["function"]["description"].get<std::string>().find(
                "Parameters are passed via the 'args' object."),
            std::string::npos);
}

TEST_F(ToolDispatcherTest, InputErrorsAreResultsNotExceptions) {
  struct Case {
    const char* tool;
    const char* args;
    const char* expected;
  };
  // A blank or missing query, or a skill_name that is empty once spaces and '>' are trimmed, gives
  // INVALID_INPUT. Weather before any search gives SEARCH_REQUIRED with a hint. All return
  // ok:false and none reaches the gateway.
  const Case cases[] = {
      {"search_skill", R"({"query":"   "})",
       R"({"ok":false,"status":"failed","error_code":"INVALID_INPUT",)"
       R"("summary":"query is required for search_skill"})"},
      {"search_skill", R"({})",
       R"({"ok":false,"status":"failed","error_code":"INVALID_INPUT",)"
       R"("summary":"query is required for search_skill"})"},
      {"execute_skill", R"({"skill_name":" >> ","args":{}})",
       R"({"ok":false,"status":"failed","error_code":"INVALID_INPUT",)"
       R"("summary":"skill_name is required for execute_skill"})"},
      {"execute_skill", R"({"args":{"request":"x"}})",
       R"({"ok":false,"status":"failed","error_code":"INVALID_INPUT",)"
       R"("summary":"skill_name is required for execute_skill"})"},
      {"execute_skill", R"({"skill_name":"weather","args":{}})",
       R"({"ok":false,"status":"failed","error_code":"SEARCH_REQUIRED",)"
       R"("summary":"Call search_skill first, then execute_skill.","skill_name":"weather",)"
       R"("diagnostics":{"hint":"search_skill(query=...) -> execute_skill(skill_name=..., )"
       R"x(request=...)"}})x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dispatcher_.execute(c.tool, ordered_json::parse(c.args)), c.expected) << c.args;
  }
  EXPECT_TRUE(gateway_->executions().empty());
}

TEST_F(ToolDispatcherTest, SearchListsCloudSkillsAndMarksTheSession) {
  // The query reaches the gateway trimmed and cloud-only, and the summary counts the two local
  // skills as already in context.
  ordered_json result = call("search_skill", {{"query", "  weather in Paris "}});
  EXPECT_EQ(dump_compact(result),
            R"({"ok":true,"status":"success","summary":"2 local skills already in context, 1 )"
            R"(additional cloud skills found","output":[{"name":"weather","description":)"
            R"("weather skill","source":"cloud","parameters":)" +
                dump_compact(skill::DEFAULT_SKILL_PARAMS) +
                R"(,"execution_mode":"playbook"}],"diagnostics":{"query":"weather in Paris",)"
                R"("local_in_context":2}})");
  ASSERT_EQ(gateway_->searches().size(), 1u);
  EXPECT_EQ(gateway_->searches()[0].query, "weather in Paris");
  EXPECT_TRUE(gateway_->searches()[0].cloud_only);
  EXPECT_TRUE(dispatcher_.session_searched("s1"));
}

TEST_F(ToolDispatcherTest, SearchKValues) {
  struct Case {
    ordered_json k;
    int expected;
  };
  // A null, zero or empty k falls back to 5, a numeric string is trimmed and read, and 2.9
  // truncates to 2. Words, fractional strings and arrays throw instead of returning a failed
  // result.
  const std::vector<Case> cases = {{nullptr, 5}, {0, 5}, {"", 5}, {3, 3}, {" 7 ", 7}, {2.9, 2}};
  for (const auto& c : cases) {
    call("search_skill", {{"query", "q"}, {"k", c.k}});
    EXPECT_EQ(gateway_->searches().back().k, c.expected) << c.k.dump();
  }
  call("search_skill", {{"query", "q"}});
  EXPECT_EQ(gateway_->searches().back().k, 5);
  for (const char* bad : {R"("many")", R"("3.5")", R"([1])"}) {
    EXPECT_THROW(
        dispatcher_.execute("search_skill", {{"query", "q"}, {"k", ordered_json::parse(bad)}}),
        std::invalid_argument)
        << bad;
  }
}

// A throwing gateway search counts as an empty cloud list, so the call succeeds and the session is
// still marked.
TEST_F(ToolDispatcherTest, FailedCloudSearchCountsAsNoResultAndStillMarks) {
  gateway_->search_throws = true;
  ordered_json result = call("search_skill", {{"query", "anything"}});
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["summary"],
            "2 local skills already in context, 0 additional cloud skills found");
  EXPECT_TRUE(result["output"].empty());
  EXPECT_TRUE(dispatcher_.session_searched("s1"));
}

// Weather needs its session marked, either by mark_session_searched or by a search made while that
// session is current. Switching to s2 starts unmarked, and switching back finds the flag for s1
// intact.
TEST_F(ToolDispatcherTest, NonLocalSkillNeedsASearchInItsSession) {
  EXPECT_EQ(call("execute_skill", {{"skill_name", "pdf"}, {"args", {{"request", "r"}}}})["ok"],
            true);
  EXPECT_EQ(call("execute_skill", {{"skill_name", "weather"}})["error_code"], "SEARCH_REQUIRED");
  dispatcher_.mark_session_searched("s1");
  EXPECT_EQ(call("execute_skill", {{"skill_name", "weather"}})["ok"], true);

  dispatcher_.set_session_id("s2");
  EXPECT_EQ(dispatcher_.session_id(), "s2");
  EXPECT_EQ(call("execute_skill", {{"skill_name", "weather"}})["error_code"], "SEARCH_REQUIRED");
  call("search_skill", {{"query", "weather"}});
  EXPECT_EQ(call("execute_skill", {{"skill_name", "weather"}})["ok"], true);
  dispatcher_.set_session_id("s1");  // an existing flag is kept
  EXPECT_TRUE(dispatcher_.session_searched("s1"));
}

TEST_F(ToolDispatcherTest, SkillParametersFromArgsAndTopLevelRequest) {
  struct Case {
    const char* args;
    const char* skill;
    const char* params;
  };
  // The name is trimmed of spaces and '>'. A top-level request is used, trimmed, only when args
  // holds none, so args.request wins. A non-object args is ignored, and a blank request adds
  // nothing, leaving {}.
  const Case cases[] = {
      {R"({"skill_name":" pdf> ","args":{"path":"a.pdf"}})", "pdf", R"({"path":"a.pdf"})"},
      {R"({"skill_name":"pdf>>","args":{},"request":"  merge them  "})", "pdf",
       R"({"request":"merge them"})"},
      {R"({"skill_name":"pdf","args":{"request":"inner"},"request":"outer"})", "pdf",
       R"({"request":"inner"})"},
      {R"({"skill_name":"pdf","args":"not a mapping","request":"   "})", "pdf", R"({})"},
      {R"({"skill_name":"docx","request":"write"})", "docx", R"({"request":"write"})"},
  };
  for (const auto& c : cases) {
    call("execute_skill", ordered_json::parse(c.args));
    ASSERT_FALSE(gateway_->executions().empty());
    EXPECT_EQ(gateway_->executions().back().skill_name, c.skill) << c.args;
    EXPECT_EQ(dump_compact(gateway_->executions().back().params), c.params) << c.args;
  }
}

// A success carries five keys in this order. A failure keeps output as null and adds error_code,
// outputs, artifacts and diagnostics after it, with non-ASCII summary text written unescaped.
TEST_F(ToolDispatcherTest, ExecuteResultCarriesOptionalKeysOnlyWhenPresent) {
  ordered_json plain =
      call("execute_skill", {{"skill_name", "pdf"}, {"args", ordered_json::object()}});
  EXPECT_EQ(
      dump_compact(plain),
      R"({"ok":true,"status":"success","summary":"done","skill_name":"pdf","output":"result"})");

  gateway_->response = {.ok = false,
                        .status = skill::SkillStatus::FAILED,
                        .error_code = skill::SkillErrorCode::RUNTIME_ERROR,
                        .summary = "失败了",
                        .outputs = {{"generated_code", "print(1)"}},
                        .artifacts = {"/w/out.txt"},
                        .diagnostics = {{"error_type", "runtime_error"}}};
  std::string text = dispatcher_.execute("execute_skill", {{"skill_name", "pdf"}});
  EXPECT_EQ(text,
            R"({"ok":false,"status":"failed","summary":"失败了","skill_name":"pdf","output":null,)"
            R"x("error_code":"RUNTIME_ERROR","outputs":{"generated_code":"print(1)"},)x"
            R"("artifacts":["/w/out.txt"],"diagnostics":{"error_type":"runtime_error"}})");
}

// Unlike the input errors above, an unknown tool, a non-string skill_name and a gateway execution
// failure all throw out of execute().
TEST_F(ToolDispatcherTest, FailuresThatPropagate) {
  EXPECT_THROW(
      {
        try {
          dispatcher_.execute("delete_everything", ordered_json::object());
        } catch (const std::invalid_argument& e) {
          EXPECT_STREQ(e.what(), "Unknown tool: delete_everything");
          throw;
        }
      },
      std::invalid_argument);
  EXPECT_THROW(dispatcher_.execute("execute_skill", {{"skill_name", 42}}), std::invalid_argument);
  gateway_->execute_throws = true;
  EXPECT_THROW(dispatcher_.execute("execute_skill", {{"skill_name", "pdf"}}), std::runtime_error);
}

// A refresh runs only once at least a second has passed since the last one: at 100.5 none runs,
// and at 101.1 one does. The failing refresh is still counted, and its exception does not fail the
// call.
TEST_F(ToolDispatcherTest, RefreshesFromDiskAtMostOncePerSecond) {
  call("search_skill", {{"query", "q"}});
  EXPECT_EQ(gateway_->refreshes, 1);
  now_ += 0.5;
  call("execute_skill", {{"skill_name", "pdf"}});
  EXPECT_EQ(gateway_->refreshes, 1);
  now_ += 0.6;
  gateway_->refresh_throws = true;  // ignored
  EXPECT_EQ(call("execute_skill", {{"skill_name", "pdf"}})["ok"], true);
  EXPECT_EQ(gateway_->refreshes, 2);
}

// After set_skill_gateway only the new gateway serves calls, and the old one sees none.
TEST_F(ToolDispatcherTest, ReplacedGatewayServesLaterCalls) {
  auto other = std::make_shared<FakeGateway>();
  other->local = {manifest("xlsx", "local")};
  dispatcher_.set_skill_gateway(other);
  EXPECT_EQ(call("execute_skill", {{"skill_name", "xlsx"}})["ok"], true);
  EXPECT_EQ(other->executions().size(), 1u);
  EXPECT_TRUE(gateway_->executions().empty());
}

// Two runs of different sessions interleave on one dispatcher: each call
// uses its own run's session, whatever the current session field says.
TEST_F(ToolDispatcherTest, InterleavedSessionsKeepTheirOwnSearchedFlags) {
  SessionToolDispatcher run_a = dispatcher_.for_session("a");
  SessionToolDispatcher run_b = dispatcher_.for_session("b");
  dispatcher_.set_session_id("b");  // the last run to start
  ordered_json weather = {{"skill_name", "weather"}, {"args", {{"request", "today"}}}};
  run_a.execute("search_skill", {{"query", "weather"}});
  EXPECT_EQ(ordered_json::parse(run_b.execute("execute_skill", weather))["error_code"],
            "SEARCH_REQUIRED");
  EXPECT_EQ(ordered_json::parse(run_a.execute("execute_skill", weather))["ok"], true);
  EXPECT_FALSE(dispatcher_.session_searched("b"));
  EXPECT_EQ(
      ordered_json::parse(dispatcher_.execute_for("b", "execute_skill", weather))["error_code"],
      "SEARCH_REQUIRED");
}

// Four threads share one dispatcher and overwrite its current session every round, yet each
// executes through its own for_session binding. Threads 1 and 3 search after round 100, so their
// weather calls must succeed from round 101. Threads 0 and 2 must keep getting SEARCH_REQUIRED.
// Each mismatch increments wrong, and exactly two searches are made.
TEST_F(ToolDispatcherTest, RunsOnThreadsShareOneDispatcher) {
  constexpr int kRounds = 200;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::string session = "thread-" + std::to_string(t);
      SessionToolDispatcher run = dispatcher_.for_session(session);
      for (int i = 0; i < kRounds; ++i) {
        dispatcher_.set_session_id(session);
        ordered_json r =
            ordered_json::parse(run.execute("execute_skill", {{"skill_name", "weather"}}));
        // Odd threads search half way through; even threads never do.
        const bool searched = t % 2 == 1 && i > kRounds / 2;
        if (r["ok"] != searched) ++wrong;
        if (t % 2 == 1 && i == kRounds / 2) run.execute("search_skill", {{"query", "weather"}});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(gateway_->searches().size(), 2u);
}

}  // namespace
}  // namespace quorvan::agent
