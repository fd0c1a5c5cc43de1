// `quorvan agent` end to end: the program wired with a scripted agent
// (replay_cli) in a temporary HOME, through pipes and a pseudo-terminal.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "cli_fixture.hpp"
#include "storage/conversation_service.hpp"
#include "storage/database_manager.hpp"
#include "storage/session_service.hpp"
#include "support/fake_llm_server.hpp"
#include "support/turn_rows.hpp"

namespace quorvan::testing {
namespace {
using quorvan::testing::expect_turn_rows;
namespace fs = std::filesystem;

// Substring test used by every assertion in this file.
bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Runs the agent through the replay program, which is wired with a scripted agent. Tests choose a
// scripted behaviour by the message text, such as "fail", "slow" or "empty".
class Agent : public CliTest {
 protected:
  void SetUp() override { configure_local_model(); }

  // The stored rows of every session, oldest session first.
  std::vector<storage::ConversationRead> rows(const std::string& session_id) {
    // Opens the test HOME's SQLite database directly, reads one session's rows and closes it
    // again. The program under test has exited by then.
    storage::DatabaseManager db;
    db.init("sqlite:///" + db_file().string());
    storage::ConversationService conversations(&db);
    auto out = conversations.list_by_session(session_id);
    db.dispose();
    return out;
  }

  std::string session_of(const std::string& banner_output) {
    // Finds the banner's session line. When the banner is absent, an empty id is returned.
    std::size_t at = banner_output.find("  Session    ");
    if (at == std::string::npos) return {};
    // 13 is the length of the searched label: two spaces, "Session" and four spaces. The id starts
    // right after it.
    at += 13;
    // Takes the rest of that line. If no newline follows, npos makes substr run to the end.
    return banner_output.substr(at, banner_output.find('\n', at) - at);
  }
};

TEST_F(Agent, HelpTextsAndOptions) {
  CliRun r = quorvan({"agent", "--help"});
  EXPECT_EQ(r.status, 0);
  // Each option and help phrase must appear somewhere in the help output.
  for (const char* part :
       {"Chat with the Quorvan agent.", "-m,--message", "Single message (non-interactive)",
        "-s,--session", "Session ID", "--markdown", "--no-markdown", "Render output as Markdown",
        "--version", "--json", "--last"}) {
    EXPECT_TRUE(contains(r.out, part)) << part << "\n" << r.out;
  }
}

TEST_F(Agent, AnEmptyMessageIsRefused) {
  // A message of only spaces counts as empty and gives exit status 2.
  CliRun r = quorvan({"agent", "-m", "   "});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(contains(r.err, "The message is empty")) << r.err;
}

TEST_F(Agent, FirstRunGuideWithoutAUsableProfile) {
  // A base_url of "null" leaves no usable profile. The run prints nothing on stdout and guides the
  // user on stderr with the commands to fix it.
  ASSERT_EQ(quorvan({"config", "set", "llm.profiles.default.base_url", "null"}).status, 0);
  CliRun r = replay({"agent", "-m", "hi"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(contains(r.err, "quorvan config set llm.profiles.default.api_key ")) << r.err;
  EXPECT_TRUE(contains(r.err, "quorvan config set llm.profiles.default.base_url http://127.0.0.1"));
}

TEST_F(Agent, OneShotRendersAndStoresTheExchange) {
  // A 60-character message is long enough to test how titles and the box are shortened.
  std::string message(60, 'x');
  CliRun r = replay({"agent", "-m", message});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "Skill system ready (0 skills)\n\n"));
  EXPECT_TRUE(contains(r.out, "Quorvan  v"));
  EXPECT_TRUE(contains(r.out, "  Workspace  " + (data_dir() / "workspace").string() + "\n"));
  EXPECT_TRUE(contains(r.out, "  Model      openai/gpt-4o-mini\n"));
  EXPECT_TRUE(contains(r.out, " Agent run started "));
  EXPECT_TRUE(contains(r.out, " Thinking (step 1) "));
  EXPECT_TRUE(contains(r.out, "╭─ Quorvan Agent "));
  // Only the first 20 characters of the echo are checked, which keeps the test independent of
  // where the box wraps the line.
  EXPECT_TRUE(contains(r.out, "│ Echo: " + message.substr(0, 20)));
  std::string session = session_of(r.out);
  // Asserts the session id taken from the banner has 36 characters before it is used to read rows.
  ASSERT_EQ(session.size(), 36u) << r.out;
  auto stored = rows(session);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].role, "user");
  // The title keeps the first 50 of the 60 characters and adds "...". The stored content keeps the
  // whole message.
  EXPECT_EQ(stored[0].title, std::string(50, 'x') + "...");
  EXPECT_EQ(stored[0].content, message);
  EXPECT_EQ(stored[1].role, "assistant");
  EXPECT_EQ(stored[1].content, "Echo: " + message);
  // The answer row points back at the question row's id.
  EXPECT_EQ(stored[1].meta_info["reply_to"], stored[0].id);
  EXPECT_GT(stored[1].tokens, 0);
  // The same rows as every other front end stores for a turn.
  expect_turn_rows(stored, message, "Echo: " + message);
}

TEST_F(Agent, ToolActivityAndPlainAnswer) {
  CliRun r = replay({"agent", "-m", "tool please", "--no-markdown"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Each part is searched from the position of the previous match. This checks that the parts
  // appear in this order, and not only that each one appears.
  const char* in_order[] = {"  Looking it up\n", "  demo_skill\n",
                            "    IN:  {\"query\": \"[bold]x[/bold]\"}\n",
                            "    OUT: {\"ok\": true}\n", "│ Found it."};
  std::size_t at = 0;
  for (const char* part : in_order) {
    std::size_t found = r.out.find(part, at);
    ASSERT_NE(found, std::string::npos) << part << "\n" << r.out;
    at = found;
  }
  // Thought markup from the scripted agent must not reach the screen.
  EXPECT_FALSE(contains(r.out, "<thought>"));
}

TEST_F(Agent, FailedRunShowsErrorAndStoresNoAnswer) {
  CliRun r = replay({"agent", "-m", "fail"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, " Error "));
  EXPECT_TRUE(contains(r.out, "│ boom"));
  auto stored = rows(session_of(r.out));
  // A failed run stores the question but no answer row.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].role, "user");
}

TEST_F(Agent, JsonLinesOnStandardOutput) {
  CliRun r = replay({"agent", "-m", "tool run", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  std::string line;
  std::vector<ordered_json> records;
  while (std::getline(lines, line)) {
    // With --json, every stdout line must parse.
    ASSERT_NO_THROW(records.push_back(ordered_json::parse(line))) << line;
  }
  ASSERT_GE(records.size(), 3u);
  EXPECT_EQ(records.front()["type"], "RUN_STARTED");
  EXPECT_EQ(records.back()["type"], "RUN_FINISHED");
  for (const auto& record : records) {
    // ordered_json keeps key order, so "type" must come first in every record.
    EXPECT_EQ(record.begin().key(), "type");
  }
  // In JSON mode the skill-ready notice goes to stderr, and stdout carries no banner.
  EXPECT_TRUE(contains(r.err, "Skill system ready"));
  EXPECT_FALSE(contains(r.out, "Quorvan  v"));
  // The thread id in RUN_STARTED is the session id that the rows are stored under.
  std::string session = records.front()["threadId"];
  EXPECT_EQ(rows(session).size(), 2u);
}

TEST_F(Agent, MessageFromStandardInput) {
  // "-" reads the message from stdin, and the trailing newline does not become part of it.
  CliRun r = replay({"agent", "-m", "-", "--json"}, std::string("from stdin\n"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "\"inputText\":\"from stdin\""));
  // Stdin holding only whitespace is an empty message and gives exit status 2. So does --json with
  // no message option.
  EXPECT_EQ(replay({"agent", "-m", "-"}, std::string("  \n")).status, 2);
  EXPECT_EQ(replay({"agent", "--json"}).status, 2);
  // Larger than one read: multi-byte characters fall across the blocks.
  std::string big;
  while (big.size() < 200'000) big += "word \xe2\x82\xac ";
  // Drops the final trailing space, so the expected text ends in the multi-byte character.
  big.pop_back();
  CliRun whole = replay({"agent", "-m", "-", "--json"}, big + "\n");
  ASSERT_EQ(whole.status, 0) << whole.err;
  // The whole message arrives byte for byte, including characters split across read blocks.
  EXPECT_TRUE(contains(whole.out, "\"inputText\":\"" + big + "\""));
}

TEST_F(Agent, ContinueWithSessionAndLast) {
  CliRun first = replay({"agent", "-m", "one", "--json"});
  ASSERT_EQ(first.status, 0) << first.err;
  // The first JSON line is RUN_STARTED, and its threadId identifies the session to continue.
  std::string session = ordered_json::parse(first.out.substr(0, first.out.find('\n')))["threadId"];

  CliRun second = replay({"agent", "-s", session, "-m", "two"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(session_of(second.out), session);
  // --last picks the same session, because it was the most recent one.
  CliRun third = replay({"agent", "--last", "-m", "three"});
  ASSERT_EQ(third.status, 0) << third.err;
  EXPECT_EQ(session_of(third.out), session);
  auto stored = rows(session);
  // Three runs give six rows, a question and an answer each. Index 4 is the third question.
  ASSERT_EQ(stored.size(), 6u);
  EXPECT_EQ(stored[4].content, "three");

  CliRun unknown = replay({"agent", "-s", "nope", "-m", "x"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "Error: Session not found: nope\n");
  // An unknown session is reported before the banner is printed.
  EXPECT_FALSE(contains(unknown.out, "Quorvan  v")) << "fails before the banner";
}

TEST_F(Agent, LastWithoutHistoryFails) {
  // In a fresh HOME, --last has no earlier session to continue.
  CliRun r = replay({"agent", "--last", "-m", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "No previous command-line session")) << r.err;
}

TEST_F(Agent, EmptyOutputTextFallsBackToTheLastText) {
  // The "empty" script ends with empty output text. The box then shows the last text message
  // instead.
  CliRun r = replay({"agent", "-m", "empty"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "│ fallback text"));
  // The stored answer is the last text message's, as the sink accumulates it.
  auto stored = rows(session_of(r.out));
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].content, "fallback text");
}

TEST_F(Agent, InterruptedJsonRunStoresItsRowMarkedStopped) {
  std::vector<std::string> argv = {QUORVAN_REPLAY_CLI_PATH, "agent", "-m", "slow", "--json"};
  int out_pipe[2];
  ASSERT_EQ(::pipe(out_pipe), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::close(out_pipe[0]);
    // Stderr goes to /dev/null, so only the JSON records on stdout are read.
    int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, STDERR_FILENO);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  // Wait for the first record, then interrupt.
  std::string first;
  char c;
  while (::read(out_pipe[0], &c, 1) == 1 && c != '\n') first += c;
  ASSERT_TRUE(contains(first, "RUN_STARTED")) << first;
  ::kill(pid, SIGINT);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(out_pipe[0]);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
  std::string session = ordered_json::parse(first)["threadId"];
  // As in every front end, the stopped run leaves its answer row, marked.
  auto stored = rows(session);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].role, "user");
  EXPECT_EQ(stored[1].role, "assistant");
  // The interrupted run still stores an answer row, flagged as stopped in its meta info.
  EXPECT_EQ(stored[1].meta_info["stopped"], true);
}

TEST_F(Agent, InteractiveThroughPipes) {
  // Blank and whitespace-only lines are skipped. "exit now" is sent as a message, "QuIt" ends the
  // loop in any case, and the last line is never read.
  CliRun r = replay({"agent"}, std::string("hello\n\n  \nexit now\nQuIt\nnever sent\n"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "Interactive mode. Type exit or Ctrl+C to quit.\n\n"));
  EXPECT_TRUE(contains(r.out, "You › "));
  EXPECT_TRUE(contains(r.out, "│ Echo: hello"));
  EXPECT_TRUE(contains(r.out, "│ Echo: exit now")) << "a line beginning with exit is a message";
  EXPECT_FALSE(contains(r.out, "never sent"));
  // The output must end exactly with a newline, "Bye!" and a newline, which is 6 characters.
  EXPECT_TRUE(r.out.size() >= 6 && r.out.substr(r.out.size() - 6) == "\nBye!\n") << r.out;
  auto stored = rows(session_of(r.out));
  // Two messages were sent, "hello" and "exit now", giving two rows each.
  EXPECT_EQ(stored.size(), 4u);
}

TEST_F(Agent, InteractiveEndOfInputSaysBye) {
  // Stdin ends after one message. This too ends the session with the farewell and status 0.
  CliRun r = replay({"agent"}, std::string("hello\n"));
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(contains(r.out, "\nBye!\n"));
}

// A child on a pseudo-terminal with the output collected as it comes.
class PtyChild {
 public:
  // Starts argv[0] under forkpty on an 80 by 24 terminal. The copy gives execv writable strings,
  // and a failed exec exits with 127.
  explicit PtyChild(const std::vector<std::string>& argv) {
    struct winsize size {};
    size.ws_col = 80;
    size.ws_row = 24;
    pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      std::vector<char*> args;
      std::vector<std::string> copy = argv;
      for (auto& a : copy) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  // Kills and reaps a child that wait_exit never collected, so a failed test leaves no process
  // behind.
  ~PtyChild() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  // Writes the text to the terminal as if it were typed. The byte count is not checked.
  void send(const std::string& text) {
    ssize_t n = ::write(master_, text.data(), text.size());
    (void)n;
  }
  // Reads until `text` has appeared after `from` (or the child ends, or a
  // generous limit passes so that a broken build cannot hang the suite).
  bool wait_for(const std::string& text) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (output_.find(text, seen_) == std::string::npos) {
      if (std::chrono::steady_clock::now() > limit) return false;
      struct pollfd pfd {
        master_, POLLIN, 0
      };
      // Polls in 200 ms slices, so the time limit is checked even when the child is silent.
      if (::poll(&pfd, 1, 200) <= 0) continue;
      char buffer[4096];
      ssize_t n = ::read(master_, buffer, sizeof buffer);
      // A read of zero or less means the child's side has closed. The last check then decides the
      // result.
      if (n <= 0) return output_.find(text, seen_) != std::string::npos;
      output_.append(buffer, static_cast<std::size_t>(n));
    }
    seen_ = output_.find(text, seen_) + text.size();
    return true;
  }
  // Collects the child's exit status and marks it reaped, so the destructor does not kill it.
  int wait_exit() {
    char buffer[4096];
    while (::read(master_, buffer, sizeof buffer) > 0) output_.append(buffer);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    // Returns the exit code, or -1 when the child ended by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& output() const { return output_; }

 private:
  // -1 until forkpty has set it.
  int master_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string output_;
  // Position just past the last matched text in output_.
  std::size_t seen_ = 0;
};

TEST_F(Agent, InteractiveOnATerminal) {
  // Three ways to end: a padded upper-case EXIT, Ctrl+D and Ctrl+C at the prompt. Each must say
  // farewell and exit 0.
  const std::pair<std::string, std::string> endings[] = {
      {"  EXIT  \r", "Bye!"},
      {"\x04", "Bye!"},  // Ctrl+D
      {"\x03", "Bye!"},  // Ctrl+C
  };
  for (const auto& [ending, farewell] : endings) {
    // Line editing switches the terminal mode after it prints the prompt,
    // which drops keys typed in between; a person never types that fast, so
    // the test waits a moment after each prompt.
    auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); };
    PtyChild child({QUORVAN_REPLAY_CLI_PATH, "agent"});
    ASSERT_TRUE(child.wait_for("You › ")) << child.output();
    settle();
    // An empty line sends nothing and only shows the prompt again.
    child.send("\r");  // an empty line prompts again
    ASSERT_TRUE(child.wait_for("You › ")) << child.output();
    settle();
    child.send("hello there\r");
    ASSERT_TRUE(child.wait_for("Echo: hello there")) << child.output();
    ASSERT_TRUE(child.wait_for("You › ")) << child.output();
    settle();
    child.send(ending);
    ASSERT_TRUE(child.wait_for(farewell)) << child.output();
    EXPECT_EQ(child.wait_exit(), 0) << child.output();
  }
  // Interactive line editing leaves a history file in the data directory.
  EXPECT_TRUE(fs::exists(data_dir() / "cli_history"));
}

// The screen a terminal shows after `bytes`: carriage return, line feed,
// erase-line (ESC [ 2 K, ESC [ K) and overwriting are followed; other escape
// sequences are skipped. One cell per code point.
std::vector<std::string> screen_of(const std::string& bytes) {
  // Rows of cells, one string per cell, so a multi-byte character takes a single column.
  std::vector<std::vector<std::string>> rows(1);
  std::size_t row = 0, col = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    // A CSI sequence runs up to its final byte in the range 0x40 to 0x7e. Only the K sequence
    // changes the screen; all others are skipped whole.
    if (c == 0x1b && i + 1 < bytes.size() && bytes[i + 1] == '[') {
      std::size_t end = i + 2;
      while (end < bytes.size() && !(bytes[end] >= 0x40 && bytes[end] <= 0x7e)) ++end;
      if (end < bytes.size() && bytes[end] == 'K') {
        const std::string param = bytes.substr(i + 2, end - i - 2);
        auto& line = rows[row];
        // "2K" clears the whole line. Any other K cuts the line at the cursor, so "hello", a
        // carriage return, "he" and then ESC [ K leave "he".
        if (param == "2") {
          line.clear();
        } else if (line.size() > col) {
          line.resize(col);
        }
      }
      i = end + 1;
      continue;
    }
    // An escape that is not CSI is treated as two bytes: ESC and one more byte.
    if (c == 0x1b) {  // other escapes: the introducer and one byte
      i += 2;
      continue;
    }
    if (c == '\r') {
      col = 0;
      ++i;
      continue;
    }
    if (c == '\n') {
      ++row;
      col = 0;
      if (rows.size() <= row) rows.resize(row + 1);
      ++i;
      continue;
    }
    if (c == '\b') {
      if (col > 0) --col;
      ++i;
      continue;
    }
    // Other control bytes and DEL take no cell.
    if (c < 0x20 || c == 0x7f) {
      ++i;
      continue;
    }
    // The UTF-8 sequence length comes from the lead byte: below 0x80 one byte, below 0xE0 two,
    // below 0xF0 three, otherwise four.
    std::size_t len = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
    auto& line = rows[row];
    // Writing past the end of a line fills the gap with spaces.
    if (line.size() <= col) line.resize(col + 1, " ");
    line[col++] = bytes.substr(i, len);
    i += len;
  }
  std::vector<std::string> out;
  for (const auto& cells : rows) {
    std::string text;
    for (const auto& cell : cells) text += cell;
    out.push_back(text);
  }
  return out;
}

// Joins the screen rows with a newline after each, so "abc", a carriage return and "X" give "Xbc"
// and a newline.
std::string screen_text(const std::string& bytes) {
  std::string text;
  for (const auto& line : screen_of(bytes)) text += line + "\n";
  return text;
}

// Interactive chat on a terminal: a run in progress with its activity line,
// keys typed meanwhile, then Ctrl+C.
std::string interrupted_run_output(const std::vector<std::pair<std::string, std::string>>& env) {
  // The environment changes stay alive until this function returns, so the child started below
  // inherits them.
  std::vector<std::unique_ptr<ScopedEnv>> scoped;
  for (const auto& [name, value] : env) scoped.push_back(std::make_unique<ScopedEnv>(name, value));
  PtyChild child({QUORVAN_REPLAY_CLI_PATH, "agent"});
  EXPECT_TRUE(child.wait_for("You › ")) << child.output();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The "slow" script keeps the run going long enough to type and interrupt during it.
  child.send("slow\r");
  EXPECT_TRUE(child.wait_for("Agent run started")) << child.output();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Keys typed during a run must not appear on the final screen.
  child.send("typed meanwhile");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  child.send("\x03");
  EXPECT_TRUE(child.wait_for("Bye!")) << child.output();
  // Ctrl+C during a run in interactive mode ends with the farewell and status 0.
  EXPECT_EQ(child.wait_exit(), 0) << child.output();
  return child.output();
}

TEST_F(Agent, ActivityLineLeavesNothingOnScreen) {
  // Each terminal setup states whether escape codes are expected at all and whether the activity
  // line is drawn.
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> env;
    bool escapes;   // escape codes expected in the output
    bool activity;  // the activity line was drawn at all
  } cases[] = {
      {"colour terminal", {{"TERM", "xterm-256color"}}, true, true},
      {"NO_COLOR", {{"TERM", "xterm-256color"}, {"NO_COLOR", "1"}}, false, true},
      {"dumb terminal", {{"TERM", "dumb"}}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = interrupted_run_output(c.env);
    // Escape codes appear only in the colour case. NO_COLOR and a dumb terminal produce none.
    EXPECT_EQ(out.find('\x1b') != std::string::npos, c.escapes) << out;
    EXPECT_EQ(contains(out, "Thinking"), c.activity) << out;
    const std::string screen = screen_text(out);
    // Whatever was drawn, replaying the bytes as a terminal would must leave no activity line,
    // typed keys or ^C on screen.
    EXPECT_FALSE(contains(screen, "Thinking")) << screen;
    EXPECT_FALSE(contains(screen, "typed meanwhile")) << screen;
    EXPECT_FALSE(contains(screen, "^C")) << screen;
    EXPECT_TRUE(contains(screen, "Bye!")) << screen;
  }
}

TEST_F(Agent, NoEscapeCodesThroughAPipe) {
  // Even with a colour TERM, output through pipes has no escape codes on either stream.
  ScopedEnv term("TERM", "xterm-256color");
  CliRun r = replay({"agent", "-m", "tool list files"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ((r.out + r.err).find('\x1b'), std::string::npos) << r.out << r.err;
}

// Checks the screen model itself. For example, "spin", a carriage return, four spaces, a carriage
// return and "ok" leave "ok" followed by two spaces.
TEST(TerminalScreen, FollowsCarriageReturnsAndLineErases) {
  const struct {
    std::string bytes;
    std::string screen;
  } cases[] = {
      {"abc\rX", "Xbc\n"},
      {"spin 1s\r\x1b[2Kdone", "done\n"},
      {"spin\r    \rok\r\nnext", "ok  \nnext\n"},
      {"ab\x1b[1;36mcd\x1b[0m", "abcd\n"},
      {"hello\rhe\x1b[K", "he\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(screen_text(c.bytes), c.screen) << c.bytes;
}

// `quorvan` itself on a terminal against the fake model server.
class AgentOnATerminal : public CliTest {
 protected:
  // Same setup as the other real-program fixtures: the fake server first, then the default profile
  // pointed at it.
  void SetUp() override {
    model_.start();
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"llm.profiles.default.base_url", model_.base_url()},
             {"llm.profiles.default.api_key", "sk-test"},
             {"llm.profiles.default.model", "openai/gpt-test"},
             {"llm.profiles.default.timeout", "30"}}) {
      ASSERT_EQ(quorvan({"config", "set", key, value}).status, 0) << key;
    }
  }
  void TearDown() override { model_.stop(); }

  // Adds a delay_ms field to a queued reply. The fake server is expected to hold that reply back
  // for the given time.
  static ordered_json after(ordered_json reply, int delay_ms) {
    reply["delay_ms"] = delay_ms;
    return reply;
  }

  FakeLlmServer model_;
};

// A warning logged while the activity line is on screen takes a line of its
// own: the activity line is taken away before it and drawn again after it,
// never glued to it, and nothing of it is left when the run ends.
TEST_F(AgentOnATerminal, AWarningDuringARunStandsOnItsOwnLine) {
  ScopedEnv term("TERM", "xterm-256color");
  // The intent call fails once the activity line has been drawn a while
  // (not retried: the key is refused); the plan comes while it is back.
  model_.enqueue(after(fake::error(401, "invalid api key"), 700));
  // The plan comes 500 ms later, so the activity line is drawn again before it arrives.
  model_.enqueue(
      after(fake::text(ordered_json{
                {"goal", "check"},
                {"steps", {{{"step_id", 1}, {"action", "check"}, {"expected_output", "ok"}}}}}
                           .dump()),
            500));
  // The step text, the reflection and the answer follow without delay.
  model_.enqueue(fake::text("Step done."));
  model_.enqueue(fake::text(R"({"decision": "finalize", "reason": "done"})"));
  model_.enqueue(fake::text("All good."));

  // The real CLI runs on a pseudo-terminal, so the activity line and the log output share one
  // screen.
  PtyChild child({QUORVAN_CLI_PATH, "agent", "-m", "check the news", "--no-markdown"});
  ASSERT_TRUE(child.wait_for("All good.")) << child.output();
  EXPECT_EQ(child.wait_exit(), 0) << child.output();
  const std::string out = child.output();
  // This warning is logged after the 401 intent failure.
  const std::size_t warning_at = out.find("Intent recognition failed, defaulting to agentic: ");
  ASSERT_NE(warning_at, std::string::npos) << out;
  // The activity line ("<frame> Thinking… <n>s") was on screen when the
  // warning came, and came back after it.
  ASSERT_NE(out.rfind("Thinking…", warning_at), std::string::npos) << out;
  EXPECT_NE(out.find("Thinking…", warning_at), std::string::npos) << out;

  // The spinner frames and the ellipsis of the activity line. None of them may remain on any final
  // screen line.
  const std::string frames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏", "…"};
  int warnings = 0;
  // Checks the final screen, not the raw bytes, so only what stays visible counts.
  for (const auto& line : screen_of(out)) {
    for (const auto& frame : frames) EXPECT_FALSE(contains(line, frame)) << line;
    // Only the warning line gets the format check below.
    if (!contains(line, "Intent recognition failed")) continue;
    ++warnings;
    // The whole log line from the first column: time stamp, level, place.
    EXPECT_TRUE(line.size() > 20 && line.compare(0, 2, "20") == 0 && line[4] == '-' &&
                contains(line, " | WARNING  | "))
        << line;
  }
  // The warning occupies exactly one screen line and is not repeated or glued to another line.
  EXPECT_EQ(warnings, 1) << screen_text(out);
}

}  // namespace
}  // namespace quorvan::testing
