// ContextManager over a real configuration, the fake model server and a
// scratchpad in a temporary home.
#include <gtest/gtest.h>

#include <ctime>

#include "context/compaction.hpp"
#include "context/context_manager.hpp"
#include "context/session_context.hpp"
#include "context/tool_images.hpp"
#include "context_fixture.hpp"
#include "prompts/prompts.hpp"
#include "storage/conversation_service.hpp"
#include "storage/database_manager.hpp"
#include "storage/session_service.hpp"
#include "support/fake_llm_server.hpp"
#include "util/token_counter.hpp"

namespace quorvan::context {
namespace {

namespace fake = quorvan::testing::fake;
using quorvan::testing::read_file;
using quorvan::testing::ScopedEnv;
using testing::ContextTest;
using testing::ListGateway;
using testing::msg;
using testing::words;

// 2026-03-17 14:05 UTC, a Tuesday.
std::chrono::system_clock::time_point fixed_time(int day = 17) {
  // Builds a fixed instant from calendar fields; fields left at zero give zero seconds, and tm_mon
  // counts months from zero. The optional day lets two managers see consecutive days.
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = day;
  tm.tm_hour = 14;
  tm.tm_min = 5;
  // timegm reads the fields as UTC rather than local time, so the instant does not depend on the
  // host's zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// Splits the assembled prompt on SECTION_SEPARATOR so tests can count and compare sections. A
// prompt without the separator gives one element, and a trailing separator gives an empty last
// element.
std::vector<std::string> split_sections(const std::string& prompt) {
  std::vector<std::string> out;
  const std::string sep = SECTION_SEPARATOR;
  std::size_t start = 0;
  // Each match ends one section, and the search resumes just past the separator.
  for (std::size_t pos; (pos = prompt.find(sep, start)) != std::string::npos;
       start = pos + sep.size()) {
    out.push_back(prompt.substr(start, pos - start));
  }
  // The text after the last separator is always kept, even when it is empty.
  out.push_back(prompt.substr(start));
  return out;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class ContextManagerTest : public ContextTest {
 protected:
  // TZ is already UTC when SetUp runs, because members are constructed before it. tzset then makes
  // the C library read TZ again, so local-time text in the prompt matches the UTC instants from
  // fixed_time.
  void SetUp() override {
    ContextTest::SetUp();
    tzset();
  }
  ScopedEnv tz_{"TZ", "UTC"};
};

// Two managers with one session id but clocks a day apart must get separate date folders. Each
// write must land only in its own day's file.
TEST_F(ContextManagerTest, CreatesTheDateFolderAndOneScratchpadPerDay) {
  auto first = make_manager("sess", {}, nullptr, [] { return fixed_time(17); });
  auto second = make_manager("sess", {}, nullptr, [] { return fixed_time(18); });
  EXPECT_EQ(first->scratchpad_path(), context_dir() / "2026-03-17" / "scratchpad_sess.md");
  EXPECT_EQ(second->scratchpad_path(), context_dir() / "2026-03-18" / "scratchpad_sess.md");
  first->write_to_scratchpad("user", "day one");
  second->write_to_scratchpad("user", "day two");
  EXPECT_TRUE(contains(read_file(first->scratchpad_path()), "day one"));
  EXPECT_FALSE(contains(read_file(first->scratchpad_path()), "day two"));
  EXPECT_TRUE(contains(read_file(second->scratchpad_path()), "day two"));
  EXPECT_EQ(first->workspace(), *config_->paths()->workspace_dir);
  // Before any assembly the manager has counted nothing and has no budget, so its trigger is zero.
  EXPECT_EQ(first->total_tokens(), 0);
  EXPECT_EQ(first->thresholds().compact_trigger, 0);
}

// The loader is always asked for 80 messages. The result is then trimmed from the oldest end until
// it fits the budget, which is the context window minus the reply limit.
TEST_F(ContextManagerTest, LoadHistoryAsksForEightyAndCutsToTheBudget) {
  EXPECT_TRUE(make_manager("s")->load_history().empty());  // no loader

  ordered_json stored = ordered_json::array();
  for (int i = 0; i < 100; ++i) stored.push_back(msg(i % 2 ? "assistant" : "user", words(50)));
  auto manager = make_manager("s", fixed_loader(stored));
  // With 1600 - 1000 = 600 tokens of budget and 50 tokens per message, the newest 12 of the 80
  // loaded messages fit.
  set_budget(1000 + 600, 1000);  // budget 600: twelve messages of 50 tokens
  ordered_json history = manager->load_history();
  // The limit is recorded once here because make_manager does not load; only load_history calls
  // the loader.
  EXPECT_EQ(loader_limits_, std::vector<std::size_t>{80});
  ASSERT_EQ(history.size(), 12u);
  EXPECT_EQ(history.back(), stored.back());

  // A budget of zero or below disables the cut, so all 80 loaded messages come back.
  set_budget(1000, 1000);  // budget 0: everything loaded
  EXPECT_EQ(manager->load_history().size(), 80u);
  set_budget(1000, 2000);  // negative budget: the same
  EXPECT_EQ(manager->load_history().size(), 80u);

  // The newest message alone is 700 tokens against a 600 budget. Nothing fits from the newest end,
  // so the result is empty rather than a partial message.
  stored.push_back(msg("user", words(700)));  // the newest alone is over budget
  auto over = make_manager("s", fixed_loader(stored));
  set_budget(1600, 1000);
  EXPECT_TRUE(over->load_history().empty());
}

// Exercises the cut against a real SQLite store. Two hundred stored messages of roughly 100 tokens
// each far exceed the 2500-token budget.
TEST_F(ContextManagerTest, LongStoredSessionFromTheDatabaseIsCutToBudget) {
  storage::DatabaseManager db;
  db.init("sqlite:///" + (home_.path() / "quorvan.db").string());
  db.create_tables();
  storage::SessionService sessions(&db);
  storage::ConversationService conversations(&db);
  const std::string session = sessions.create({.title = "long"}).id;
  for (int i = 0; i < 200; ++i) {
    conversations.create({.session_id = session,
                          .role = i % 2 ? "assistant" : "user",
                          .title = "",
                          .content = "message " + std::to_string(i) + " " + words(98)});
  }
  // Adapts the conversation service to the HistoryLoader signature. Entries without content become
  // empty strings.
  HistoryLoader loader = [&](const std::string& id, std::size_t limit) {
    ordered_json out = ordered_json::array();
    for (auto& entry : conversations.list_last_by_session(id, static_cast<int>(limit))) {
      out.push_back({{"role", entry.role}, {"content", entry.content.value_or("")}});
    }
    return out;
  };
  set_budget(1000 + 2500, 1000);
  auto manager = make_manager(session, loader);
  ordered_json history = manager->load_history();
  // The expected count divides the budget by one message's tokens and truncates. Index 150 stands
  // in for every kept index, all of which have three digits.
  const std::size_t per_message = count_tokens("message 150 " + words(98));
  ASSERT_EQ(history.size(), 2500 / per_message);
  EXPECT_TRUE(contains(history.back()["content"], "message 199 "));
  // Message 199 is an assistant message, so with n kept messages the first is at index 200 - n. It
  // is an assistant message exactly when n is odd.
  EXPECT_EQ(history.front()["role"], history.size() % 2 ? "assistant" : "user");
  db.dispose();
}

// The full prompt has six sections in a fixed order: identity, runtime behaviour, protocol,
// built-in tools, skills plus matched context, and the session section. No scratchpad reference
// appears because nothing has been archived yet.
TEST_F(ContextManagerTest, SystemPromptSectionsInOrder) {
  ListGateway gateway;
  // Skills are added out of order so the summary's alphabetical listing can be checked.
  gateway.add("zeta", "last");
  gateway.add("alpha", "first");
  auto manager = make_manager("s", {}, &gateway, [] { return fixed_time(); });
  SessionContext session("s");
  session.update_goal("build the report");

  // The second argument marks an intent shift; it adds the last line of the runtime_behavior
  // section checked below. The soul text ends the identity section, after the environment block.
  const std::string prompt = manager->assemble_system_prompt(
      "agentic", true, "MATCHED", "## Agent Soul\nName: Quorvan", &session);
  std::vector<std::string> sections = split_sections(prompt);
  ASSERT_EQ(sections.size(), 6u) << prompt;  // no scratchpad reference yet

  const std::string& identity = sections[0];
  EXPECT_EQ(identity.rfind(std::string(prompts::AGENT_IDENTITY_OPENING), 0), 0u);
  // The day name and year appear because the clock is fixed and TZ is UTC.
  EXPECT_TRUE(contains(identity, "- **Today**: 2026-03-17 14:05 (Tuesday) (year=2026)"));
  EXPECT_TRUE(contains(identity, "- **Runtime**: " + runtime_description() + "\n"));
  EXPECT_TRUE(contains(runtime_description(), ", Python "));
  const std::string workspace = manager->workspace().string();
  EXPECT_TRUE(contains(identity, "- **Workspace root**: " + workspace + "\n"));
  const std::string environment = "\n\n[Environment]\n- Workspace: " + workspace +
                                  "\n- Skills: " + *config_->paths()->skills_dir +
                                  "\n[/Environment]\n\n## Agent Soul\nName: Quorvan";
  // The identity section must end with the environment block followed directly by the soul text.
  EXPECT_EQ(identity.substr(identity.size() - environment.size()), environment);

  EXPECT_EQ(sections[1],
            "## runtime_behavior\n"
            "- Prefer direct concise reply for simple chit-chat; avoid unnecessary tool calls.\n"
            "- For task-oriented requests, use tools/skills step-by-step.\n"
            "- Current user intent has shifted from previous turns; prioritize latest user "
            "message.");
  EXPECT_EQ(sections[2], prompts::PROTOCOL_AND_FORMAT);
  EXPECT_EQ(sections[3], prompts::BUILTIN_TOOLS_SECTION);
  // The matched-skills text is appended to the skills section after a blank line, not given its
  // own section.
  EXPECT_EQ(sections[4],
            prompts::fill_template(prompts::SKILLS_SECTION,
                                   {{"skills_summary", "- **alpha**: first\n- **zeta**: last"}}) +
                "\n\nMATCHED");
  EXPECT_EQ(sections[5], session.to_prompt_section());
}

// Direct and interrupt modes omit the skills section and add a direct-answer hint. The first
// agentic assembly discovers skills once, and that list is then cached until invalidated.
TEST_F(ContextManagerTest, DirectRouteLeavesSkillsOutButBuildsTheCacheOnce) {
  ListGateway gateway;
  gateway.add("pdf", "make PDFs");
  auto manager = make_manager("s", {}, &gateway);
  for (const char* mode : {"direct", "interrupt"}) {
    const std::string prompt = manager->assemble_system_prompt(mode);
    EXPECT_FALSE(contains(prompt, "## Available Skills"));
    EXPECT_TRUE(contains(prompt,
                         "\n- This turn is classified as direct. Answer directly unless "
                         "the user explicitly asks for tools.\n\n---\n\n"));
  }
  EXPECT_TRUE(contains(manager->assemble_system_prompt("agentic"), "- **pdf**: make PDFs"));
  EXPECT_EQ(gateway.discover_calls, 1);

  gateway.add("xlsx", "sheets");
  // xlsx was added after discovery, so the cached list still lacks it.
  EXPECT_FALSE(contains(manager->assemble_system_prompt(), "xlsx"));  // cached
  // Invalidation forces the next assembly to discover again, which raises the count to two.
  manager->invalidate_skills_cache();
  EXPECT_TRUE(contains(manager->assemble_system_prompt(), "- **xlsx**: sheets"));
  EXPECT_EQ(gateway.discover_calls, 2);

  ListGateway empty;
  auto bare = make_manager("s2", {}, &empty);
  // With no skills the skills section is skipped. The extra context then stands as its own final
  // section.
  EXPECT_EQ(split_sections(bare->assemble_system_prompt("agentic", false, "CTX")).back(), "CTX");
  // Four sections remain: identity, runtime behaviour, protocol and built-in tools.
  EXPECT_EQ(split_sections(bare->assemble_system_prompt()).size(), 4u);
  // Each assembly rediscovered because an empty result is not kept in the cache.
  EXPECT_EQ(empty.discover_calls, 2);  // an empty list is not cached
}

// The first scratchpad write returns a reference to section 1. From then on the prompt gains a
// fifth section naming the scratchpad path and size.
TEST_F(ContextManagerTest, ScratchpadReferenceJoinsTheSystemPromptOnceArchived) {
  auto manager = make_manager("s");
  EXPECT_FALSE(contains(manager->assemble_system_prompt(), "## Scratchpad (archived context)"));
  EXPECT_EQ(manager->write_to_scratchpad("note", words(30)), "[详见 scratchpad#section-1]");
  std::vector<std::string> sections = split_sections(manager->assemble_system_prompt());
  ASSERT_EQ(sections.size(), 5u);
  // The 30-word note is small enough that the shown size reads 0KB.
  EXPECT_EQ(sections[4].rfind("## Scratchpad (archived context)\nPath: `" +
                                  manager->scratchpad_path().string() + "`  (0KB)",
                              0),
            0u);
}

// The last stored message equals the current message, so it is dropped to avoid sending the
// request twice. Direct and interrupt keep the last three history messages; agentic keeps all nine
// that remain.
TEST_F(ContextManagerTest, AssembleMessagesPerModeWithTheCurrentMessageOnce) {
  ordered_json history = ordered_json::array();
  for (int i = 0; i < 9; ++i)
    history.push_back(msg(i % 2 ? "assistant" : "user", "h" + std::to_string(i)));
  history.push_back(msg("user", "now"));
  auto manager = make_manager("s");
  struct Case {
    std::string mode;
    std::size_t history_messages;  // between the system prompt and the user message
  };
  // Each count is the number of history messages between the system prompt and the user message.
  const Case cases[] = {{"direct", 3}, {"interrupt", 3}, {"agentic", 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ordered_json messages =
        manager->assemble_messages(history, "now", std::nullopt, "", "", nullptr, c.mode);
    ASSERT_EQ(messages.size(), c.history_messages + 2);
    EXPECT_EQ(messages.front()["role"], "system");
    EXPECT_EQ(messages.back(), msg("user", "now"));
    // h8 sits just before the user message in every mode because the duplicate "now" was removed.
    EXPECT_EQ(messages[messages.size() - 2]["content"], "h8");
    EXPECT_EQ(manager->total_tokens(), static_cast<std::int64_t>(count_tokens_messages(messages)));
    // Assembly sets the budget from the fixture's default configuration. The trigger is 70% of
    // 31000, which is 21700.
    EXPECT_EQ(manager->thresholds().compact_trigger, static_cast<std::int64_t>(31000 * 0.7));
  }
  // A final stored message that differs from the current one stays.
  ordered_json other = manager->assemble_messages(history, "something else");
  EXPECT_EQ(other[other.size() - 2], msg("user", "now"));
  // Without history the list is just the system prompt and the user message.
  EXPECT_EQ(manager->assemble_messages(std::nullopt, "hi").size(), 2u);
  EXPECT_TRUE(server_.chat_requests().empty());
}

// When the window equals the reply limit the budget is zero. Assembly then keeps only the last
// four history messages, and the thresholds fall back to their floor values.
TEST_F(ContextManagerTest, NoBudgetKeepsTheLastFourAndTheFloors) {
  set_budget(4096, 4096);
  ordered_json history = ordered_json::array();
  for (int i = 0; i < 10; ++i)
    history.push_back(msg(i % 2 ? "assistant" : "user", "h" + std::to_string(i)));
  auto manager = make_manager("s");
  ordered_json messages = manager->assemble_messages(history, "q");
  // Six messages: the system prompt, h6 through h9, and the user message q.
  ASSERT_EQ(messages.size(), 6u);
  EXPECT_EQ(messages[1]["content"], "h6");
  EXPECT_EQ(messages[4]["content"], "h9");
  const BudgetThresholds t = manager->thresholds();
  EXPECT_EQ(t.context_max, 0);
  EXPECT_EQ(t.compress_threshold, 512);
  EXPECT_EQ(t.compact_trigger, 1024);
  EXPECT_EQ(t.summary_tokens, 200);
  EXPECT_TRUE(server_.chat_requests().empty());
}

// The budget leaves 1500 tokens beyond the system prompt. The six 400-token messages (2400) exceed
// it, so the whole history is replaced by one summary message.
TEST_F(ContextManagerTest, HistoryOverItsBudgetIsCompacted) {
  auto manager = make_manager("s");
  const std::string prompt = manager->assemble_system_prompt();
  const std::int64_t budget = static_cast<std::int64_t>(count_tokens(prompt)) + 1500;
  set_budget(budget + 1000, 1000);
  ordered_json history = ordered_json::array();
  for (int i = 0; i < 6; ++i) history.push_back(msg(i % 2 ? "assistant" : "user", words(400)));

  server_.enqueue(fake::text("what happened"));
  ordered_json messages = manager->assemble_messages(history, "go on");
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[1], msg("system", "[历史摘要]\nwhat happened"));
  EXPECT_EQ(messages[2], msg("user", "go on"));
  ASSERT_EQ(server_.chat_requests().size(), 1u);
  // The summary request's reply limit is 15% of the budget, with 200 as the floor.
  EXPECT_EQ(server_.chat_requests()[0].json()["max_tokens"],
            std::max<std::int64_t>(static_cast<std::int64_t>(budget * 0.15), 200));

  // With a failed compaction the list holds the system prompt, all six history messages and the
  // user message, giving eight.
  server_.enqueue(fake::error(400, "no"));  // a failed compaction keeps the history
  EXPECT_EQ(manager->assemble_messages(history, "go on").size(), 8u);
}

// Before any assembly there is no budget, so even a 5000-word tool message is appended as is. The
// tokens are still counted.
TEST_F(ContextManagerTest, AppendBeforeAnyAssemblyNeverCompresses) {
  auto manager = make_manager("s");
  ordered_json list = ordered_json::array({msg("system", "S")});
  ordered_json big = ordered_json::array({msg("tool", words(5000))});
  // The input is passed as an lvalue, so append works on a copy and the caller's list keeps its
  // one message.
  ordered_json result = manager->append(list, big);
  EXPECT_EQ(result.size(), 2u);
  EXPECT_EQ(result[1], big[0]);
  EXPECT_EQ(list.size(), 1u);  // the input list is not modified
  EXPECT_EQ(manager->total_tokens(), static_cast<std::int64_t>(count_tokens_messages(big)));
  EXPECT_TRUE(server_.chat_requests().empty());
}

// The budget is 4000 - 1000 = 3000. A 1600-token tool result is over the 1500 compress threshold,
// so it is summarised on arrival; small messages only add their own tokens to the running total.
TEST_F(ContextManagerTest, AppendCompressesOversizedMessagesAndCountsIncrementally) {
  set_budget(4000, 1000);  // budget 3000: compress above 1500, compact above 2100
  auto manager = make_manager("s");
  ordered_json list = manager->assemble_messages(std::nullopt, "task");
  const std::int64_t start = manager->total_tokens();

  ordered_json small = ordered_json::array({msg("assistant", "step text")});
  list = manager->append(std::move(list), small);
  EXPECT_EQ(manager->total_tokens(),
            start + static_cast<std::int64_t>(count_tokens_messages(small)));

  server_.enqueue(fake::text("compressed body"));
  ordered_json tool = {{"role", "tool"}, {"tool_call_id", "c1"}, {"content", words(1600)}};
  const std::int64_t before = manager->total_tokens();
  // The compressed result keeps its role and tool_call_id and carries a compressed marker before
  // the model's text.
  list = manager->append(std::move(list), ordered_json::array({tool}));
  EXPECT_EQ(list.back(), (ordered_json{{"role", "tool"},
                                       {"tool_call_id", "c1"},
                                       {"content", "[compressed]\ncompressed body"}}));
  EXPECT_EQ(manager->total_tokens(), before + static_cast<std::int64_t>(count_tokens_messages(
                                                  ordered_json::array({list.back()}))));
  // The compression reply limit is 15% of the 3000 budget, which is 450.
  EXPECT_EQ(server_.chat_requests().at(0).json()["max_tokens"], 450);
}

// A plan run grows past the trigger: archived first, compacted once, and the
// next request still carries the user's message and the latest tool exchange.
TEST_F(ContextManagerTest, RunPastTheTriggerIsArchivedCompactedAndKeepsTheRequest) {
  // The first exchange and the step marker stay under the 2800 trigger. The second 1200-token
  // exchange crosses it: each older non-system message is archived, then one compaction keeps the
  // system prompt, a summary, the request and the newest exchange.
  set_budget(5000, 1000);  // budget 4000: compress above 2000, compact above 2800
  auto manager = make_manager("s");
  ordered_json list = manager->assemble_messages(
      ordered_json::array({msg("user", "earlier"), msg("assistant", "earlier answer")}),
      "summarise the logs");
  const ordered_json system = list[0];

  // Builds an assistant tool call and its matching tool result so each exchange stays paired.
  auto exchange = [](const std::string& id, const std::string& result) {
    ordered_json call = {
        {"role", "assistant"},
        {"content", ""},
        {"tool_calls",
         ordered_json::array({{{"id", id},
                               {"type", "function"},
                               {"function", {{"name", "execute_skill"}, {"arguments", "{}"}}}}})}};
    return ordered_json::array(
        {call, {{"role", "tool"}, {"tool_call_id", id}, {"content", result}}});
  };
  list = manager->append(std::move(list), exchange("c1", "first " + words(1200)));
  list =
      manager->append(std::move(list), ordered_json::array({msg("system", "[Step 1 completed]")}));
  ASSERT_TRUE(server_.chat_requests().empty());
  ASSERT_EQ(manager->scratchpad().section_count(), 0);

  server_.enqueue(fake::text("the run so far"));
  list = manager->append(std::move(list), exchange("c2", "second " + words(1200)));

  // Each tool result is about 1200 tokens, under the 2000 compress threshold, so the only model
  // call is the compaction.
  ASSERT_EQ(server_.chat_requests().size(), 1u);  // compacted once, nothing compressed
  const std::string pad = manager->scratchpad_path().string();
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0], system);
  // After archiving, the summary header names the scratchpad path.
  EXPECT_EQ(list[1], msg("system", "[历史摘要 — 完整记录已归档: " + pad + "]\nthe run so far"));
  EXPECT_EQ(list[2], msg("user", "summarise the logs"));
  EXPECT_EQ(list[3]["tool_calls"][0]["id"], "c2");
  EXPECT_EQ(list[4]["tool_call_id"], "c2");
  EXPECT_EQ(manager->total_tokens(), static_cast<std::int64_t>(count_tokens_messages(list)));

  // Archived before the compaction: the replaced messages, system ones skipped.
  const std::string archived = read_file(manager->scratchpad_path());
  EXPECT_TRUE(contains(archived, "## [section-1] user\nearlier\n"));
  EXPECT_TRUE(contains(archived, "## [section-2] assistant\nearlier answer\n"));
  // The old messages are archived as numbered sections in order. The step marker is a system
  // message and is skipped, and the new exchange is not archived.
  EXPECT_TRUE(contains(archived, "## [section-3] tool\nfirst word"));
  EXPECT_FALSE(contains(archived, "second word"));
  EXPECT_FALSE(contains(archived, "[Step 1 completed]"));
  // The compaction prompt is the second message of the model request. It includes system messages
  // such as the step marker but excludes the exchange being kept.
  const std::string prompt = server_.chat_requests()[0].json()["messages"][1]["content"];
  EXPECT_TRUE(contains(prompt, "[TOOL_RESULT]: first word"));
  EXPECT_TRUE(contains(prompt, "[system]: [Step 1 completed]"));
  EXPECT_FALSE(contains(prompt, "second word"));

  // The next system prompt points at the archive.
  EXPECT_TRUE(contains(manager->assemble_system_prompt(), "Path: `" + pad + "`"));
}

// Neither a missing date folder nor a refused compaction may drop messages. The append then just
// adds the new message and its tokens.
TEST_F(ContextManagerTest, FailedCompactionOrArchiveLosesNothing) {
  set_budget(5000, 1000);
  auto manager = make_manager("s");
  ordered_json list = manager->assemble_messages(
      ordered_json::array({msg("user", "earlier"), msg("assistant", words(1500))}), "task");
  // The date folder vanishes: archiving fails and is only logged.
  std::filesystem::remove_all(manager->scratchpad_path().parent_path());

  server_.enqueue(fake::error(400, "refused"));
  ordered_json added = ordered_json::array({msg("assistant", words(1400))});
  ordered_json expected = list;
  expected.push_back(added[0]);
  const std::int64_t total =
      manager->total_tokens() + static_cast<std::int64_t>(count_tokens_messages(added));
  list = manager->append(std::move(list), added);
  EXPECT_EQ(list, expected);
  EXPECT_EQ(manager->total_tokens(), total);

  // The history is still over the trigger, so the next append compacts. The result is the system
  // prompt, the summary, the request and the message from this call.
  server_.enqueue(fake::text("summary"));  // the next append compacts despite the archive failure
  list = manager->append(std::move(list), ordered_json::array({msg("assistant", "more")}));
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[2], msg("user", "task"));
  EXPECT_EQ(list[3], msg("assistant", "more"));  // appended in the same call: kept
}

// Puts all calls in one assistant message, then one tool message per result in the same order, so
// every call has its result.
ordered_json tool_exchange(const std::vector<std::pair<std::string, std::string>>& results) {
  ordered_json calls = ordered_json::array();
  ordered_json out = ordered_json::array();
  for (const auto& [id, result] : results) {
    calls.push_back({{"id", id},
                     {"type", "function"},
                     {"function", {{"name", "execute_skill"}, {"arguments", "{}"}}}});
  }
  out.push_back({{"role", "assistant"}, {"content", ""}, {"tool_calls", calls}});
  for (const auto& [id, result] : results) {
    out.push_back({{"role", "tool"}, {"tool_call_id", id}, {"content", result}});
  }
  return out;
}

// One turn brings two results of about half the budget each (each under the
// compress threshold): after the compaction the kept results are compressed
// to share the room, or, when the summaries do not fit, replaced by stubs
// naming their scratchpad sections. Either way the total ends at or under
// the trigger, so the next small append costs no further model call.
TEST_F(ContextManagerTest, KeptResultsShareTheRoomLeftUnderTheTrigger) {
  // Two results of about 1900 tokens each are each under the 2000 compress threshold but cross the
  // 2800 trigger together. Three replies are queued: one for the compaction and one per
  // compression.
  const struct {
    const char* name;
    std::string summary;  // what the model answers to each compression
    bool stubbed;
  } cases[] = {
      {"summaries fit", "short digest of the result", false},
      {"summaries too long", words(1400, "digest"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_budget(5000, 1000);  // budget 4000: compress above 2000, compact above 2800
    // A distinct session per case keeps the two scratchpads apart.
    auto manager = make_manager(std::string("s-") + (c.stubbed ? "stub" : "fit"));
    ordered_json list = manager->assemble_messages(
        ordered_json::array({msg("user", "earlier"), msg("assistant", "earlier answer")}),
        "compare the two logs");
    const std::int64_t trigger = manager->thresholds().compact_trigger;
    const std::size_t before_requests = server_.chat_requests().size();

    server_.enqueue(fake::text("the run so far"));
    server_.enqueue(fake::text(c.summary));
    server_.enqueue(fake::text(c.summary));
    list = manager->append(std::move(list), tool_exchange({{"a", "alpha " + words(1900, "alpha")},
                                                           {"b", "beta " + words(1900, "beta")}}));

    // The total stays at or under the trigger and matches a fresh count of the list.
    EXPECT_LE(manager->total_tokens(), trigger);
    EXPECT_EQ(manager->total_tokens(), static_cast<std::int64_t>(count_tokens_messages(list)));
    // Six messages: the system prompt, the summary, the request, the call message and both tool
    // results.
    ASSERT_EQ(list.size(), 6u) << list.dump();
    EXPECT_EQ(list[2], msg("user", "compare the two logs"));
    EXPECT_EQ(list[3]["tool_calls"].size(), 2u);
    const std::string pad = read_file(manager->scratchpad_path());
    int stubs = 0;
    for (std::size_t i : {4u, 5u}) {
      const std::string content = list[i]["content"];
      EXPECT_EQ(list[i]["role"], "tool");
      if (content.starts_with("[Tool result moved to the scratchpad")) ++stubs;
      if (!c.stubbed) {
        EXPECT_TRUE(content.starts_with("[compressed]\n" + c.summary)) << content;
        EXPECT_TRUE(contains(content, "[详见 scratchpad#section-")) << content;
      } else {
        // A summary over its share is not taken: each result is whole or a stub.
        EXPECT_FALSE(content.starts_with("[compressed]")) << content;
      }
    }
    if (c.stubbed) {
      EXPECT_GE(stubs, 1);
      EXPECT_TRUE(contains(list.dump(), "[详见 scratchpad#section-"));
    } else {
      EXPECT_EQ(stubs, 0);
    }
    // The originals are in the scratchpad, whole.
    EXPECT_TRUE(contains(pad, "alpha " + words(1900, "alpha")));
    EXPECT_TRUE(contains(pad, "beta " + words(1900, "beta")));
    // The originals are archived whole either way. Exactly one compaction and two compressions
    // were requested.
    EXPECT_EQ(server_.chat_requests().size(), before_requests + 3);  // compaction + 2 compressions

    // Being under the trigger, the small append makes no further model call.
    list = manager->append(std::move(list), ordered_json::array({msg("assistant", "next")}));
    EXPECT_EQ(server_.chat_requests().size(), before_requests + 3);
    EXPECT_EQ(list.back(), msg("assistant", "next"));
  }
}

// The closing instruction (and the step hint before it) appended in the call
// that crosses the trigger survive, after the kept tail and in order: the
// final request ends on the instruction, not on a tool message.
TEST_F(ContextManagerTest, MessagesAppendedAtTheTriggerSurviveInOrder) {
  set_budget(5000, 1000);
  auto manager = make_manager("s");
  ordered_json list = manager->assemble_messages(
      ordered_json::array({msg("user", "earlier"), msg("assistant", words(300))}), "task");
  list = manager->append(std::move(list), tool_exchange({{"c1", "result " + words(1000)}}));
  ASSERT_TRUE(server_.chat_requests().empty());
  // Just enough to cross the trigger.
  const std::int64_t room = manager->thresholds().compact_trigger - manager->total_tokens();
  ASSERT_GT(room, 0);

  server_.enqueue(fake::text("summary"));
  const ordered_json closing = ordered_json::array(
      {msg("system", "[Step 1 completed] " + words(static_cast<std::size_t>(room) + 20)),
       msg("system", "Write the final answer.")});
  list = manager->append(std::move(list), closing);
  ASSERT_EQ(server_.chat_requests().size(), 1u);
  // Seven messages: the system prompt, the summary, the request, the kept exchange and both
  // closing messages in order.
  ASSERT_EQ(list.size(), 7u) << list.dump();
  EXPECT_EQ(list[2], msg("user", "task"));
  EXPECT_EQ(list[3]["tool_calls"][0]["id"], "c1");
  EXPECT_EQ(list[4]["tool_call_id"], "c1");
  EXPECT_EQ(list[5], closing[0]);
  EXPECT_EQ(list[6], closing[1]);
  EXPECT_LE(manager->total_tokens(), manager->thresholds().compact_trigger);
  // The closing instruction came in the crossing call and is not put in the summary prompt.
  const std::string prompt = server_.chat_requests()[0].json()["messages"][1]["content"];
  EXPECT_FALSE(contains(prompt, "Write the final answer."));
}

// A two-message history gives an all-zero result with no model call. Three messages are
// summarised, and the total becomes the summary message's tokens.
TEST_F(ContextManagerTest, ForceCompactNow) {
  auto two = make_manager(
      "s", fixed_loader(ordered_json::array({msg("user", "a"), msg("assistant", "b")})));
  const CompactNowResult none = two->force_compact_now();
  EXPECT_EQ(none.old_tokens, 0u);
  EXPECT_EQ(none.new_tokens, 0u);
  EXPECT_EQ(none.preview, "");
  EXPECT_TRUE(server_.chat_requests().empty());

  ordered_json stored = ordered_json::array(
      {msg("user", "a " + words(100)), msg("assistant", "b " + words(100)), msg("user", "c")});
  auto manager = make_manager("s", fixed_loader(stored));
  server_.enqueue(fake::text("short"));
  const CompactNowResult result = manager->force_compact_now();
  EXPECT_EQ(result.old_tokens, count_tokens_messages(stored));
  EXPECT_EQ(result.preview, "[历史摘要]\nshort");
  EXPECT_EQ(result.new_tokens,
            count_tokens_messages(ordered_json::array({msg("system", result.preview)})));
  EXPECT_EQ(manager->total_tokens(), static_cast<std::int64_t>(result.new_tokens));
  // Before any assembly there is no budget, so the summary reply limit is 2000.
  EXPECT_EQ(server_.chat_requests()[0].json()["max_tokens"], 2000);  // no budget yet

  manager->assemble_messages(std::nullopt, "x");
  server_.enqueue(fake::text("short"));
  // After assembly the 31000 budget applies, giving 15% = 4650.
  manager->force_compact_now();
  EXPECT_EQ(server_.chat_requests()[1].json()["max_tokens"], 4650);  // 31000 * 0.15
}

// Images shown after tool calls count a fixed estimate each. When the run
// outgrows its trigger the earlier images are taken out before anything is
// summarised (no model call), the fresh ones stay, and a compaction keeps
// the user's request, not a message of images.
TEST_F(ContextManagerTest, EarlierToolImagesGoFirstWhenTheRunOutgrowsItsTrigger) {
  // Images count IMAGE_PART_TOKENS each. The budget is chosen so that one image fits under the
  // trigger but two do not.
  auto manager = make_manager("s");
  ordered_json list = manager->assemble_messages(std::nullopt, "describe the charts");
  const std::int64_t base = manager->total_tokens();
  // A trigger 2500 tokens above the assembled list: room for one image.
  manager->init_budget(static_cast<std::int64_t>(static_cast<double>(base + 2500) / 0.7) + 1);
  const std::int64_t trigger = manager->thresholds().compact_trigger;
  ASSERT_GE(trigger, base + 2500);
  ASSERT_LT(trigger, base + 2 * IMAGE_PART_TOKENS);

  const std::string png = (home_.path() / "chart.png").string();
  // A tiny file with an image header and a few bytes is enough to build the image message.
  quorvan::testing::write_file(png, std::string("\x89PNG\r\n\x1a\n", 8) + "pixels");
  auto turn = [&](const std::string& id) {
    ordered_json added = tool_exchange({{id, "a chart, saved as " + png}});
    added.push_back(*tool_image_message("srv/chart", id, {png}));
    return added;
  };

  const ordered_json first = turn("c1");
  list = manager->append(std::move(list), first);
  EXPECT_EQ(count_image_parts(list), 1u);
  EXPECT_EQ(manager->total_tokens(), base + count_context_tokens(first));

  // The second image would exceed the trigger. The earlier image is taken out without a model
  // call, and only the fresh one stays.
  list = manager->append(std::move(list), turn("c2"));
  EXPECT_TRUE(server_.chat_requests().empty());
  EXPECT_EQ(count_image_parts(list), 1u);
  ASSERT_TRUE(is_tool_image_message(list.back()));
  EXPECT_EQ(count_image_parts(ordered_json::array({list.back()})), 1u);  // the fresh one
  EXPECT_EQ(manager->total_tokens(), count_context_tokens(list));
  EXPECT_LE(manager->total_tokens(), trigger);

  // Past the trigger even without images: compacted, the request kept.
  server_.enqueue(fake::text("the run so far"));
  // Two 1300-token messages pass the trigger with no images left to remove, so the run is
  // compacted. The request still sits after the system prompt and summary.
  list = manager->append(std::move(list), ordered_json::array({msg("assistant", words(1300)),
                                                               msg("assistant", words(1300))}));
  ASSERT_EQ(server_.chat_requests().size(), 1u);
  EXPECT_EQ(count_image_parts(list), 0u);
  ASSERT_GE(list.size(), 3u);
  EXPECT_EQ(list[2], msg("user", "describe the charts")) << list.dump();
  const std::string prompt = server_.chat_requests()[0].json()["messages"][1]["content"];
  // No image data reaches the summary prompt.
  EXPECT_EQ(prompt.find("base64"), std::string::npos);
}

// The tool message carries the 20000-word result whole, with only its role and call id around it.
TEST_F(ContextManagerTest, ToolMessagesAreUnchangedAndUntruncated) {
  auto manager = make_manager("s");
  const std::string big = words(20000);
  ordered_json message = manager->persist_tool_result("call_9", "execute_skill", big);
  EXPECT_EQ(message,
            (ordered_json{{"role", "tool"}, {"tool_call_id", "call_9"}, {"content", big}}));
}

}  // namespace
}  // namespace quorvan::context
