// The im room is the messaging front end: the Feishu bridge, its scripts and its start-up
// (credentials, the machine-wide lock). It may use every core room and app/; it stores messages
// only through agent::Turn.
//
// The Feishu bridge: answers each allowed sender's messages with the agent in
// a session of the sender's own, stores both messages like any other
// conversation and sends the agent's final text back (in parts of at most
// `reply_max_bytes`, cut at paragraph boundaries). Messages of senders that
// are not allowed never reach the agent or the database; the operator's
// terminal is shown the command that allows them. An incoming message is
// answered once even when the service delivers it twice (by `message_id`).
//
// Messages arrive on the receiver's thread and are only queued there. The
// queue is bounded by count and bytes; a message that does not fit is
// answered with kFeishuBusy. Up to `max_concurrent_runs` messages are
// answered at once (runs mostly wait on the model), one at a time per sender
// and in arrival order per sender; senders take turns, so a flooding sender
// holds one run at most. A sender whose message waits longer than
// `queued_notice_after` while all runs are taken is told once how many
// senders are ahead. A reply is retried with back-off until it is delivered
// or its send budget is spent; a reply that is not delivered is logged with
// its sender and its stored row gets meta_info.delivered = false.
//
// Threads: submit, drain, request_stop and stop may be called from any
// thread at any time, concurrently; handle_message and
// get_or_create_session run on the calling thread. The bridge's own threads
// (the runs and one notice sender) end in stop(), which the destructor calls.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/events.hpp"
#include "util/cancel.hpp"
#include "util/json_util.hpp"

namespace quorvan::storage {
class DatabaseManager;
}

namespace quorvan::im {

// "处理出错，请稍后重试。"
extern const char* const kFeishuApology;
// Sent when the queue is full: "busy, try again shortly".
extern const char* const kFeishuBusy;
// "queued, <n> ahead of you".
std::string feishu_queued_notice(std::size_t ahead);
// The answer to a voice message.
extern const char* const kFeishuAudioUnsupported;

// What one send may take: it must return (or throw) within `timeout` and
// stop early when `cancel` fires.
struct SendLimits {
  std::chrono::milliseconds timeout;
  CancelToken cancel;
};

struct FeishuBridgeOptions {
  // Beside the database, out of reach of the agent's workspace tools:
  // feishu_sessions.json in the database's folder.
  std::filesystem::path mapping_file;
  std::vector<std::string> allowed_senders;
  // When set, asked for the allowed senders on every message instead of
  // `allowed_senders`, so that a change takes effect without a restart.
  std::function<std::vector<std::string>()> allowed_senders_source;
  // One agent run: reply_stream(session, text, on_record, cancel). A
  // cancelled run throws quorvan::Cancelled.
  std::function<void(const std::string& session_id, const std::string& text,
                     const agent::EventCallback& on_record, const CancelToken& cancel)>
      run_agent;
  // Sends a text to a sender; throws when it fails. Must respect `limits`.
  std::function<void(const std::string& receiver_id, const std::string& text,
                     const SendLimits& limits)>
      send;
  storage::DatabaseManager* db = nullptr;  // null: the process-wide one
  std::ostream* out = nullptr;             // console lines; null: none
  bool colour = false;

  // im.feishu.max_concurrent_runs
  int max_concurrent_runs = 32;
  // im.feishu.queue_max_messages / im.feishu.queue_max_bytes: messages
  // waiting for a run (the ones being answered do not count).
  std::size_t queue_max_messages = 1000;
  std::size_t queue_max_bytes = 8u << 20;
  std::chrono::milliseconds queued_notice_after{5000};
  // A sender is told "busy" at most once per this interval.
  std::chrono::milliseconds busy_notice_interval{10000};
  // All attempts at delivering one reply together; a hung send never holds
  // the sender's next message longer than this.
  std::chrono::milliseconds send_budget{15000};
  std::chrono::milliseconds send_first_backoff{500};
  // The largest part of a reply sent as one message (the service refuses
  // rich-text messages above 30 KB).
  std::size_t reply_max_bytes = 28000;
};

// The message as the receiver hands it over: `sender_id`, `content` (the
// text, mentions of the bot removed) and optionally `message_id`, `kind`
// ("text", "post", "image", "file", "audio", ...), `files` (paths of
// downloaded attachments) and `reply_to` (the message to answer in a group).
// A message is answered to `reply_to` when it is a message id ("om_..."),
// else to the sender.

// `text` cut into parts of at most `max_bytes` bytes: at paragraph breaks
// (a blank line) where possible, then at line breaks, then between code
// points; fenced code blocks cut in two are closed and reopened.
std::vector<std::string> split_reply(const std::string& text, std::size_t max_bytes);

// The sender map in `path` (a missing or unreadable file is empty).
std::map<std::string, std::string> load_mapping(const std::filesystem::path& path);
// Writes `updates` into the file under a lock: the file is re-read, the
// updates merged over it (an empty value removes the key) and the result
// written to a temporary file that replaces it. Returns the merged map.
std::map<std::string, std::string> save_mapping(const std::filesystem::path& path,
                                                const std::map<std::string, std::string>& updates);

// The title of a stored Feishu message: the text when at most 50
// characters, else its first 50 followed by "...".
std::string feishu_message_title(const std::string& text);

class FeishuBridge {
 public:
  explicit FeishuBridge(FeishuBridgeOptions options);
  ~FeishuBridge();
  FeishuBridge(const FeishuBridge&) = delete;
  FeishuBridge& operator=(const FeishuBridge&) = delete;

  // Queues one incoming message and returns at once. Messages of senders
  // that are not allowed, blank ones and any after stop are dropped; a
  // message that does not fit in the queue is answered with kFeishuBusy.
  void submit(const ordered_json& message);
  // Handles one message on the calling thread (the reply is delivered
  // before it returns).
  void handle_message(const ordered_json& message, const CancelToken& cancel = {});
  // The sender's session id, created (and mapped) when missing, deleted or
  // not the sender's own (its meta_info.feishu_sender_id names another).
  std::string get_or_create_session(const std::string& sender_id);
  // Waits until no message is queued or being answered (or stop began).
  void drain();
  // Begins stopping and returns at once: queued messages are dropped and
  // running ones cancelled (each logged); later messages are dropped.
  void request_stop();
  // request_stop(), then waits until the bridge's threads have ended.
  void stop();

  std::size_t mapped_senders() const;
  std::size_t queued() const;
  std::size_t running() const;

 private:
  struct Pending {
    std::string sender;
    std::string text;
    std::string reply_to;  // where the answer goes
    std::chrono::steady_clock::time_point arrived;
    bool unsupported = false;  // a kind answered with a fixed notice
  };
  // What submit and handle_message take from a message; nullopt when it is
  // dropped (blank, not allowed, a repeat, audio answered at once).
  std::optional<Pending> accept(const ordered_json& message);
  struct TurnOutcome {
    std::string reply;         // the final text, empty when none
    std::string reply_row_id;  // the stored answer's row
    std::string error;         // why the run failed
    bool cancelled = false;
  };

  void worker();
  void notifier();
  // Stores the user's row, runs the agent and stores the answer.
  TurnOutcome run_turn(const std::string& sender, const std::string& text,
                       const CancelToken& cancel);
  void answer(const Pending& message, const CancelToken& cancel);
  // Sends with retries within the send budget; false when not delivered.
  bool deliver(const std::string& to, const std::string& text, const CancelToken& cancel);
  // Queues a notice for the notice thread (caller holds mutex_).
  void notice_locked(const std::string& to, std::string text);
  bool allowed(const std::string& sender);
  // Tells the operator how to allow a sender that is not allowed (once per
  // sender).
  void pairing_hint(const std::string& sender);
  // A message id seen before (the service repeats deliveries it thinks were
  // missed); remembers the id.
  bool repeated(const std::string& message_id);
  void print(const std::string& line);
  std::string style(const std::string& text, const char* code) const;

  FeishuBridgeOptions options_;
  std::set<std::string> allowed_;

  mutable std::mutex mutex_;  // guards everything below up to sessions_
  std::condition_variable work_cv_;
  std::condition_variable idle_cv_;
  std::condition_variable notice_cv_;
  // Waiting messages per sender, oldest first; a sender has an entry only
  // while it has waiting messages.
  std::map<std::string, std::deque<Pending>> waiting_;
  // Senders with waiting messages and no run in flight, in the order they
  // get their next run.
  std::deque<std::string> ready_;
  std::map<std::string, CancelSource> running_;  // sender -> its run in flight
  std::size_t queued_messages_ = 0;
  std::size_t queued_bytes_ = 0;
  std::set<std::string> told_queued_;  // senders told "queued" for their current wait
  std::map<std::string, std::chrono::steady_clock::time_point> last_busy_;
  std::deque<std::pair<std::string, std::string>> notices_;  // (to, text)
  bool stopping_ = false;
  std::map<std::string, std::string> sessions_;
  std::set<std::string> seen_ids_;  // recent message ids, oldest dropped first
  std::deque<std::string> seen_order_;
  std::set<std::string> hinted_;  // senders the operator was shown the allow command for

  CancelSource stop_source_;  // fires with request_stop: notices and direct calls
  std::mutex session_mutex_;
  std::mutex print_mutex_;
  std::mutex join_mutex_;  // held while stop() joins
  std::vector<std::thread> threads_;
};

}  // namespace quorvan::im
