// The bridge under load: stop at any moment, runs in parallel but one at a
// time per sender, the bounded queue and its notices, reply delivery with
// retries and time-outs (through stand-in sender scripts run as real child
// processes), and answers resuming after the model recovers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "agent/quorvan_agent.hpp"
#include "config/config_manager.hpp"
#include "im/feishu_bridge.hpp"
#include "im/feishu_scripts.hpp"
#include "llm/llm_client.hpp"
#include "storage/conversation_service.hpp"
#include "storage/database_manager.hpp"
#include "storage/session_service.hpp"
#include "support/fake_llm_server.hpp"
#include "support/temp_dir.hpp"

namespace quorvan::im {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quorvan::testing::TempHome;

// One reply captured by the fixture's send hook: who it went to and its text, kept in the order
// the bridge called send.
struct Sent {
  std::string to;
  std::string text;
};

// A scripted agent: answers "echo: <text>" after `delay`, or waits until it
// is released or cancelled. Records which runs started and checks that a
// sender never has two runs at once.
class ScriptedAgent {
 public:
  // How long a run waits before answering, through the cancel token so a stop can cut it short;
  // zero answers at once. It is ignored while `hold` is set.
  std::chrono::milliseconds delay{0};
  bool hold = false;  // wait for release() (or the cancel token)

  // Marks the session active, records the input, emits RUN_STARTED, then waits as configured. It
  // either throws Cancelled or emits RUN_FINISHED with "echo: " plus the input. The session leaves
  // `active_` on both paths before the bridge sees the outcome.
  void run(const std::string& session, const std::string& text, const agent::EventCallback& emit,
           const CancelToken& cancel) {
    {
      std::lock_guard lock(mutex_);
      // A failed insert means another run of the same session is still inside run(); the bridge
      // must never allow that, and `overlapped_` stays set for the rest of the test.
      if (!active_.insert(session).second) overlapped_ = true;
      started_.push_back(text);
      // Wakes wait_started(). The same condition variable also serves release() and the hold loop.
      cv_.notify_all();
    }
    auto leave = [&] {
      std::lock_guard lock(mutex_);
      active_.erase(session);
    };
    emit(agent::build_event("RUN_STARTED", "r", session, {{"inputText", text}}));
    bool cancelled = false;
    // A cancel never notifies `cv_`, so the wait is capped at 5 ms to let the loop notice the
    // token; release() ends it sooner through the notify.
    if (hold) {
      std::unique_lock lock(mutex_);
      while (!released_ && !cancel.cancelled()) cv_.wait_for(lock, 5ms);
      // Taken after the loop: if release and cancel both happened, cancel wins and the run throws.
      cancelled = cancel.cancelled();
    } else if (delay.count() > 0) {
      // The result of wait_for is read as whether the token was cancelled during the delay; a run
      // that waits out the delay answers normally.
      cancelled = cancel.wait_for(delay);
    }
    if (cancelled) {
      leave();
      // A cancelled run never emits RUN_FINISHED; the stop test expects the bridge to store a
      // stopped answer row for it and send nothing.
      throw Cancelled();
    }
    leave();
    emit(agent::build_event(
        "RUN_FINISHED", "r", session,
        {{"outputText", "echo: " + text}, {"reason", "final_answer_generated"}}));
  }
  // `released_` is never reset, so every held run that starts later returns at once as well.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }
  // Waits until `n` runs have started.
  bool wait_started(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return started_.size() >= n; });
  }
  // Returns a copy taken under the lock, so callers can inspect it while runs are still going.
  std::vector<std::string> started() {
    std::lock_guard lock(mutex_);
    return started_;
  }
  bool overlapped() {
    std::lock_guard lock(mutex_);
    return overlapped_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  // Sessions currently inside run().
  std::set<std::string> active_;
  // Input text of every run in start order, including runs that were later cancelled.
  std::vector<std::string> started_;
  bool released_ = false;
  bool overlapped_ = false;
};

// Each bridge built through options() sends its runs to `agent_` and its replies into `sent_`. All
// bridges in one test share the database and the mapping file.
class FeishuLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tables must exist before a bridge stores any question or answer rows.
    db_.init((home_.path() / "bridge.db").string());
    db_.create_tables();
    // The bridge's sender-to-session map; rows() reads it back to find a sender's conversation.
    mapping_ = home_.path() / "workspace" / "feishu_sessions.json";
  }

  // The lambdas capture the fixture. Each test declares its bridge locally, so the bridge is
  // destroyed before the fixture members it uses.
  FeishuBridgeOptions options(std::vector<std::string> allowed) {
    FeishuBridgeOptions o;
    o.mapping_file = mapping_;
    o.allowed_senders = std::move(allowed);
    o.run_agent = [this](const std::string& session, const std::string& text,
                         const agent::EventCallback& emit,
                         const CancelToken& cancel) { agent_.run(session, text, emit, cancel); };
    // This send hook ignores SendLimits and never fails, so replies depend only on the bridge's
    // scheduling.
    o.send = [this](const std::string& to, const std::string& text, const SendLimits&) {
      std::lock_guard lock(sent_mutex_);
      sent_.push_back({to, text});
      sent_cv_.notify_all();
    };
    o.db = &db_;
    return o;
  }
  // Builds "ou_0" to "ou_<n-1>", for example senders(3) gives ou_0, ou_1 and ou_2. Every call
  // returns the same list, so the allowed senders and the submitted senders match.
  static std::vector<std::string> senders(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back("ou_" + std::to_string(i));
    return out;
  }
  // The smallest event the bridge accepts here: only a sender id and a text.
  static ordered_json message(const std::string& sender, const std::string& text) {
    return {{"sender_id", sender}, {"content", text}};
  }
  std::vector<Sent> sent() {
    std::lock_guard lock(sent_mutex_);
    return sent_;
  }
  // Waits until `n` texts have been sent.
  bool wait_sent(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(sent_mutex_);
    return sent_cv_.wait_for(lock, limit, [&] { return sent_.size() >= n; });
  }
  // A sender the bridge never gave a session (no run started) has no mapping entry and yields no
  // rows.
  std::vector<storage::ConversationRead> rows(const std::string& sender) {
    const auto mapping = load_mapping(mapping_);
    auto it = mapping.find(sender);
    if (it == mapping.end()) return {};
    return storage::ConversationService(&db_).list_by_session(it->second);
  }

  TempHome home_;
  storage::DatabaseManager db_;
  fs::path mapping_;
  ScriptedAgent agent_;
  // Guards `sent_`; `sent_cv_` is notified on each push so wait_sent() can wake.
  std::mutex sent_mutex_;
  std::condition_variable sent_cv_;
  std::vector<Sent> sent_;
};

// Two messages from one sender leave a worker asleep while the queue holds a
// message; stopping then (or after draining) must never touch a stale entry.
TEST_F(FeishuLoadTest, TwoMessagesFromOneSenderThenStopTwoHundredTimes) {
  // Two hundred fresh bridges share one agent and one reply list, so every overlap or stray reply
  // across cycles shows up in the checks below.
  for (int cycle = 0; cycle < 200; ++cycle) {
    SCOPED_TRACE(cycle);
    auto o = options({"ou_a"});
    // Cycles the concurrency limit through 1 to 4; for example, cycle 5 gets 2.
    o.max_concurrent_runs = 1 + cycle % 4;
    FeishuBridge bridge(std::move(o));
    bridge.submit(message("ou_a", "one " + std::to_string(cycle)));
    bridge.submit(message("ou_a", "two " + std::to_string(cycle)));
    // Even cycles answer both messages before stopping. Odd cycles stop with the second message
    // possibly still queued behind the first.
    if (cycle % 2 == 0) bridge.drain();
    // Cycles divisible by three stop from another thread while "late" is submitted. For cycles 0,
    // 6 and 12 this follows a drain; for cycles 3, 9 and 15 it races with the queued second
    // message.
    if (cycle % 3 == 0) {
      // From another thread, while the bridge is still being fed.
      std::thread stopper([&] { bridge.stop(); });
      bridge.submit(message("ou_a", "late " + std::to_string(cycle)));
      stopper.join();
    } else {
      bridge.stop();
    }
    // However the stop and the late submit interleaved, nothing may stay queued or running.
    EXPECT_EQ(bridge.queued(), 0u);
    EXPECT_EQ(bridge.running(), 0u);
  }
  EXPECT_FALSE(agent_.overlapped());
  // Drained cycles answered both messages, in order.
  const auto all = sent();
  std::map<int, std::vector<std::string>> by_cycle;
  for (const auto& s : all) {
    // The cycle number is the last word of each reply: "echo: two 14" goes to cycle 14. Late
    // replies are grouped the same way.
    const auto space = s.text.rfind(' ');
    by_cycle[std::stoi(s.text.substr(space + 1))].push_back(s.text);
  }
  // Only drained cycles are checked. A late message may add a third reply, so the count is at
  // least two and only the first two are compared.
  for (int cycle = 0; cycle < 200; cycle += 2) {
    ASSERT_GE(by_cycle[cycle].size(), 2u) << cycle;
    EXPECT_EQ(by_cycle[cycle][0], "echo: one " + std::to_string(cycle));
    EXPECT_EQ(by_cycle[cycle][1], "echo: two " + std::to_string(cycle));
  }
}

TEST_F(FeishuLoadTest, StopWithFortyQueuedAndFourRunningCancelsAndDrops) {
  // Every run blocks until cancelled, because release() is never called in this test.
  agent_.hold = true;
  auto o = options(senders(44));
  o.max_concurrent_runs = 4;
  FeishuBridge bridge(std::move(o));
  // Forty-four senders with one message each, so each queued message waits only for a free slot.
  // With four slots, 40 stay queued.
  for (const auto& s : senders(44)) bridge.submit(message(s, "hello from " + s));
  ASSERT_TRUE(agent_.wait_started(4));
  EXPECT_EQ(bridge.running(), 4u);
  EXPECT_EQ(bridge.queued(), 40u);

  const auto begun = Clock::now();
  bridge.stop();
  // Held runs never finish on their own, so returning within two seconds shows that stop cancels
  // them instead of waiting for them.
  EXPECT_LT(Clock::now() - begun, 2s);
  // A submit after stop must start nothing; the sleep gives a wrongly started run time to show up
  // in started().
  bridge.submit(message("ou_0", "after stop"));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(agent_.started().size(), 4u);  // no run starts after stop
  EXPECT_TRUE(sent().empty());             // cancelled runs answer nothing
  // The four cancelled runs keep their question and a stopped answer row
  // (nothing sent); the forty queued ones stored nothing.
  std::size_t user_rows = 0, stopped = 0, answers = 0;
  for (const auto& s : senders(44)) {
    for (const auto& row : rows(s)) {
      if (row.role == "user") {
        ++user_rows;
      } else {
        ++answers;
        // A missing "stopped" key counts as not stopped.
        if (row.meta_info.value("stopped", false)) ++stopped;
      }
    }
  }
  EXPECT_EQ(user_rows, 4u);
  EXPECT_EQ(answers, 4u);
  EXPECT_EQ(stopped, 4u);
}

TEST_F(FeishuLoadTest, ManySendersInParallelEachInOrderOnce) {
  // A short delay keeps several runs in flight at once, so the limit of eight is actually reached.
  agent_.delay = 5ms;
  auto o = options(senders(20));
  o.max_concurrent_runs = 8;
  FeishuBridge bridge(std::move(o));
  // Ten rounds, each sending one message from every sender: 200 messages in all.
  for (int i = 0; i < 10; ++i)
    for (const auto& s : senders(20)) bridge.submit(message(s, s + " #" + std::to_string(i)));
  bridge.drain();
  EXPECT_FALSE(agent_.overlapped());
  std::map<std::string, std::vector<std::string>> got;
  // Grouping by recipient keeps the send order within each sender.
  for (const auto& s : sent()) got[s.to].push_back(s.text);
  ASSERT_EQ(got.size(), 20u);
  for (const auto& s : senders(20)) {
    ASSERT_EQ(got[s].size(), 10u) << s;
    for (int i = 0; i < 10; ++i) EXPECT_EQ(got[s][i], "echo: " + s + " #" + std::to_string(i));
    // Twenty rows for each sender: ten questions and ten answers.
    EXPECT_EQ(rows(s).size(), 20u);
  }
  // One session per sender; a limit of 100 is high enough that every session is listed.
  EXPECT_EQ(storage::SessionService(&db_).list_recent(100).size(), 20u);
}

// A sender who floods the bridge gets one run at a time; the others are
// served in between, not after the flood.
TEST_F(FeishuLoadTest, AFloodingSenderDoesNotHoldTheOthersBack) {
  agent_.delay = 5ms;
  auto all = senders(6);
  auto o = options(all);
  o.max_concurrent_runs = 4;
  FeishuBridge bridge(std::move(o));
  // The flood goes in first: ou_0 sends 60 messages, then each of ou_1 to ou_5 sends one, for 65
  // in all.
  for (int i = 0; i < 60; ++i) bridge.submit(message("ou_0", "flood " + std::to_string(i)));
  for (std::size_t i = 1; i < all.size(); ++i) bridge.submit(message(all[i], "hi"));
  bridge.drain();
  const auto order = sent();
  ASSERT_EQ(order.size(), 65u);
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (order[i].to != "ou_0") {
      // Each other sender's reply must come within the first twelve sends, long before ou_0's
      // sixty are done.
      EXPECT_LT(i, 12u) << order[i].to;
    }
  }
  EXPECT_FALSE(agent_.overlapped());
}

TEST_F(FeishuLoadTest, AFullQueueAnswersBusyOncePerInterval) {
  struct Case {
    std::string name;
    std::size_t max_messages;
    std::size_t max_bytes;
    std::vector<std::string> queued;  // after the first message, which runs
    std::string extra;                // does not fit
  };
  // By count, the limit of 3 is filled by a, b and c, so d is rejected. By bytes, "12345" plus
  // "67890" is exactly 10 bytes and fits, and "x" would make 11.
  const std::vector<Case> cases = {
      {"by count", 3, 1u << 20, {"a", "b", "c"}, "d"},
      // Exactly at the byte bound still fits.
      {"by bytes", 100, 10, {"12345", "67890"}, "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate agent for each case, so one case's release() cannot free the next case's runs.
    // The bridge is declared after it and is destroyed first.
    ScriptedAgent held;
    held.hold = true;
    auto o = options({"ou_a", "ou_b"});
    o.run_agent = [&](const std::string& session, const std::string& text,
                      const agent::EventCallback& emit,
                      const CancelToken& cancel) { held.run(session, text, emit, cancel); };
    // One slot: "first" takes it, and every later message has to queue.
    o.max_concurrent_runs = 1;
    o.queue_max_messages = c.max_messages;
    o.queue_max_bytes = c.max_bytes;
    {
      // Clears the previous case's replies so the counts start from zero.
      std::lock_guard lock(sent_mutex_);
      sent_.clear();
    }
    FeishuBridge bridge(std::move(o));
    bridge.submit(message("ou_a", "first"));
    ASSERT_TRUE(held.wait_started(1));
    for (const auto& text : c.queued) bridge.submit(message("ou_a", text));
    EXPECT_EQ(bridge.queued(), c.queued.size());
    // ou_b's message does not fit, so it gets the busy notice and is not queued.
    bridge.submit(message("ou_b", c.extra));
    bridge.submit(message("ou_b", c.extra));  // within the interval: no second notice
    ASSERT_TRUE(wait_sent(1));
    // Gives a wrongly sent second notice time to arrive before the count is checked.
    std::this_thread::sleep_for(100ms);
    const auto notices = sent();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].to, "ou_b");
    EXPECT_EQ(notices[0].text, kFeishuBusy);
    EXPECT_EQ(bridge.queued(), c.queued.size());
    held.release();
    bridge.drain();
    // The busy notice, plus "first", plus one answer for each queued message; for example, the
    // count case expects 2 + 3 = 5. ou_b's rejected messages are never answered.
    EXPECT_EQ(sent().size(), 2 + c.queued.size());  // the queued ones are answered
  }
}

TEST_F(FeishuLoadTest, ALongWaitGetsOneQueuedNotice) {
  ScriptedAgent held;
  held.hold = true;
  auto o = options({"ou_a", "ou_b", "ou_c"});
  o.run_agent = [&](const std::string& session, const std::string& text,
                    const agent::EventCallback& emit,
                    const CancelToken& cancel) { held.run(session, text, emit, cancel); };
  o.max_concurrent_runs = 1;
  // A queued message that waits longer than 150 ms gets one notice.
  o.queued_notice_after = 150ms;
  FeishuBridge bridge(std::move(o));
  bridge.submit(message("ou_a", "first"));
  ASSERT_TRUE(held.wait_started(1));
  bridge.submit(message("ou_a", "second"));  // waits behind its own run: no notice
  bridge.submit(message("ou_b", "b"));
  bridge.submit(message("ou_c", "c"));
  // Two notices are expected, for ou_b and ou_c; ou_a's second message never gets one.
  ASSERT_TRUE(wait_sent(2));
  std::this_thread::sleep_for(500ms);  // several checks later, still one each
  auto notices = sent();
  ASSERT_EQ(notices.size(), 2u);
  std::map<std::string, std::string> by;
  for (const auto& n : notices) by[n.to] = n.text;
  // ou_a is ready again only after its run: ou_b and ou_c are first in line.
  EXPECT_EQ(by["ou_b"], feishu_queued_notice(0));
  EXPECT_EQ(by["ou_c"], feishu_queued_notice(1));
  EXPECT_EQ(by.count("ou_a"), 0u);
  held.release();
  bridge.drain();
  // Six sends: the two notices plus answers to first, second, b and c.
  EXPECT_EQ(sent().size(), 6u);
}

TEST_F(FeishuLoadTest, AShortWaitGetsNoNotice) {
  // Each run takes 20 ms, far below the two-second notice threshold, so every send must be an
  // answer. rfind with position 0 checks the "echo: " prefix.
  agent_.delay = 20ms;
  auto o = options({"ou_a", "ou_b"});
  o.max_concurrent_runs = 1;
  o.queued_notice_after = 2s;
  FeishuBridge bridge(std::move(o));
  bridge.submit(message("ou_a", "a"));
  bridge.submit(message("ou_b", "b"));
  bridge.drain();
  for (const auto& s : sent()) EXPECT_EQ(s.text.rfind("echo: ", 0), 0u) << s.text;
}

// Replies go through a stand-in of the sender script: a real child process
// that records what it delivers, and fails or hangs as told.
class FeishuDeliveryTest : public FeishuLoadTest {
 protected:
  void SetUp() override {
    FeishuLoadTest::SetUp();
    script_ = dir_.path() / "fake_node";
    log_ = dir_.path() / "delivered.log";
    quorvan::testing::write_file(
        script_,
        "#!/bin/sh\n"
        "# $1 is the sender script, $2 the receiver; the text on standard input.\n"
        "text=$(cat)\n"
        "n=$(cat \"$STATE/count\" 2>/dev/null || echo 0); n=$((n+1)); echo $n > \"$STATE/count\"\n"
        "case \"$MODE:$n\" in\n"
        "  fail-once:1|fail:*) echo 'send failed: 99991663 rate limited' >&2; exit 1;;\n"
        "  hang-once:1) exec sleep 30;;\n"
        "esac\n"
        "printf '%s\\t%s\\n' \"$2\" \"$text\" >> \"$STATE/delivered.log\"\n");
    ::chmod(script_.c_str(), 0755);
  }
  // Replies go through send_text_message as a real child process per send, with the bridge's
  // timeout and cancel token passed on. A 50 ms first backoff keeps retries quick.
  FeishuBridgeOptions scripted(const std::string& mode) {
    auto o = options({"ou_a"});
    FeishuScriptEnv env;
    env.node = script_.string();
    env.scripts_dir = dir_.path();
    env.extra_env = {{"MODE", mode}, {"STATE", dir_.path().string()}};
    o.send = [env](const std::string& to, const std::string& text, const SendLimits& limits) {
      send_text_message(env, to, text, limits.timeout, limits.cancel);
    };
    o.send_first_backoff = 50ms;
    return o;
  }
  // Splits the log into lines. A missing log gives an empty list, and a last line with no newline
  // is dropped.
  std::vector<std::string> delivered() {
    std::vector<std::string> out;
    std::string all = fs::exists(log_) ? quorvan::testing::read_file(log_) : "";
    std::size_t start = 0, end;
    while ((end = all.find('\n', start)) != std::string::npos) {
      out.push_back(all.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }

  quorvan::testing::TempDir dir_;
  fs::path script_;
  fs::path log_;
};

TEST_F(FeishuDeliveryTest, FailedOrHungSendsAreRetriedOrMarked) {
  struct Case {
    std::string mode;
    std::vector<std::string> delivered;
    bool first_marked;  // the first answer's row says delivered: false
  };
  // With fail-once, the retry delivers the first answer, so it is not marked. With hang-once, the
  // first send uses up the budget, so "one" is lost and marked while "two" goes through on the
  // second call. With fail, nothing is delivered and both answers are marked.
  const std::vector<Case> cases = {
      {"ok", {"ou_a\techo: one", "ou_a\techo: two"}, false},
      {"fail-once", {"ou_a\techo: one", "ou_a\techo: two"}, false},
      // The hung send uses up the reply's budget; the next message proceeds.
      {"hang-once", {"ou_a\techo: two"}, true},
      {"fail", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // Clears the log, the call counter and the mapping, so each case starts at call one with a new
    // session and exactly four rows.
    fs::remove(log_);
    fs::remove(dir_.path() / "count");
    fs::remove(mapping_);
    auto o = scripted(c.mode);
    // A 700 ms budget ends the 30 s hang long before it finishes on its own.
    o.send_budget = 700ms;
    FeishuBridge bridge(std::move(o));
    bridge.submit(message("ou_a", "one"));
    bridge.submit(message("ou_a", "two"));
    bridge.drain();
    EXPECT_EQ(delivered(), c.delivered);
    const auto stored = rows("ou_a");
    // Question, answer, question, answer, in that order.
    ASSERT_EQ(stored.size(), 4u);
    // A missing "delivered" key counts as delivered; only a failed delivery writes false.
    EXPECT_EQ(stored[1].meta_info.value("delivered", true), !c.first_marked);
    EXPECT_EQ(stored[1].meta_info["reply_to"], stored[0].id);  // the other keys stay
    // The second answer is delivered in every mode except fail, and a delivered answer gets no
    // "delivered" key.
    EXPECT_EQ(stored[3].meta_info.contains("delivered"), c.mode == "fail");
  }
}

// Stop ends a send in progress: the stand-in hangs, stop kills it.
TEST_F(FeishuDeliveryTest, StopEndsAHungSend) {
  auto o = scripted("hang-once");
  // With a 60 s budget, only stop can end the hung send within the test.
  o.send_budget = 60s;
  FeishuBridge bridge(std::move(o));
  bridge.submit(message("ou_a", "one"));
  // The script writes its counter before it sleeps, so the file shows the send has started; the
  // loop waits up to five seconds for it.
  for (int i = 0; i < 500 && !fs::exists(dir_.path() / "count"); ++i)
    std::this_thread::sleep_for(10ms);
  const auto begun = Clock::now();
  bridge.stop();
  // The child would sleep for 30 s, so returning within two seconds shows that stop ended it.
  EXPECT_LT(Clock::now() - begun, 2s);
  EXPECT_TRUE(delivered().empty());
}

// The real agent against the fake model: while the model fails every
// request, messages get the apology; once it is back, answers resume within
// seconds (the breaker lets a trial call through promptly).
TEST(FeishuRecoveryTest, AnswersResumeSoonAfterTheModelRecovers) {
  namespace fake = quorvan::testing::fake;
  TempHome home;
  quorvan::testing::FakeLlmServer server;
  server.start();
  config::ConfigManager config(home.path() / "quorvan" / "config.json");
  // save_raw_config returns a value only on failure.
  ASSERT_FALSE(
      config
          .save_raw_config(fake::with_test_profile(config.load_user_template(), server.base_url()))
          .has_value());
  config.load();
  // With no retries, each failed request reaches the circuit breaker at once.
  auto client = std::make_shared<llm::LLMClient>(&config, llm::RetryConfig{.max_retries = 0});
  storage::DatabaseManager db;
  db.init((home.path() / "bridge.db").string());
  db.create_tables();
  agent::QuorvanAgentOptions agent_options;
  agent_options.gateway = nullptr;
  agent_options.llm = client;
  agent_options.config = &config;
  agent_options.db = &db;
  agent_options.context_hooks.config = &config;
  agent_options.context_hooks.llm = client.get();
  agent_options.capture_environment = [] { return agent::EnvironmentSnapshot{}; };
  // A gateway with no skills: discovery and search are empty and execute returns a default
  // response, so each run depends only on the model.
  class NoSkills : public skill::SkillGateway {
   public:
    std::vector<skill::SkillManifest> discover() override { return {}; }
    std::vector<skill::SkillManifest> search(const std::string&, int, bool,
                                             const CancelToken&) override {
      return {};
    }
    skill::SkillExecutionResponse execute(const std::string&, const ordered_json&,
                                          const std::optional<skill::SkillExecOptions>&,
                                          const CancelToken&) override {
      return {};
    }
  };
  agent_options.gateway = std::make_shared<NoSkills>();
  auto agent = std::make_shared<agent::QuorvanAgent>(std::move(agent_options));

  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> replies;
  FeishuBridgeOptions o;
  o.mapping_file = home.path() / "workspace" / "feishu_sessions.json";
  o.allowed_senders = {"ou_a"};
  o.db = &db;
  o.run_agent = [agent](const std::string& session, const std::string& text,
                        const agent::EventCallback& emit, const CancelToken& cancel) {
    agent->reply_stream(session, text, emit, cancel);
  };
  // Records every reply in order and wakes ask().
  o.send = [&](const std::string&, const std::string& text, const SendLimits&) {
    std::lock_guard lock(mutex);
    replies.push_back(text);
    cv.notify_all();
  };
  FeishuBridge bridge(std::move(o));
  // Notes the reply count, submits, and waits up to 20 s for a new reply, then returns the latest.
  // The lock is released around submit because the send hook takes the same mutex.
  auto ask = [&](const std::string& text) {
    std::unique_lock lock(mutex);
    const std::size_t before = replies.size();
    lock.unlock();
    bridge.submit({{"sender_id", "ou_a"}, {"content", text}});
    lock.lock();
    EXPECT_TRUE(cv.wait_for(lock, 20s, [&] { return replies.size() > before; }));
    // Gives an empty string if no reply ever arrived; the EXPECT above has already failed in that
    // case.
    return replies.empty() ? std::string() : replies.back();
  };

  // Every model request now fails with status 500, so each run ends with the apology.
  server.set_default_reply(fake::error(500, "model down"));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(ask("down " + std::to_string(i)), kFeishuApology);
  // After six failed runs the breaker is expected to be open.
  EXPECT_EQ(client->circuit_breaker().state(), "open");

  const ordered_json direct = fake::text(R"({"mode": "direct", "task": "t"})");
  server.set_default_reply(direct);
  const auto recovered = Clock::now();
  std::string reply;
  // Asks every 200 ms for up to ten seconds until a real answer arrives; the check below requires
  // it within five.
  while (Clock::now() - recovered < 10s) {
    reply = ask("up?");
    if (reply != kFeishuApology) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_NE(reply, kFeishuApology);
  EXPECT_LT(Clock::now() - recovered, 5s);
  bridge.stop();
  server.stop();
}

}  // namespace
}  // namespace quorvan::im
