#include "im/feishu_bridge.hpp"

#include <exception>

#include "agent/session_titles.hpp"
#include "agent/turn.hpp"
#include "storage/session_manager.hpp"
#include "util/file_lock.hpp"
#include "util/files.hpp"
#include "util/logger.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace quorvan::im {
namespace fs = std::filesystem;

const char* const kFeishuApology = "处理出错，请稍后重试。";

namespace {

std::string text_field(const ordered_json& message, const char* key) {
  if (!message.is_object()) return {};
  auto it = message.find(key);
  return it != message.end() && it->is_string() ? strip_whitespace(it->get<std::string>())
                                                : std::string();
}

}  // namespace

std::map<std::string, std::string> load_mapping(const fs::path& path) {
  std::map<std::string, std::string> out;
  try {
    ordered_json data = read_json_file(path);
    if (!data.is_object()) return out;
    for (const auto& [k, v] : data.items())
      if (v.is_string()) out[k] = v.get<std::string>();
  } catch (const std::exception&) {
  }
  return out;
}

std::map<std::string, std::string> save_mapping(const fs::path& path,
                                                const std::map<std::string, std::string>& updates) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  const FileLock lock = FileLock::wait(path.string() + ".lock");
  auto merged = load_mapping(path);
  for (const auto& [k, v] : updates) {
    if (v.empty()) {
      merged.erase(k);
    } else {
      merged[k] = v;
    }
  }
  ordered_json data = ordered_json::object();
  for (const auto& [k, v] : merged) data[k] = v;
  write_json_file(path, data);
  return merged;
}

std::string feishu_message_title(const std::string& text) {
  return agent::message_title(text);
}

FeishuBridge::FeishuBridge(FeishuBridgeOptions options) : options_(std::move(options)) {
  allowed_.insert(options_.allowed_senders.begin(), options_.allowed_senders.end());
  sessions_ = load_mapping(options_.mapping_file);
  const int workers = options_.workers > 0 ? options_.workers : 1;
  for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { worker(); });
}

FeishuBridge::~FeishuBridge() {
  stop();
}

std::size_t FeishuBridge::mapped_senders() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

std::string FeishuBridge::style(const std::string& text, const char* code) const {
  return options_.colour ? std::string("\033[") + code + "m" + text + "\033[0m" : text;
}

void FeishuBridge::print(const std::string& line) {
  if (!options_.out) return;
  std::lock_guard lock(print_mutex_);
  *options_.out << line << '\n' << std::flush;
}

void FeishuBridge::submit(ordered_json message) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(message));
  }
  work_cv_.notify_all();
}

void FeishuBridge::worker() {
  std::unique_lock lock(mutex_);
  while (true) {
    auto pick = queue_.end();
    work_cv_.wait(lock, [&] {
      for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (!busy_senders_.count(text_field(*it, "sender_id"))) {
          pick = it;
          return true;
        }
      }
      return stopping_ && queue_.empty();
    });
    if (pick == queue_.end()) return;
    ordered_json message = std::move(*pick);
    queue_.erase(pick);
    const std::string sender = text_field(message, "sender_id");
    busy_senders_.insert(sender);
    ++active_;
    lock.unlock();
    try {
      handle_message(message);
    } catch (const std::exception& e) {
      QLOG_ERROR("[feishu-bridge] 未捕获的任务异常: {}", e.what());
    }
    lock.lock();
    busy_senders_.erase(sender);
    --active_;
    work_cv_.notify_all();
    idle_cv_.notify_all();
  }
}

void FeishuBridge::drain() {
  std::unique_lock lock(mutex_);
  idle_cv_.wait(lock, [&] { return queue_.empty() && active_ == 0; });
}

void FeishuBridge::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

std::string FeishuBridge::get_or_create_session(const std::string& sender_id) {
  std::lock_guard guard(session_mutex_);
  storage::SessionManager sessions(options_.db);
  std::string existing;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(sender_id);
    if (it != sessions_.end()) existing = it->second;
  }
  if (existing.empty()) {
    // Another process may have mapped this sender since the map was loaded.
    auto on_disk = load_mapping(options_.mapping_file);
    if (auto it = on_disk.find(sender_id); it != on_disk.end()) existing = it->second;
  }
  if (!existing.empty() && sessions.exists(existing)) {
    std::lock_guard lock(mutex_);
    sessions_[sender_id] = existing;
    return existing;
  }
  const ordered_json created = sessions.create_session(
      "飞书: " + sender_id, ordered_json{{"feishu_sender_id", sender_id}, {"source", "feishu"}});
  const std::string id = created["id"];
  auto merged = save_mapping(options_.mapping_file, {{sender_id, id}});
  {
    std::lock_guard lock(mutex_);
    sessions_ = std::move(merged);
  }
  QLOG_INFO("[feishu-bridge] 为用户 {} 创建新会话: {}", sender_id, id);
  return id;
}

void FeishuBridge::handle_message(const ordered_json& message) {
  const std::string sender = text_field(message, "sender_id");
  const std::string text = text_field(message, "content");
  if (sender.empty() || text.empty()) return;
  if (!allowed_.count(sender)) {
    QLOG_INFO("[feishu-bridge] 忽略未授权的发送者: {} (add it to im.feishu.allowed_senders)",
              sender);
    return;
  }
  print("");
  print(style("[飞书→Agent]", "36") + " " + sender + ": " + utf8_truncate(text, 80));

  const std::string session_id = get_or_create_session(sender);
  agent::TurnOptions turn_options;
  turn_options.db = options_.db;
  agent::Turn turn([this](const std::string& session, const std::string& message,
                          const agent::EventCallback& on_event,
                          const CancelToken&) { options_.run_agent(session, message, on_event); },
                   turn_options);

  std::string reply;
  std::string run_error;
  try {
    const agent::TurnResult result = turn.run(session_id, text, [&](const agent::Event& event) {
      const std::string type = event.value("type", std::string());
      if (type == "TOOL_CALL_START") {
        const std::string args =
            event.contains("arguments") ? dump_compact(event["arguments"]) : std::string();
        print("  " + style(event.value("toolName", std::string()), "33") + " " +
              style(utf8_truncate(args, 60), "2"));
      }
    });
    run_error = result.run_error;
    if (result.answer) reply = result.answer->content;
  } catch (const std::exception& e) {
    run_error = e.what();
  }
  if (!run_error.empty()) {
    QLOG_ERROR("[feishu-bridge] Agent 处理出错: {}", run_error);
    options_.send(sender, kFeishuApology);
    return;
  }
  if (!reply.empty()) {
    print(style("[Agent→飞书]", "32") + " " + utf8_truncate(reply, 80) + "...");
    options_.send(sender, reply);
  } else {
    QLOG_INFO("[feishu-bridge] Agent 无文字回复（可能已执行任务），不发送消息");
  }
}

}  // namespace quorvan::im
