// The Feishu bridge under a team's load, in one process with a temporary
// HOME:
//
//   latency   20 senders x 10 messages, the real agent against the fake
//             model server delaying every model call by --model-ms (a turn
//             makes two calls). Time from a message's arrival to its reply:
//             median, p95, last; once with all 200 messages arriving at
//             once ("burst") and once with each sender sending its next
//             message when the previous one was answered ("conversation").
//             --reference adds the burst with the former limit of 4 runs.
//   memory    100 MB of 100 KB messages offered while every run waits: the
//             process's resident memory before and after (the queue bound
//             refuses what does not fit).
//   cost      the bridge's own time per message (session lookup, both rows,
//             the event pipeline, queueing, delivery) with an agent that
//             answers at once, as a ratio to storing the two rows directly.
//
//   feishu_load [--model-ms N] [--reference] [--only latency|memory|cost]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/quorvan_agent.hpp"
#include "config/config_manager.hpp"
#include "im/feishu_bridge.hpp"
#include "llm/llm_client.hpp"
#include "storage/conversation_service.hpp"
#include "storage/database_manager.hpp"
#include "storage/session_service.hpp"
#include "support/fake_llm_server.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace quorvan;
using Clock = std::chrono::steady_clock;
namespace fake = quorvan::testing::fake;

// With no skills to discover, search or run, a run's cost is only the model calls and the bridge.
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

// Returns the number that follows the first line starting with `field`, for example "VmRSS:", in
// the kB the file reports. atol skips the spaces before it. A missing field or an unreadable file
// gives 0.
long rss_kb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return 0;
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

struct Percentiles {
  double median, p95, last;
};
// The vector is taken by copy and sorted, and each quantile index is truncated and clamped to the
// last element. For 200 waits the median is v[100], p95 is v[190] and last is the maximum.
Percentiles percentiles(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) {
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))];
  };
  return {at(0.5), at(0.95), v.back()};
}

// Produces "ou_0" to "ou_{n-1}". The scenarios send from the same 20 ids that options() lists as
// allowed senders.
std::vector<std::string> senders(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("ou_" + std::to_string(i));
  return out;
}

// The agent, model and database shared by the runs of one scenario.
class Setup {
 public:
  // The server is started before its base_url is written into the saved profile. That profile is
  // loaded before the client reads it. Every model call gets the same canned reply, delayed by
  // `model_ms` when that is positive. With zero retries, a failed call is not repeated within a
  // measurement.
  explicit Setup(int model_ms) {
    server_.start();
    if (model_ms > 0) {
      ordered_json reply = fake::text(R"({"mode": "direct", "task": "t"})");
      reply["delay_ms"] = model_ms;
      server_.set_default_reply(reply);
    } else {
      server_.set_default_reply(fake::text(R"({"mode": "direct", "task": "t"})"));
    }
    config_ = std::make_unique<config::ConfigManager>(home_.path() / "quorvan" / "config.json");
    config_->save_raw_config(fake::with_test_profile(config_->load_user_template(),
                                                     server_.base_url(), {{"timeout", 120}}));
    config_->load();
    client_ = std::make_shared<llm::LLMClient>(config_.get(), llm::RetryConfig{.max_retries = 0});
    db_.init((home_.path() / "bridge.db").string());
    db_.create_tables();
    agent::QuorvanAgentOptions options;
    options.gateway = std::make_shared<NoSkills>();
    options.llm = client_;
    options.config = config_.get();
    options.db = &db_;
    options.context_hooks.config = config_.get();
    options.context_hooks.llm = client_.get();
    options.capture_environment = [] { return agent::EnvironmentSnapshot{}; };
    agent_ = std::make_shared<agent::QuorvanAgent>(std::move(options));
  }
  ~Setup() { server_.stop(); }

  // Each tag gets its own mapping file under the temporary home. The lambda holds its own copy of
  // the agent pointer, so the agent lives as long as the callback does.
  im::FeishuBridgeOptions options(const std::string& tag) {
    im::FeishuBridgeOptions o;
    o.mapping_file = home_.path() / ("mapping-" + tag + ".json");
    o.allowed_senders = senders(20);
    o.db = &db_;
    o.run_agent = [agent = agent_](const std::string& session, const std::string& text,
                                   const agent::EventCallback& emit, const CancelToken& cancel) {
      agent->reply_stream(session, text, emit, cancel);
    };
    return o;
  }
  storage::DatabaseManager& db() { return db_; }

 private:
  quorvan::testing::TempHome home_;
  quorvan::testing::FakeLlmServer server_;
  std::unique_ptr<config::ConfigManager> config_;
  std::shared_ptr<llm::LLMClient> client_;
  storage::DatabaseManager db_;
  std::shared_ptr<agent::QuorvanAgent> agent_;
};

// Times from arrival to reply, keyed by the message text.
class Replies {
 public:
  // Keys have the form "<sender> #<n>", the same form replied() rebuilds.
  void arrived(const std::string& key) {
    std::lock_guard lock(mutex_);
    arrived_[key] = Clock::now();
  }
  // The reply for `to` answers its oldest unanswered message.
  void replied(const std::string& to) {
    std::lock_guard lock(mutex_);
    auto& next = next_[to];
    const std::string key = to + " #" + std::to_string(next++);
    waits_.push_back(seconds(Clock::now() - arrived_[key]));
    cv_.notify_all();
  }
  // Blocks until at least `n` waits have been recorded. replied() notifies after each one.
  void wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return waits_.size() >= n; });
  }
  std::size_t answered(const std::string& to) {
    std::lock_guard lock(mutex_);
    return next_[to];
  }
  std::vector<double> waits() {
    std::lock_guard lock(mutex_);
    return waits_;
  }
  // Exposed so the conversation loop in latency() can wait on the same condition that replied()
  // signals.
  std::condition_variable& cv() { return cv_; }
  std::mutex& mutex() { return mutex_; }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, Clock::time_point> arrived_;
  std::map<std::string, int> next_;
  std::vector<double> waits_;
};

void latency(Setup& setup, const std::string& label, int runs, bool conversation) {
  Replies replies;
  auto o = setup.options(label);
  o.max_concurrent_runs = runs;
  // Queue acknowledgements and busy notices are skipped, so only real answers are timed.
  o.send = [&](const std::string& to, const std::string& text, const im::SendLimits&) {
    if (text.rfind("queued, ", 0) == 0 || text == im::kFeishuBusy) return;
    replies.replied(to);
  };
  // Taken before the bridge is built, so the wall figure includes the bridge's start and its
  // destruction at the end of the block.
  const auto begun = Clock::now();
  {
    im::FeishuBridge bridge(std::move(o));
    auto send = [&](const std::string& s, int i) {
      const std::string key = s + " #" + std::to_string(i);
      replies.arrived(key);
      bridge.submit({{"sender_id", s}, {"content", key}});
    };
    if (!conversation) {
      // Rounds come first and senders second: every sender's message #0 arrives before any #1,
      // giving 10 × 20 = 200 messages in all.
      for (int i = 0; i < 10; ++i)
        for (const auto& s : senders(20)) send(s, i);
      replies.wait_for(200);
    } else {
      for (const auto& s : senders(20)) send(s, 0);
      std::map<std::string, int> sent;
      for (const auto& s : senders(20)) sent[s] = 1;
      // The lock is released around the scan because answered() and send() take the same
      // non-recursive mutex. Holding it there would deadlock.
      std::unique_lock lock(replies.mutex());
      std::size_t done = 0;
      while (done < 200) {
        // The 20 ms timeout makes the scan repeat even when a notification is missed.
        replies.cv().wait_for(lock, std::chrono::milliseconds(20));
        lock.unlock();
        done = 0;
        for (const auto& s : senders(20)) {
          const std::size_t answered = replies.answered(s);
          done += answered;
          // A sender gets its next message only once all its sent messages are answered, up to 10
          // each. `done` therefore reaches 200 only when every sender has had all 10 replies.
          if (answered == static_cast<std::size_t>(sent[s]) && sent[s] < 10) send(s, sent[s]++);
        }
        lock.lock();
      }
    }
  }
  const auto p = percentiles(replies.waits());
  std::printf("latency %-28s runs=%-3d median %7.2f s  p95 %7.2f s  last %7.2f s  (wall %.1f s)\n",
              label.c_str(), runs, p.median, p.p95, p.last, seconds(Clock::now() - begun));
}

// Every run blocks until `release` is set or the run is cancelled, polling every 10 ms. No message
// is ever answered, so incoming messages pile up against the queue bound.
void memory() {
  Setup setup(0);
  auto o = setup.options("memory");
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  std::size_t busy = 0;
  o.run_agent = [&](const std::string&, const std::string&, const agent::EventCallback&,
                    const CancelToken& cancel) {
    std::unique_lock lock(mutex);
    while (!release && !cancel.cancelled()) cv.wait_for(lock, std::chrono::milliseconds(10));
  };
  o.send = [&](const std::string&, const std::string& text, const im::SendLimits&) {
    if (text == im::kFeishuBusy) {
      std::lock_guard lock(mutex);
      ++busy;
    }
  };
  o.busy_notice_interval = std::chrono::milliseconds(0);
  // Read before the bridge exists, so the growth covers the bridge and whatever it keeps queued.
  const long before = rss_kb("VmRSS:");
  im::FeishuBridge bridge(std::move(o));
  const std::string chunk(100 * 1024, 'x');
  // 1000 × 100 KiB is 102,400,000 bytes. The report prints this as 1000 / 10 = 100 MB.
  const int messages = 1000;  // 100 MB offered
  for (int i = 0; i < messages; ++i) {
    // As the receiver hands them over: one parsed line at a time.
    ordered_json line = {{"sender_id", "ou_" + std::to_string(i % 20)},
                         {"content", std::to_string(i) + chunk}};
    bridge.submit(line);
  }
  // Read while every run is still blocked, so the queued messages are still held in memory.
  const long after = rss_kb("VmRSS:");
  const std::size_t queued = bridge.queued();
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  bridge.stop();
  // VmHWM is the process's peak resident size, so it also catches growth that was freed before the
  // `after` reading.
  std::printf(
      "memory  offered %d MB: queued %zu messages, refused with a busy reply %zu; resident %.1f MB "
      "before, %.1f MB after (peak %.1f MB)\n",
      messages / 10, queued, busy, before / 1024.0, after / 1024.0, rss_kb("VmHWM:") / 1024.0);
}

// User plus system time of the whole process, all threads included, with microseconds folded in.
// For example 1 s + 2 s + (500000 + 250000) µs gives 3.75 s.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The reference stores 2000 user and assistant row pairs, each answer pointing at its question
// through reply_to. ref is milliseconds per pair, for example 4 s over 2000 pairs gives 2 ms.
void cost() {
  Setup setup(0);
  constexpr int kMessages = 2000;
  // Reference: the two rows stored directly.
  {
    storage::SessionService sessions(&setup.db());
    storage::ConversationService conversations(&setup.db());
    const std::string session =
        sessions.create({.title = "ref", .meta_info = ordered_json::object()}).id;
    const auto begun = Clock::now();
    for (int i = 0; i < kMessages; ++i) {
      const auto user = conversations.create(
          {.session_id = session, .role = "user", .title = "t", .content = "hello"});
      conversations.create({.session_id = session,
                            .role = "assistant",
                            .title = "t",
                            .content = "echo",
                            .meta_info = ordered_json{{"reply_to", user.id}}});
    }
    const double ref = seconds(Clock::now() - begun) / kMessages * 1000;
    auto o = setup.options("cost");
    // With room for all 2000 messages, none is refused even though every one is submitted before
    // the answers come back.
    o.queue_max_messages = kMessages;  // all of them offered at once
    Replies replies;
    // The agent makes no model call; it only emits the start and finish events carrying "echo".
    // What remains is the bridge's own work.
    o.run_agent = [](const std::string& session, const std::string& text,
                     const agent::EventCallback& emit, const CancelToken&) {
      emit(agent::build_event("RUN_STARTED", "r", session, {{"inputText", text}}));
      emit(agent::build_event("RUN_FINISHED", "r", session,
                              {{"outputText", "echo"}, {"reason", "final_answer_generated"}}));
    };
    o.send = [&](const std::string& to, const std::string&, const im::SendLimits&) {
      replies.replied(to);
    };
    im::FeishuBridge bridge(std::move(o));
    const double cpu_before = cpu_seconds();
    const auto start = Clock::now();
    // 100 rounds × 20 senders = 2000 messages, keyed "<sender> #<round>" to match the counter in
    // replied().
    for (int i = 0; i < kMessages / 20; ++i)
      for (const auto& s : senders(20)) {
        replies.arrived(s + " #" + std::to_string(i));
        bridge.submit({{"sender_id", s}, {"content", "hello"}});
      }
    replies.wait_for(kMessages);
    // Both figures run from the first submit until the 2000th reply and are divided per message.
    // The CPU figure counts every thread of the process.
    const double wall = seconds(Clock::now() - start) / kMessages * 1000;
    const double cpu = (cpu_seconds() - cpu_before) / kMessages * 1000;
    // Stopped after the clocks are read, so shutdown is not part of the cost.
    bridge.stop();
    std::printf(
        "cost    %d messages: %.2f ms wall and %.2f ms CPU per message; storing the two rows "
        "alone %.2f ms (ratio %.1f)\n",
        kMessages, wall, cpu, ref, wall / ref);
  }
}

}  // namespace

// The default is a 1000 ms delay per model call. An unknown argument, or a flag without its value,
// prints the usage and exits with 2. A non-numeric --model-ms becomes 0, which turns the delay
// off.
int main(int argc, char** argv) {
  int model_ms = 1000;
  bool reference = false;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--model-ms" && i + 1 < argc) {
      model_ms = std::atoi(argv[++i]);
    } else if (arg == "--reference") {
      reference = true;
    } else if (arg == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else {
      std::cerr << "usage: feishu_load [--model-ms N] [--reference] [--only latency|memory|cost]\n";
      return 2;
    }
  }
  quorvan::testing::TempHome home;  // nothing touches the real home folder
  // cost() and memory() each build and tear down their own Setup. The latency runs below share one
  // agent and database, kept apart only by their tags.
  if (only.empty() || only == "cost") cost();
  if (only.empty() || only == "memory") memory();
  if (only.empty() || only == "latency") {
    Setup setup(model_ms);
    std::printf("model: %d ms per call, two calls per answer\n", model_ms);
    // Both runs allow up to 32 concurrent agent runs. The optional reference repeats the burst
    // with only 4.
    latency(setup, "burst", 32, false);
    latency(setup, "conversation", 32, true);
    if (reference) latency(setup, "burst, former limit", 4, false);
  }
  return 0;
}
