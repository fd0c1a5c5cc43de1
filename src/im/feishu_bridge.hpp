// The im room is the messaging front end: the Feishu bridge, its scripts and its start-up
// (credentials, the machine-wide lock). It may use every core room and app/; it stores messages
// only through agent::Turn.
//
// The Feishu bridge: answers each allowed sender's text messages with the
// agent in a session of the sender's own, stores both messages like any
// other conversation and sends the agent's final text back.
//
// Messages arrive on the receiver's thread and are only queued there; a pool
// of workers (4 by default) handles them, one message per sender at a time,
// different senders at once.
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/events.hpp"
#include "util/json_util.hpp"

namespace quorvan::storage {
class DatabaseManager;
}

namespace quorvan::im {

// "处理出错，请稍后重试。"
extern const char* const kFeishuApology;

struct FeishuBridgeOptions {
  std::filesystem::path mapping_file;  // {workspace}/feishu_sessions.json
  std::vector<std::string> allowed_senders;
  // One agent run: reply_stream(session, text, on_record).
  std::function<void(const std::string& session_id, const std::string& text,
                     const agent::EventCallback& on_record)>
      run_agent;
  // Sends a text to a sender; may throw.
  std::function<void(const std::string& receiver_id, const std::string& text)> send;
  storage::DatabaseManager* db = nullptr;  // null: the process-wide one
  std::ostream* out = nullptr;             // console lines; null: none
  bool colour = false;
  int workers = 4;
};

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

  // Queues one incoming message; returns at once (safe from any thread).
  void submit(ordered_json message);
  // Handles one message on the calling thread.
  void handle_message(const ordered_json& message);
  // The sender's session id, created (and mapped) when missing or deleted.
  std::string get_or_create_session(const std::string& sender_id);
  // Waits until every queued message has been handled.
  void drain();
  // Stops the workers after the queue is empty.
  void stop();
  std::size_t mapped_senders() const;

 private:
  void worker();
  void print(const std::string& line);
  std::string style(const std::string& text, const char* code) const;

  FeishuBridgeOptions options_;
  std::set<std::string> allowed_;
  mutable std::mutex mutex_;
  std::condition_variable work_cv_;
  std::condition_variable idle_cv_;
  std::deque<ordered_json> queue_;
  std::set<std::string> busy_senders_;
  int active_ = 0;
  bool stopping_ = false;
  std::map<std::string, std::string> sessions_;
  std::mutex session_mutex_;
  std::mutex print_mutex_;
  std::vector<std::thread> threads_;
};

}  // namespace quorvan::im
