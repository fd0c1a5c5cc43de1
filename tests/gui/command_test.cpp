// Slash commands in a real window: the replies, the chat state they change,
// the compaction preview and the Feishu bridge with stand-in receiver
// scripts.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QTest>
#include <atomic>
#include <fstream>
#include <sstream>
#include <tuple>

#include "gui/controllers/command_controller.hpp"
#include "gui/controllers/command_texts.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/widgets/chat_list.hpp"
#include "gui/widgets/toolbar.hpp"
#include "gui_fixture.hpp"
#include "im/bridge_runner.hpp"
#include "im/feishu_autostart.hpp"
#include "im/feishu_scripts.hpp"
#include "skill/gateway.hpp"
#include "skill/refreshable_gateway.hpp"
#include "storage/conversation_service.hpp"
#include "storage/session_service.hpp"
#include "util/token_counter.hpp"

namespace quorvan::gui {
namespace {

namespace fs = std::filesystem;
using quorvan::testing::RequestKind;
using quorvan::testing::fake::text;

// A skill library of `count` skills named skill_01, skill_02, ...
class FakeSkills : public skill::SkillGateway, public skill::RefreshableGateway {
 public:
  // count_ is how many manifests discover() returns.
  explicit FakeSkills(int count) : count_(count) {}
  // Names are padded to two digits (skill_01 to skill_09, then skill_10 onward), so the listed
  // text is predictable; each description carries its index.
  std::vector<skill::SkillManifest> discover() override {
    std::vector<skill::SkillManifest> out;
    for (int i = 1; i <= count_; ++i) {
      skill::SkillManifest manifest;
      manifest.name = (i < 10 ? "skill_0" : "skill_") + std::to_string(i);
      manifest.description = "does thing " + std::to_string(i);
      out.push_back(manifest);
    }
    return out;
  }
  // Search and execute return empty results; the tests here only list and reload.
  std::vector<skill::SkillManifest> search(const std::string&, int, bool,
                                           const CancelToken&) override {
    return {};
  }
  skill::SkillExecutionResponse execute(const std::string&, const ordered_json&,
                                        const std::optional<skill::SkillExecOptions>&,
                                        const CancelToken&) override {
    return {};
  }
  // Counts calls so the /reload test can check it ran once, and always returns 0.
  int refresh_from_disk() override {
    ++refreshes;
    return 0;
  }
  std::atomic<int> refreshes{0};

 private:
  int count_;
};

// Drives the window's command handling and collects the chat rows each command adds.
class CommandTest : public quorvan::testing::GuiTest {
 protected:
  // gui_ is null when a test never called start(). Otherwise it waits up to 10 s for a running
  // command to finish before the bridge is stopped and the window torn down.
  void TearDown() override {
    if (gui_) wait_for([&] { return !gui_->command_controller->busy(); }, 10000);
    im::stop_background_bridge();
    GuiTest::TearDown();
  }

  // Runs one command and returns the rows it added.
  std::vector<std::string> run(const std::string& line) {
    // Rows at or after this index are the command's output.
    const int before = gui_->chat_list->count();
    gui_->_handle_command(line);
    // A timeout only fails the check; the rows present so far are still returned.
    EXPECT_TRUE(wait_for([&] { return !gui_->command_controller->busy(); }, 10000)) << line;
    std::vector<std::string> added;
    for (int i = before; i < gui_->chat_list->count(); ++i) {
      added.push_back(gui_->chat_list->row(i).text);
    }
    return added;
  }
  // The one reply of a command.
  std::string reply(const std::string& line) {
    auto rows = run(line);
    // Each command here must answer with exactly one row; with none, an empty string is returned.
    EXPECT_EQ(rows.size(), 1u) << line;
    return rows.empty() ? std::string() : rows.back();
  }

  // Model reply for the intent request, asking for a direct answer.
  ordered_json intent_direct() {
    return text(ordered_json{{"mode", "direct"}, {"task", "t"}}.dump());
  }
  // Sends a message through the message field and waits for its answer.
  void send(const std::string& message, const std::string& answer) {
    // Both model replies are queued before the message is typed.
    server_.enqueue_for(RequestKind::intent, intent_direct());
    server_.enqueue_for(RequestKind::final_answer, text(answer));
    // The spy exists before the keys are pressed, so a run_ended emitted during the run is not
    // missed.
    QSignalSpy ended(gui_.get(), &QuorvanGUIImproved::run_ended);
    QTest::keyClicks(gui_->message_input, QString::fromStdString(message));
    QTest::keyClick(gui_->message_input, Qt::Key_Return, Qt::ControlModifier);
    ASSERT_TRUE(ended.wait(10000));
  }
  // Creates a stored session with `messages` rows, alternating user and assistant and starting
  // with user, and returns its id. Tests call it before start() so the window finds it at launch.
  std::string stored_session(int messages) {
    storage::SessionService sessions(&db_);
    storage::ConversationService conversations(&db_);
    const std::string id = sessions.create({.title = "Stored"}).id;
    for (int i = 0; i < messages; ++i) {
      conversations.create({.session_id = id,
                            .role = i % 2 == 0 ? "user" : "assistant",
                            .title = "",
                            .content = "stored message number " + std::to_string(i)});
    }
    return id;
  }
};

// Command names match without regard to case and are reported in lower case (/Frobnicate becomes
// /frobnicate). Arguments are ignored where a command takes none, a blank argument counts as none,
// and a lone "/" is unknown.
TEST_F(CommandTest, RepliesToEachCommand) {
  ASSERT_TRUE(start());
  const std::string usage = "用法: `/feishu start` | `/feishu stop` | `/feishu status`";
  const std::string idle = "飞书长链接状态：未运行（使用 `/feishu start` 启动）";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/save", t("commands.feedback.auto_saved")},
      {"/SAVE now please", t("commands.feedback.auto_saved")},
      {"/load", t("commands.feedback.load_usage")},
      {"/load    ", t("commands.feedback.load_usage")},
      {"/delete", t("commands.feedback.delete_usage")},
      {"/rename", t("commands.feedback.rename_usage")},
      {"/rename A new title", t("commands.feedback.no_conversation")},
      {"/skills", t("commands.feedback.skills_unavailable")},
      {"/compress", t("commands.feedback.compress_no_session")},
      {"/history", t("commands.feedback.history_empty")},
      {"/Frobnicate now", t("commands.feedback.unknown", std::nullopt, {{"cmd", "/frobnicate"}})},
      {"/", t("commands.feedback.unknown", std::nullopt, {{"cmd", "/"}})},
      {"/help", help_text()},
      {"/feishu", idle},
      {"/FEISHU Status", idle},
      {"/feishu stop", "飞书长链接当前未运行"},
      {"/feishu restart", "未知子命令: restart\n" + usage},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(reply(line), expected) << line;
  // Nothing reached the model and nothing was stored.
  EXPECT_TRUE(server_.chat_requests().empty());
  EXPECT_TRUE(storage::SessionService(&db_).list_recent(10).empty());
  EXPECT_TRUE(gui_->state().messages().empty());
}

// Bullet lines are grouped into sections. A "**" line opens a new section only once the current
// one holds bullets, so the title at the top opens none. Sixteen command bullets and six shortcut
// bullets are expected.
TEST_F(CommandTest, HelpListsEveryCommandAndShortcut) {
  const std::string help = help_text();
  std::vector<std::vector<std::string>> sections(1);
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("**") && sections.back().size() > 0) sections.emplace_back();
    if (line.starts_with("• ")) sections.back().push_back(line);
  }
  ASSERT_EQ(sections.size(), 2u);
  ASSERT_EQ(sections[0].size(), 16u);
  EXPECT_EQ(sections[0][0], "• `/clear` - " + t("commands.descriptions.clear"));
  // Entries 11 and 13 are /feishu start and status, whose text is fixed rather than taken from the
  // catalogue.
  EXPECT_EQ(sections[0][11], "• `/feishu start` - 启动飞书长链接");
  EXPECT_EQ(sections[0][13], "• `/feishu status` - 查看飞书连接状态");
  EXPECT_EQ(sections[0][15], "• `/help` - " + t("commands.descriptions.help"));
  ASSERT_EQ(sections[1].size(), 6u);
  EXPECT_EQ(sections[1][0], "• " + t("commands.shortcuts.enter_send"));
  EXPECT_EQ(sections[1][5], "• " + t("commands.shortcuts.ctrl_exit"));
  EXPECT_TRUE(help.starts_with("**" + t("commands.help_title") + "**\n\n• `/clear`"));
}

// The command is trimmed and lower-cased. The argument is everything after the first run of white
// space (spaces, tabs or a newline), trimmed at both ends with its inner spacing kept.
TEST_F(CommandTest, ParsingSplitsAtTheFirstRunOfWhiteSpace) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"/clear", "/clear", ""},
      {"  /LOAD \t abc-123  ", "/load", "abc-123"},
      {"/rename  My   title ", "/rename", "My   title"},
      {"/feishu\nstart", "/feishu", "start"},
  };
  for (const auto& [line, command, argument] : cases) {
    const ParsedCommand parsed = parse_command(line);
    EXPECT_EQ(parsed.command, command) << line;
    EXPECT_EQ(parsed.argument, argument) << line;
  }
}

// A command typed into the message field gets one reply row not marked as the user's. The field is
// emptied, and nothing is sent or stored.
TEST_F(CommandTest, CommandsFromTheMessageFieldAreNeitherSentNorStored) {
  ASSERT_TRUE(start());
  QTest::keyClicks(gui_->message_input, "/save");
  QTest::keyClick(gui_->message_input, Qt::Key_Return, Qt::ControlModifier);
  ASSERT_TRUE(wait_for([&] { return gui_->chat_list->count() == 1; }));
  EXPECT_EQ(gui_->chat_list->row(0).text, t("commands.feedback.auto_saved"));
  EXPECT_FALSE(gui_->chat_list->row(0).is_user);
  EXPECT_TRUE(gui_->message_input->toPlainText().isEmpty());
  EXPECT_TRUE(gui_->state().messages().empty());
  EXPECT_FALSE(gui_->state().current_session_id().has_value());
  EXPECT_TRUE(server_.chat_requests().empty());
  EXPECT_TRUE(storage::SessionService(&db_).list_recent(10).empty());
}

// /clear empties only the chat list and keeps messages, tokens and session in the state, as
// /context then shows. /reset also empties the messages and the token count but keeps the session
// and its stored rows.
TEST_F(CommandTest, ClearKeepsTheStateAndResetEmptiesIt) {
  const std::string session = stored_session(2);
  ASSERT_TRUE(start());
  // The window loads the stored session at start, and its two messages arrive by the time the wait
  // ends.
  ASSERT_TRUE(wait_for([&] { return gui_->state().messages().size() == 2; }));
  const long long tokens = gui_->state().total_tokens();
  ASSERT_GT(tokens, 0);
  // The model name /context is expected to report with this configuration.
  const std::string model = "openai/gpt-test";

  gui_->_handle_command("/clear");
  ASSERT_EQ(gui_->chat_list->count(), 1);
  EXPECT_EQ(gui_->chat_list->row(0).text, t("commands.feedback.cleared"));
  // Tokens, message count, model, skill count and session id, each one a catalogue line.
  const std::string report = reply("/context");
  EXPECT_EQ(report, "**" + t("context.info_title") + "**\n\n• " +
                        t("context.tokens", std::nullopt, {{"current", std::to_string(tokens)}}) +
                        "\n• " + t("context.messages", std::nullopt, {{"count", "2"}}) + "\n• " +
                        t("context.model", std::nullopt, {{"model", model}}) + "\n• " +
                        t("context.skills", std::nullopt, {{"count", "0"}}) + "\n• " +
                        t("context.session", std::nullopt, {{"id", session}}));

  gui_->_handle_command("/reset");
  ASSERT_EQ(gui_->chat_list->count(), 1);
  EXPECT_EQ(gui_->chat_list->row(0).text, t("commands.feedback.reset"));
  EXPECT_TRUE(gui_->state().messages().empty());
  EXPECT_EQ(gui_->state().total_tokens(), 0);
  // The token label shows the reset count against a maximum of 31000.
  EXPECT_EQ(gui_->token_text_bottom->text().toStdString(),
            t("input.token_display", std::nullopt, {{"current", "0"}, {"max", "31000"}}));
  EXPECT_EQ(gui_->state().current_session_id(), session);
  // context_report takes tokens, messages, model, skills and session, in the order of the lines
  // built above.
  EXPECT_EQ(reply("/context"), context_report(0, 0, model, 0, session));
  // The stored messages stay stored.
  EXPECT_EQ(storage::ConversationService(&db_).list_by_session(session).size(), 2u);
  // With messages gone there is nothing to rename.
  EXPECT_EQ(reply("/rename Later"), t("commands.feedback.no_conversation"));
}

// Without a session the id reads None, and an empty model name reads Unknown.
TEST_F(CommandTest, ContextWithoutSessionOrModel) {
  ASSERT_TRUE(start());
  EXPECT_EQ(reply("/context"), context_report(0, 0, "openai/gpt-test", 0, std::nullopt));
  const std::string report = context_report(3, 1, "", 2, std::nullopt);
  EXPECT_NE(report.find("• " + t("context.model", std::nullopt, {{"model", "Unknown"}})),
            std::string::npos);
  EXPECT_NE(report.find("• " + t("context.session", std::nullopt, {{"id", "None"}})),
            std::string::npos);
}

// The session created last is the one opened at start. /rename trims its argument and updates both
// storage and the toolbar title. /history shows each session id in backticks, as /load takes it,
// and /new leaves no session and no messages.
TEST_F(CommandTest, RenameLoadAndNewChat) {
  const std::string older = stored_session(2);
  const std::string recent = stored_session(4);
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_for([&] { return gui_->state().current_session_id() == recent; }));
  ASSERT_TRUE(wait_for([&] { return gui_->state().messages().size() == 4; }));
  EXPECT_EQ(reply("/rename  Trip plans "),
            t("commands.feedback.renamed", std::nullopt, {{"name", "Trip plans"}}));
  EXPECT_EQ(storage::SessionService(&db_).get(recent)->title, "Trip plans");
  EXPECT_EQ(gui_->toolbar->title().toStdString(), "Trip plans");
  // /history lists the sessions with the ids /load takes.
  const std::string history = reply("/history");
  EXPECT_NE(history.find("`" + recent + "`"), std::string::npos) << history;
  EXPECT_NE(history.find("`" + older + "`"), std::string::npos) << history;

  gui_->_handle_command("/load " + older);
  ASSERT_TRUE(wait_for([&] { return gui_->state().current_session_id() == older; }));
  ASSERT_TRUE(wait_for([&] { return gui_->state().messages().size() == 2; }));

  gui_->_handle_command("/new");
  ASSERT_TRUE(wait_for([&] { return !gui_->state().current_session_id().has_value(); }));
  EXPECT_TRUE(gui_->state().messages().empty());
  ASSERT_TRUE(wait_for([&] { return gui_->chat_list->count() >= 1; }));
  EXPECT_EQ(gui_->chat_list->row(gui_->chat_list->count() - 1).text,
            t("commands.feedback.new_created"));
}

// With 31 skills the list names only the first 30 and adds one line counting the one left out;
// /context still counts all 31.
TEST_F(CommandTest, SkillsListsThirtyNamesAndCountsTheRest) {
  auto f = factories();
  auto skills = std::make_shared<FakeSkills>(31);
  // The factory hands out the one shared instance, so the test can read its refresh count
  // afterwards.
  f.make_gateway = [skills] { return skills; };
  ASSERT_TRUE(start(f));
  const std::string list = reply("/skills");
  std::string expected = "**" + t("commands.skills_title") + " (31)**\n\n";
  for (int i = 1; i <= 30; ++i) {
    expected +=
        std::string(i > 1 ? "\n" : "") + "• " + (i < 10 ? "skill_0" : "skill_") + std::to_string(i);
  }
  expected += "\n\n... " + t("chat.item_count", std::nullopt, {{"count", "1"}});
  EXPECT_EQ(list, expected);
  EXPECT_EQ(list.find("skill_31"), std::string::npos);
  EXPECT_NE(reply("/context").find(t("context.skills", std::nullopt, {{"count", "31"}})),
            std::string::npos);

  // "/reload" picks up new skill folders.
  const auto rows = run("/reload");
  // /reload answers with two rows, one before and one after the refresh, and refreshes once.
  EXPECT_EQ(rows, (std::vector<std::string>{t("commands.feedback.reloading"),
                                            t("commands.feedback.reloaded")}));
  EXPECT_EQ(skills->refreshes, 1);
}

// An empty library gives the title alone with no blank line; exactly 30 names need no "..." line.
TEST_F(CommandTest, SkillsTextForSmallLibraries) {
  EXPECT_EQ(skills_text({}), "**" + t("commands.skills_title") + " (0)**");
  EXPECT_EQ(skills_text({"a", "b"}), "**" + t("commands.skills_title") + " (2)**\n\n• a\n• b");
  std::vector<std::string> thirty(30, "x");
  EXPECT_EQ(skills_text(thirty).find("..."), std::string::npos);
}

TEST_F(CommandTest, ReloadWithoutASkillSystem) {
  ASSERT_TRUE(start());
  EXPECT_EQ(run("/reload"), (std::vector<std::string>{t("commands.feedback.reloading"),
                                                      t("commands.feedback.reloaded")}));
}

// /compress needs the agent to have served the session in this process, so a session only loaded
// from storage is refused. After one message it sends one model request and shows a preview,
// changing neither the stored rows nor the token count.
TEST_F(CommandTest, CompressNeedsTheAgentsContextOfTheSessionOnScreen) {
  stored_session(4);
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_for([&] { return gui_->state().messages().size() == 4; }));
  // Loaded from storage, but the agent has not served it in this process.
  EXPECT_EQ(reply("/compress"), t("commands.feedback.compress_no_session"));

  // Adds a user message and an answer to the four stored ones, six in all.
  send("one more question", "one more answer");
  const long long tokens = gui_->state().total_tokens();
  server_.clear_requests();
  server_.enqueue(text("The user asked six things about storage."));
  const auto rows = run("/compress");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], t("context.compressing"));
  const std::string marker = "\n\n**摘要预览:**\n";
  const auto at = rows[1].find(marker);
  ASSERT_NE(at, std::string::npos) << rows[1];
  const std::string preview = rows[1].substr(at + marker.size());
  // The preview starts with a fixed header and contains the model's reply.
  EXPECT_TRUE(preview.starts_with("[历史摘要")) << preview;
  EXPECT_NE(preview.find("The user asked six things about storage."), std::string::npos);
  // Before: the stored history; after: the one summary message.
  ordered_json history = ordered_json::array();
  for (const auto& row :
       storage::ConversationService(&db_).list_by_session(*gui_->state().current_session_id())) {
    history.push_back({{"role", row.role}, {"content", row.content.value_or("")}});
  }
  ASSERT_EQ(history.size(), 6u);
  const ordered_json summary = ordered_json::array({{{"role", "system"}, {"content", preview}}});
  // Old tokens are the six stored messages counted on role and content; new tokens are the preview
  // counted as one system message.
  EXPECT_EQ(rows[1], compress_report(count_tokens_messages(history), count_tokens_messages(summary),
                                     preview));
  EXPECT_EQ(server_.chat_requests().size(), 1u);
  // A preview: the token count and the stored conversation stay.
  EXPECT_EQ(gui_->state().total_tokens(), tokens);
  EXPECT_EQ(storage::ConversationService(&db_)
                .list_by_session(*gui_->state().current_session_id())
                .size(),
            6u);
}

// One exchange is too little to compact, so the compressing row is followed by the no-history
// reply.
TEST_F(CommandTest, CompressWithTooLittleHistory) {
  ASSERT_TRUE(start());
  send("hello", "hi");
  ASSERT_TRUE(gui_->state().current_session_id().has_value());
  EXPECT_EQ(run("/compress"),
            (std::vector<std::string>{t("context.compressing"),
                                      t("commands.feedback.compress_no_history")}));
}

// The preview is cut to 500 characters, not bytes: its header counts as 7, so 493 of the 600 p
// remain. An empty preview drops the heading and leaves only the token line.
TEST_F(CommandTest, CompressReportCutsThePreview) {
  const std::string preview = "[历史摘要]\n" + std::string(600, 'p');
  const std::string report = compress_report(1200, 300, preview);
  EXPECT_EQ(report, t("status.context_compressed_tokens", std::nullopt,
                      {{"old_tokens", "1200"}, {"new_tokens", "300"}}) +
                        "\n\n**摘要预览:**\n" + "[历史摘要]\n" + std::string(500 - 7, 'p'));
  EXPECT_EQ(compress_report(10, 5, ""), t("status.context_compressed_tokens", std::nullopt,
                                          {{"old_tokens", "10"}, {"new_tokens", "5"}}));
}

TEST_F(CommandTest, ExitShutsDown) {
  ASSERT_TRUE(start());
  gui_->_handle_command("/exit");
  ASSERT_TRUE(wait_for([&] { return exit_status_.has_value(); }));
  EXPECT_EQ(*exit_status_, 0);
}

// --- /feishu -----------------------------------------------------------------

bool process_gone(pid_t pid) {
  // kill with signal 0 fails when no such process exists. For a live pid, /proc is read: the state
  // letter comes one space after the last ')' of the command name, and 'Z' (exited but not reaped)
  // also counts as gone.
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

pid_t read_pid(const fs::path& file) {
  std::ifstream in(file);
  // Stays -1 when the file cannot be opened, so callers check for a value above 0.
  pid_t pid = -1;
  in >> pid;
  return pid;
}

// Runs /feishu with a shell script in place of node and the bridge lock file shared across
// processes.
class FeishuCommandTest : public CommandTest {
 protected:
  // Creates the script folder with placeholder receiver and sender files and stores credentials
  // with one allowed sender. It also hooks the bridge to take node_, scripts_ and ready_timeout_
  // from the fixture; the hooks read these when called, so values a test sets later still apply.
  void SetUp() override {
    CommandTest::SetUp();
    scripts_ = home_.path() / "scripts";
    fs::create_directories(scripts_);
    quorvan::testing::write_file(scripts_ / "feishu_receiver.js", "// stand-in\n");
    quorvan::testing::write_file(scripts_ / "feishu_sender.js", "// stand-in\n");
    configure({{"app_id", "cli_0123456789abcdef"},
               {"app_secret", "secret"},
               {"allowed_senders", {"ou_a"}}});
    adjust_options = [this](GuiOptions& options) {
      options.feishu_bridge = [this](im::BackgroundBridgeSetup& setup) {
        setup.ready_timeout = ready_timeout_;
        setup.adjust_scripts = [this](im::FeishuScriptEnv& env) {
          env.node = node_.string();
          env.scripts_dir = scripts_;
        };
      };
    };
  }

  // Replaces the im.feishu section of the raw config, saves it and reloads; the save returns a
  // value only on error.
  void configure(const ordered_json& feishu) {
    ordered_json data = config_->get_raw_config();
    data["im"]["feishu"] = feishu;
    ASSERT_FALSE(config_->save_raw_config(data).has_value());
    config_->load();
  }
  // The stand-in for node: runs `body` as a shell script.
  void receiver(const std::string& body) {
    // Writes `body` as an executable shell script and points node_ at it.
    node_ = home_.path() / "fake_node";
    quorvan::testing::write_file(node_, "#!/bin/sh\n" + body);
    ::chmod(node_.c_str(), 0755);
  }
  // A receiver that connects at once and keeps a child of its own.
  void ready_receiver() {
    // The script records its own pid, starts a background sleep and records that child's pid, then
    // prints the ready line and waits. A stop must therefore end the child as well as the script.
    const std::string dir = home_.path().string();
    receiver("echo $$ > '" + dir + "/receiver.pid'\n" + "sleep 60 &\n" + "echo $! > '" + dir +
             "/child.pid'\n" + "echo '{\"ready\": true}'\n" + "wait\n");
  }
  // A successful try_acquire means no process holds the bridge lock; the returned pointer is not
  // kept.
  bool lock_free() const { return im::BridgeLock::try_acquire(im::bridge_lock_file()) != nullptr; }

  fs::path scripts_;
  fs::path node_ = "/nonexistent/node";
  std::chrono::milliseconds ready_timeout_{5000};
  // Both variables are unset for each test, so credentials come from the config alone.
  quorvan::testing::ScopedEnv no_app_id_{"FEISHU_APP_ID", std::nullopt};
  quorvan::testing::ScopedEnv no_app_secret_{"FEISHU_APP_SECRET", std::nullopt};
};

// The lock stays held while the bridge runs. A stop ends the script and its background child and
// frees the lock, and a start after a stop works again.
TEST_F(FeishuCommandTest, StartStatusStop) {
  ready_receiver();
  ASSERT_TRUE(start());
  EXPECT_EQ(reply("/feishu start"), "✓ 飞书长链接已启动，等待消息中...");
  EXPECT_EQ(reply("/feishu status"), "飞书长链接状态：**运行中** ✓（由 /feishu start 建立）");
  EXPECT_EQ(reply("/Feishu START"), "飞书长链接已在运行中，无需重复启动");
  EXPECT_TRUE(im::feishu_bridge_started());
  EXPECT_FALSE(lock_free());
  const pid_t script = read_pid(home_.path() / "receiver.pid");
  const pid_t child = read_pid(home_.path() / "child.pid");
  ASSERT_GT(script, 0);
  ASSERT_GT(child, 0);
  EXPECT_FALSE(process_gone(script));

  EXPECT_EQ(reply("/feishu stop"), "✓ 飞书长链接已停止");
  // The receiver's whole process group is gone and the lock is free.
  EXPECT_TRUE(wait_for([&] { return process_gone(script) && process_gone(child); }));
  EXPECT_TRUE(lock_free());
  EXPECT_FALSE(im::feishu_bridge_started());
  EXPECT_EQ(reply("/feishu"), "飞书长链接状态：未运行（使用 `/feishu start` 启动）");
  EXPECT_EQ(reply("/feishu stop"), "飞书长链接当前未运行");

  // It starts again after a stop.
  EXPECT_EQ(reply("/feishu start"), "✓ 飞书长链接已启动，等待消息中...");
  EXPECT_EQ(reply("/feishu stop"), "✓ 飞书长链接已停止");
}

TEST_F(FeishuCommandTest, StopAlsoEndsTheBridgeStartedAtStartUp) {
  ready_receiver();
  ASSERT_TRUE(start());
  im::BackgroundBridgeSetup setup;
  // Builds the agent from the fixture's factories with an empty skill gateway.
  setup.make_agent = [f = factories()] {
    return f.make_agent(make_empty_gateway(), f.make_session_manager(), f.make_llm());
  };
  setup.config = config_.get();
  setup.db = &db_;
  setup.adjust_scripts = [this](im::FeishuScriptEnv& env) {
    env.node = node_.string();
    env.scripts_dir = scripts_;
  };
  // What the start-up hook does once it holds the lock.
  std::shared_ptr<im::BridgeLock> lock = im::BridgeLock::try_acquire(im::bridge_lock_file());
  // Repeats the start-up hook: take the lock, mark the bridge started, then start it with the
  // credentials.
  ASSERT_TRUE(lock);
  im::set_feishu_bridge_started(true);
  // The lock is moved into the starter, so the test no longer holds it.
  im::background_bridge_starter(setup)({"cli_0123456789abcdef", "secret"}, std::move(lock));
  // Polled until both pid files hold a pid before the pids are read.
  ASSERT_TRUE(wait_for([&] {
    return read_pid(home_.path() / "receiver.pid") > 0 && read_pid(home_.path() / "child.pid") > 0;
  }));
  const pid_t script = read_pid(home_.path() / "receiver.pid");
  const pid_t child = read_pid(home_.path() / "child.pid");

  // Status, start and stop handle this bridge as well; the stop ends its processes and frees the
  // lock.
  EXPECT_EQ(reply("/feishu status"), "飞书长链接状态：**运行中** ✓（由启动项自动建立）");
  EXPECT_EQ(reply("/feishu start"), "飞书长链接已在运行中，无需重复启动");
  EXPECT_EQ(reply("/feishu stop"), "✓ 飞书长链接已停止");
  EXPECT_TRUE(wait_for([&] { return process_gone(script) && process_gone(child); }));
  EXPECT_TRUE(lock_free());
  EXPECT_FALSE(im::feishu_bridge_started());
  EXPECT_EQ(reply("/feishu status"), "飞书长链接状态：未运行（使用 `/feishu start` 启动）");
}

// A lock held by another process counts as a running bridge here, and no receiver of this window
// is started.
TEST_F(FeishuCommandTest, ABridgeOfAnotherProcessCountsAsRunning) {
  ready_receiver();
  ASSERT_TRUE(start());
  const fs::path lock = im::bridge_lock_file();
  fs::create_directories(lock.parent_path());
  // Another process holds the lock, as its bridge would (flock itself, not
  // its command, so the lock is free once flock is gone).
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout goes to the pipe, so the test can wait for its "locked" line.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 makes the child lead a new process group, so one kill of -holder ends flock and the
  // command it runs.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::string lock_path = lock.string();
  std::vector<std::string> args = {"flock", "-o", lock_path, "-c", "echo locked; exec sleep 60"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t holder = -1;
  ASSERT_EQ(::posix_spawnp(&holder, "flock", &actions, &attr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  char buffer[16] = {};
  // Blocks until flock prints, which it does only after taking the lock.
  ASSERT_GT(::read(out[0], buffer, sizeof buffer - 1), 0);
  ::close(out[0]);

  EXPECT_EQ(reply("/feishu status"), "飞书长链接状态：**运行中** ✓（由其他进程建立）");
  EXPECT_EQ(reply("/feishu start"), "飞书长链接已在运行中，无需重复启动");
  EXPECT_EQ(reply("/feishu stop"), "飞书长链接由其他进程建立，请在该进程中停止");
  EXPECT_FALSE(fs::exists(home_.path() / "receiver.pid"));  // no receiver was started

  ::kill(-holder, SIGKILL);
  // The kill above signals flock's whole group, and waitpid below reaps flock before the status is
  // asked again.
  int status = 0;
  ::waitpid(holder, &status, 0);
  EXPECT_EQ(reply("/feishu status"), "飞书长链接状态：未运行（使用 `/feishu start` 启动）");
}

// Each failure must name its reason, free the lock and leave the bridge stopped, with the status
// reading not running.
TEST_F(FeishuCommandTest, FailedStartsGiveTheReasonAndFreeTheLock) {
  ASSERT_TRUE(start());
  struct Case {
    std::string name;
    ordered_json feishu;
    std::string receiver;  // empty: no stand-in (node is missing)
    bool scripts = true;
    std::string reason;
  };
  const ordered_json ok = {{"app_id", "cli_0123456789abcdef"},
                           {"app_secret", "app-secret-value-1"},
                           {"allowed_senders", {"ou_a"}}};
  const std::vector<Case> cases = {
      {"no credentials",
       {{"allowed_senders", {"ou_a"}}},
       "echo '{\"ready\": true}'; sleep 60\n",
       true,
       "Feishu credentials are missing"},
      {"no allowed sender",
       {{"app_id", "cli_0123456789abcdef"},
        {"app_secret", "secret"},
        {"allowed_senders", ordered_json::array()}},
       "echo '{\"ready\": true}'; sleep 60\n",
       true,
       "im.feishu.allowed_senders"},
      {"no scripts", ok, "echo '{\"ready\": true}'; sleep 60\n", false, "feishu_receiver.js"},
      {"no node", ok, "", true, "cannot start the receiver"},
      {"connection refused", ok,
       "echo 'feishu: connection failed: invalid app secret' >&2\nexit 2\n", true,
       "feishu: connection failed: invalid app secret"},
      {"silent exit", ok, "exit 3\n", true, "exited with code 3"},
      {"never ready", ok, "echo $$ > '" + home_.path().string() + "/silent.pid'\nexec sleep 60\n",
       true, "no ready signal"},
  };
  ready_timeout_ = std::chrono::milliseconds(500);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case replaces the whole im.feishu section, so no setting carries over between cases.
    configure(c.feishu);
    if (c.receiver.empty()) {
      node_ = home_.path() / "no-such-node";
    } else {
      receiver(c.receiver);
    }
    // Removed for this case only and written back at the end of the iteration.
    if (!c.scripts) fs::remove(scripts_ / "feishu_receiver.js");
    const std::string answer = reply("/feishu start");
    EXPECT_TRUE(answer.starts_with("启动飞书长链接失败：")) << answer;
    EXPECT_NE(answer.find(c.reason), std::string::npos) << answer;
    EXPECT_TRUE(lock_free());
    EXPECT_FALSE(im::feishu_bridge_started());
    EXPECT_EQ(reply("/feishu status"), "飞书长链接状态：未运行（使用 `/feishu start` 启动）");
    if (!c.scripts) quorvan::testing::write_file(scripts_ / "feishu_receiver.js", "// stand-in\n");
  }
  // The receiver that never became ready was ended.
  const pid_t silent = read_pid(home_.path() / "silent.pid");
  ASSERT_GT(silent, 0);
  EXPECT_TRUE(wait_for([&] { return process_gone(silent); }));
}

}  // namespace
}  // namespace quorvan::gui
