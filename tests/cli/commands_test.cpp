// `doctor`, `verify`, `sessions` and `skills` through the real program.
#include <sys/stat.h>

#include "cli_fixture.hpp"
#include "storage/conversation_service.hpp"
#include "storage/database_manager.hpp"
#include "storage/session_service.hpp"

namespace quorvan::testing {
namespace {
namespace fs = std::filesystem;

// Substring check used by most assertions below. An empty part always matches, because find of an
// empty string returns 0.
bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Empty subclass, so these tests share CliTest's temporary home, its data directory and the
// quorvan() runner.
class Commands : public CliTest {};

TEST_F(Commands, DoctorShowsPanelsInOrder) {
  // Setting a key first writes config.json with a known API key. Doctor then runs against that
  // file, and its output must never contain the key's text.
  ASSERT_EQ(quorvan({"config", "set", "llm.profiles.default.api_key", "sk-secret-value"}).status,
            0);
  CliRun r = quorvan({"doctor"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Headings and rows that doctor must print, in this order. Each entry is a substring, so a
  // heading may also carry text before or after it on its line.
  const char* in_order[] = {"Quorvan Doctor",
                            "Environment Check",
                            "Configuration Summary",
                            "Application:",
                            "  • Profile: default",
                            "  • Model: openai/gpt-4o-mini",
                            "  • Provider: openai",
                            "📱 Application",
                            "🤖 LLM Configuration",
                            "🛠️  Skills",
                            "📁 Paths",
                            "📝 Logging",
                            "🎯 Agent",
                            "Ota"};
  // at only moves forward, because each search starts where the previous entry was found. An entry
  // printed before its predecessor is therefore not found and fails. at is set to the match
  // itself, not past it, so two neighbouring entries may match at the same position.
  std::size_t at = 0;
  for (const char* part : in_order) {
    std::size_t found = r.out.find(part, at);
    ASSERT_NE(found, std::string::npos) << part << "\n" << r.out;
    at = found;
  }
  // The workspace path is derived from the temporary home and is shown with a tick when it exists.
  EXPECT_TRUE(contains(
      r.out, "  Workspace:     " + (home_.path() / "quorvan" / "workspace").string() + " ✓"))
      << r.out;
  // In a fresh home the cache has no value and is printed as N/A with a cross.
  EXPECT_TRUE(contains(r.out, "  Cache:         N/A ✗"));
  // Either spacing between the v and N/A is accepted.
  EXPECT_TRUE(contains(r.out, " v N/A") || contains(r.out, " vN/A")) << r.out;
  // Passes for any count printed before profile(s).
  EXPECT_TRUE(contains(r.out, "3 profile(s)") || contains(r.out, " profile(s)"));
  EXPECT_TRUE(contains(r.out, "  • default"));
  // The env panel comes from the config template, which has entries, so the panel is printed.
  EXPECT_TRUE(contains(r.out, "╭─ Env ")) << "the template's env section is not empty";
  EXPECT_TRUE(contains(r.out, "╭─ Ota "));
  EXPECT_FALSE(contains(r.out, "sk-secret-value"));
  // Output goes to a pipe, not a terminal, so no escape character may appear.
  EXPECT_FALSE(contains(r.out, "\x1b")) << "no colours when not a terminal";
}

// One verify scenario: the options typed after `verify`, and the exact argument string the
// pipeline script must receive.
struct VerifyCase {
  std::vector<std::string> options;
  std::string expected;  // the arguments after the script path
};

// The script prints its arguments after ARGS: and exits with PIPELINE_EXIT (0 when unset). This
// checks argument forwarding and exit-status passing in one program.
TEST_F(Commands, VerifyPassesArgumentsAndExitCode) {
  fs::path script = home_.path() / "verify_pipeline.py";
  write_file(script,
             "import sys\n"
             "print('ARGS:' + ' '.join(sys.argv[1:]))\n"
             "sys.exit(int(__import__('os').environ.get('PIPELINE_EXIT', '0')))\n");
  // For this test's scope, the program runs this script as its pipeline.
  ScopedEnv pipeline("QUORVAN_VERIFY_PIPELINE", script.string());
  // Options appended when the user gives none. Each one is replaced in the same position when
  // given.
  const std::string defaults =
      " --sandbox e2b --concurrency 3 --timeout 120 --test-set test_set.jsonl --cache-dir "
      ".verify_cache/skills";
  // Traces of how the mode is chosen. No mode gives --all, and --exec-only together with
  // --audit-only passes only --audit-only. -n 0 adds no --limit, while -n 5 -o r.json -v appends
  // --output, --limit and --verbose in that fixed order.
  const VerifyCase cases[] = {
      {{}, "--all" + defaults},
      {{"--exec-only", "--audit-only"}, "--audit-only" + defaults},
      {{"--download-only"}, "--download-only" + defaults},
      {{"--exec-only"}, "--exec-only" + defaults},
      {{"-n", "0"}, "--all" + defaults},
      {{"-n", "5", "-o", "r.json", "-v"},
       "--all" + defaults + " --output r.json --limit 5 --verbose"},
      {{"--sandbox", "local", "-c", "7", "-t", "9", "--test-set", "t.jsonl", "--cache-dir", "c"},
       "--all --sandbox local --concurrency 7 --timeout 9 --test-set t.jsonl --cache-dir c"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"verify"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    CliRun r = quorvan(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "ARGS:" + c.expected + "\n")) << r.out;
    // The program echoes the command it runs, followed by a blank line, before the script's own
    // output.
    EXPECT_TRUE(contains(r.out, "Running: python3 " + script.string() + " " + c.expected + "\n\n"))
        << r.out;
  }
  // Set only after the loop, so the earlier runs exit 0. Here the script's exit code 2 must become
  // the program's status.
  ScopedEnv exit_code("PIPELINE_EXIT", "2");
  EXPECT_EQ(quorvan({"verify"}).status, 2);
}

TEST_F(Commands, VerifyWithoutPipelineNamesThePath) {
  // A path under a directory that is never created, so the script cannot exist.
  fs::path missing = home_.path() / "nowhere" / "verify_pipeline.py";
  ScopedEnv pipeline("QUORVAN_VERIFY_PIPELINE", missing.string());
  CliRun r = quorvan({"verify"});
  EXPECT_EQ(r.status, 2);
  // Exactly one line on standard error, naming the missing path, with status 2.
  EXPECT_EQ(r.err, "quorvan verify: pipeline script not found: " + missing.string() + "\n");
}

// The help text is checked for option names together with their Chinese descriptions.
TEST_F(Commands, VerifyHelpShowsTheOptions) {
  CliRun r = quorvan({"verify", "--help"});
  EXPECT_EQ(r.status, 0);
  for (const char* part :
       {"批量验证 skill", "--audit-only", "下载 + 仅静态审查", "-c,--concurrency", "E2B 并发数",
        "-n,--limit", "只处理前 N 个 (调试用)"}) {
    EXPECT_TRUE(contains(r.out, part)) << part << "\n" << r.out;
  }
}

TEST_F(Commands, SessionsSubcommands) {
  // Doctor runs once before db_file() is opened directly, so the program has set up its home
  // first.
  ASSERT_EQ(quorvan({"doctor"}).status, 0);
  std::string first, second;
  {
    // Writes rows through the storage services directly, without the CLI. dispose closes the
    // database before the CLI processes open the same file.
    storage::DatabaseManager db;
    db.init("sqlite:///" + db_file().string());
    storage::SessionService sessions(&db);
    storage::ConversationService conversations(&db);
    first = sessions.create({.title = "First chat"}).id;
    second = sessions.create({.title = "Second chat"}).id;
    auto user = conversations.create(
        {.session_id = first, .role = "user", .title = "hi", .content = "hi there"});
    conversations.create({.session_id = first,
                          .role = "assistant",
                          .title = "Hello",
                          .content = "Hello **you**",
                          .meta_info = ordered_json{{"reply_to", user.id}}});
    db.dispose();
  }
  CliRun list = quorvan({"sessions", "list"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_TRUE(contains(list.out, first));
  EXPECT_TRUE(contains(list.out, "Second chat"));

  CliRun show = quorvan({"sessions", "show", first});
  ASSERT_EQ(show.status, 0) << show.err;
  EXPECT_TRUE(contains(show.out, "First chat"));
  // The user's message is printed before the assistant's reply.
  EXPECT_LT(show.out.find("hi there"), show.out.find("Hello **you**"));

  // Export takes the first 8 characters of the id. The JSON still carries the full id, so the
  // prefix was resolved to the session.
  CliRun json = quorvan({"sessions", "export", first.substr(0, 8), "--format", "json"});
  ASSERT_EQ(json.status, 0) << json.err;
  ordered_json exported = ordered_json::parse(json.out);
  EXPECT_EQ(exported["session"]["id"], first);
  // Both rows come back, in creation order, with the Markdown text unrendered.
  ASSERT_EQ(exported["messages"].size(), 2u);
  EXPECT_EQ(exported["messages"][1]["role"], "assistant");
  EXPECT_EQ(exported["messages"][1]["content"], "Hello **you**");

  CliRun md = quorvan({"sessions", "export", first, "--format", "md"});
  ASSERT_EQ(md.status, 0);
  // rfind with position 0 only matches at the start, so the export must begin with the title
  // heading.
  EXPECT_EQ(md.out.rfind("# First chat\n", 0), 0u) << md.out;
  EXPECT_TRUE(contains(md.out, "## User\n\nhi there\n\n## Assistant\n\nHello **you**\n"));
  // An unsupported format fails with a nonzero status.
  EXPECT_NE(quorvan({"sessions", "export", first, "--format", "xml"}).status, 0);

  CliRun unknown = quorvan({"sessions", "show", "zzzz"});
  EXPECT_EQ(unknown.status, 1);
  // An unknown id gives status 1 and exactly one error line.
  EXPECT_EQ(unknown.err, "Session not found: zzzz\n");

  CliRun rm = quorvan({"sessions", "rm", second});
  EXPECT_EQ(rm.status, 0);
  EXPECT_EQ(rm.out, "Deleted session " + second + "\n");
  // Removing an id that is already gone fails with status 1, and list no longer shows it.
  EXPECT_EQ(quorvan({"sessions", "rm", second}).status, 1);
  EXPECT_FALSE(contains(quorvan({"sessions", "list"}).out, second));
}

TEST_F(Commands, SessionTimesAreShownOnTheLocalClock) {
  ASSERT_EQ(quorvan({"doctor"}).status, 0);
  std::string id;
  {
    storage::DatabaseManager db;
    db.init("sqlite:///" + db_file().string());
    id = storage::SessionService(&db).create({.title = "Evening run"}).id;
    storage::ConversationService(&db).create(
        {.session_id = id, .role = "user", .title = "hi", .content = "hi there"});
    // A run at 19:26 UTC, stored as UTC+8 text.
    db.connection()->exec(
        "UPDATE sessions SET created_at = '2025-03-01 03:26:00.000000', "
        "updated_at = '2025-03-01 03:26:00.000000';"
        "UPDATE conversations SET created_at = '2025-03-01 03:26:00.000000';");
    db.dispose();
  }
  const struct {
    const char* tz;
    const char* shown;
  } zones[] = {{"UTC", "2025-02-28 19:26:00"}, {"XYZ-2", "2025-02-28 21:26:00"}};
  for (const auto& zone : zones) {
    // Each iteration changes TZ only for the child program, so the same stored text must be
    // converted to each local clock.
    ScopedEnv tz("TZ", zone.tz);
    CliRun list = quorvan({"sessions", "list"});
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_TRUE(contains(list.out, zone.shown)) << zone.tz << "\n" << list.out;
    // The raw stored clock time must never be shown unconverted.
    EXPECT_FALSE(contains(list.out, "03:26")) << list.out;
    CliRun show = quorvan({"sessions", "show", id});
    ASSERT_EQ(show.status, 0) << show.err;
    EXPECT_TRUE(contains(show.out, std::string("  Created  ") + zone.shown)) << show.out;
    // In show, each message's time is printed on its own line, directly above the message text.
    EXPECT_TRUE(contains(show.out, std::string("  ") + zone.shown + "\nhi there")) << show.out;
  }
}

TEST_F(Commands, DoctorPrintsNotAvailableForEmptyValues) {
  // config show runs first so that config.json exists to be edited by hand.
  ASSERT_EQ(quorvan({"config", "show"}).status, 0);
  const fs::path file = data_dir() / "config.json";
  ordered_json data = ordered_json::parse(read_file(file));
  data["app"]["name"] = "";
  data["llm"]["profiles"]["default"]["model"] = "";
  // Writes the edited file back with empty strings, which the loader accepts.
  write_file(file, data.dump(2));
  CliRun r = quorvan({"doctor"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The empty name and the missing version are both printed as N/A.
  EXPECT_TRUE(contains(r.out, "Application: N/A vN/A")) << r.out;
  EXPECT_TRUE(contains(r.out, "  • Profile: default")) << r.out;
  EXPECT_TRUE(contains(r.out, "  • Model: N/A")) << r.out;
  // The provider is also N/A when the model string is empty, because it has nothing to be derived
  // from.
  EXPECT_TRUE(contains(r.out, "  • Provider: N/A")) << r.out;
}

TEST_F(Commands, SkillsListShowsTheLibrary) {
  ASSERT_EQ(quorvan({"doctor"}).status, 0);
  // A valid skill, with YAML front matter giving its name and description. The folder name differs
  // from the skill name, and the listing shows the skill name.
  write_file(data_dir() / "skills" / "pdf-tools" / "SKILL.md",
             "---\nname: pdf_tools\ndescription: Work with PDF files\n---\n# PDF\n");
  // A skill without front matter is reported on standard error, but it does not make the list
  // fail.
  write_file(data_dir() / "skills" / "broken" / "SKILL.md", "no front matter");
  CliRun r = quorvan({"skills", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "pdf_tools")) << r.out;
  EXPECT_TRUE(contains(r.out, "Work with PDF files"));
  // The source column marks skills found in the data directory as local.
  EXPECT_TRUE(contains(r.out, "local"));
  EXPECT_TRUE(contains(r.err, "broken")) << r.err;
}

}  // namespace
}  // namespace quorvan::testing
