/*
 * Bridges incoming chat messages to agent runs and sends the agent's final text back to the sender
 * or to the message being answered. Messages enter through submit, which only queues them, or
 * through handle_message, which answers on the calling thread; both go through accept, which
 * checks the allow list, drops repeated message ids and turns audio and attachments into a
 * Pending. Worker threads take one sender at a time from ready_, run the turn in that sender's
 * mapped session and deliver the reply in parts from split_reply, retrying within the send budget.
 * The single notifier thread sends the busy, queued and unsupported-audio notices. All queue state
 * is guarded by mutex_, and request_stop clears it and cancels runs before stop joins the threads.
 */
#include "im/feishu_bridge.hpp"

#include <algorithm>
#include <cctype>
#include <exception>

#include "agent/session_titles.hpp"
#include "agent/turn.hpp"
#include "im/feishu_autostart.hpp"
#include "storage/conversation_service.hpp"
#include "storage/session_service.hpp"
#include "util/file_lock.hpp"
#include "util/files.hpp"
#include "util/logger.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace quorvan::im {
namespace fs = std::filesystem;

const char* const kFeishuApology = "处理出错，请稍后重试。";
const char* const kFeishuBusy = "busy, try again shortly";
const char* const kFeishuAudioUnsupported =
    "Voice messages are not supported yet; please send text.";

// `ahead` is the sender's index in ready_, so the first sender waiting is told "0 ahead".
std::string feishu_queued_notice(std::size_t ahead) {
  return "queued, " + std::to_string(ahead) + " ahead of you";
}

namespace {

// Callers treat the empty result as absent: it is also returned when the message is not an object,
// the key is missing or its value is not a string.
std::string text_field(const ordered_json& message, const char* key) {
  if (!message.is_object()) return {};
  auto it = message.find(key);
  return it != message.end() && it->is_string() ? strip_whitespace(it->get<std::string>())
                                                : std::string();
}

// Text from outside for the operator's terminal.
std::string clean(std::string_view text) {
  return sanitize_for_terminal(text);
}

// A sender id that may be shown inside a command line (Feishu's open_ids are
// "ou_" and hexadecimal digits).
bool plain_id(const std::string& id) {
  // Only letters, digits, '_' and '-' up to 128 bytes pass, so the id adds no spaces, quotes or
  // other punctuation to the printed allow command; an empty id fails too.
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
  });
}

bool is_fence(std::string_view line) {
  // A fence is three backticks after at most three leading spaces; a tab counts as text, not
  // indentation, and a language name after the backticks is allowed.
  const auto start = line.find_first_not_of(' ');
  return start != std::string_view::npos && start < 4 && line.substr(start, 3) == "```";
}

// Whether `text` ends inside a fenced code block.
bool open_fence(const std::string& text) {
  // Each fence line flips the state, so an odd number of fences means the text ends inside a
  // block.
  bool open = false;
  std::size_t start = 0;
  // The `<=` also checks the empty line after a trailing newline; that pass sets start to size() +
  // 1 and ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (is_fence(std::string_view(text).substr(start, end - start))) open = !open;
    start = end + 1;
  }
  return open;
}

}  // namespace

std::vector<std::string> split_reply(const std::string& text, std::size_t max_bytes) {
  constexpr std::string_view kClose = "\n```", kReopen = "```\n";
  // Room for closing a code block and reopening it in the next part.
  const std::size_t budget = std::max<std::size_t>(max_bytes, 16) - kClose.size() - kReopen.size();
  std::vector<std::string> parts;
  std::string rest = text;
  bool reopen = false;
  while (true) {
    // The previous part was cut inside a code block and closed, so this part starts by reopening
    // it.
    if (reopen) rest.insert(0, kReopen);
    // The reopening prefix is allowed on top of the budget, so the last part can be up to
    // max_bytes - 4 bytes.
    if (rest.size() <= budget + kReopen.size()) {
      if (!rest.empty()) parts.push_back(rest);
      break;
    }
    const std::string_view window = std::string_view(rest).substr(0, budget);
    // A blank line is used only if it lies in the second half of the window, so parts do not get
    // too short. Example: with a budget of 100, a blank line at offset 30 is passed over for the
    // last single line break.
    std::size_t cut = window.rfind("\n\n");
    if (cut == std::string_view::npos || cut < budget / 2) cut = window.rfind('\n');
    // A break at offset 0 would give an empty part and no progress. So with no line break in the
    // last three quarters of the window, the cut is made at the budget, stepped back over UTF-8
    // continuation bytes (10xxxxxx) so that no code point is split.
    if (cut == std::string_view::npos || cut < budget / 4 || cut == 0) {
      cut = budget;
      while (cut > 0 && (static_cast<unsigned char>(rest[cut]) & 0xC0) == 0x80) --cut;
      // A window that is all continuation bytes back to the start keeps the raw budget rather than
      // cutting nothing.
      if (cut == 0) cut = budget;
    }
    std::string part = rest.substr(0, cut);
    while (!part.empty() && (part.back() == '\n' || part.back() == ' ')) part.pop_back();
    std::size_t next = cut;
    while (next < rest.size() && rest[next] == '\n') ++next;
    rest.erase(0, next);
    // The fence state is judged on the part as it stands, reopening prefix included, so a block
    // spanning three parts is closed and reopened at each cut.
    reopen = open_fence(part);
    if (reopen) part += kClose;
    if (!part.empty()) parts.push_back(std::move(part));
  }
  return parts;
}

std::map<std::string, std::string> load_mapping(const fs::path& path) {
  std::map<std::string, std::string> out;
  try {
    ordered_json data = read_json_file(path);
    // Any read or parse error, a non-object document and non-string values all yield no entries,
    // so a damaged file behaves like an empty map.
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
  // A failure to create the folder is kept in ec and not reported here.
  fs::create_directories(path.parent_path(), ec);
  // The read, merge and write happen while holding the lock file beside the map, so keys written
  // by another holder of the same lock are read back and kept rather than overwritten.
  const FileLock lock = FileLock::wait(path.string() + ".lock");
  auto merged = load_mapping(path);
  for (const auto& [k, v] : updates) {
    // An empty value is the removal marker, so a mapping to an empty session id can never be
    // stored.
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
  // The fixed list is copied into a set for lookup. It is used only when no allowed_senders_source
  // is set.
  allowed_.insert(options_.allowed_senders.begin(), options_.allowed_senders.end());
  sessions_ = load_mapping(options_.mapping_file);
  // At least one worker is started even when max_concurrent_runs is zero or negative, plus one
  // notifier. The threads use the members, so they are started after everything else is set up.
  const int runs = std::max(1, options_.max_concurrent_runs);
  for (int i = 0; i < runs; ++i) threads_.emplace_back([this] { worker(); });
  threads_.emplace_back([this] { notifier(); });
}

FeishuBridge::~FeishuBridge() {
  // Joining here keeps the threads from outliving the members they use.
  stop();
}

std::size_t FeishuBridge::mapped_senders() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

std::size_t FeishuBridge::queued() const {
  std::lock_guard lock(mutex_);
  return queued_messages_;
}

std::size_t FeishuBridge::running() const {
  std::lock_guard lock(mutex_);
  return running_.size();
}

bool FeishuBridge::allowed(const std::string& sender) {
  // With a source set, the list is read on every message, so edits apply without a restart. A
  // source that throws denies the sender; it does not fall back to the fixed list.
  if (!options_.allowed_senders_source) return allowed_.count(sender) > 0;
  try {
    const auto list = options_.allowed_senders_source();
    return std::find(list.begin(), list.end(), sender) != list.end();
  } catch (const std::exception& e) {
    QLOG_WARNING("[feishu-bridge] cannot read the allowed senders: {}", e.what());
    return false;
  }
}

void FeishuBridge::pairing_hint(const std::string& sender) {
  QLOG_INFO("[feishu-bridge] 忽略未授权的发送者: {} (add it to im.feishu.allowed_senders)",
            clean(sender));
  // Without a console, or for an id that fails plain_id, only the log line is written.
  if (!options_.out || !plain_id(sender)) return;
  std::vector<std::string> list;
  {
    std::lock_guard lock(mutex_);
    constexpr std::size_t kMaxHinted = 1000;
    // Each sender is hinted once, and only the first 1000 distinct senders at all; later unknown
    // senders get just the log line, which keeps hinted_ bounded.
    if (hinted_.count(sender) || hinted_.size() >= kMaxHinted) return;
    hinted_.insert(sender);
  }
  // The printed command lists the current allowed senders plus this one, so running it keeps the
  // existing entries. A failing source leaves the list with this sender only.
  if (options_.allowed_senders_source) {
    try {
      list = options_.allowed_senders_source();
    } catch (const std::exception&) {
    }
  } else {
    list = options_.allowed_senders;
  }
  list.push_back(sender);
  print("");
  print(style("[飞书]", "33") + " " + sender +
        " is not allowed to use the agent; its message was not read. To allow it, run:");
  print("  " + feishu_allow_command(list));
}

bool FeishuBridge::repeated(const std::string& message_id) {
  constexpr std::size_t kRemembered = 4096;
  std::lock_guard lock(mutex_);
  // seen_order_ keeps the insertion order, so beyond 4096 ids the oldest is forgotten. A repeat
  // that arrives after 4096 newer ids is answered again.
  if (!seen_ids_.insert(message_id).second) return true;
  seen_order_.push_back(message_id);
  if (seen_order_.size() > kRemembered) {
    seen_ids_.erase(seen_order_.front());
    seen_order_.pop_front();
  }
  return false;
}

std::optional<FeishuBridge::Pending> FeishuBridge::accept(const ordered_json& message) {
  const std::string sender = text_field(message, "sender_id");
  if (sender.empty()) return std::nullopt;
  if (!allowed(sender)) {
    pairing_hint(sender);
    return std::nullopt;
  }
  const std::string id = text_field(message, "message_id");
  // A message without an id skips the duplicate check and is always taken.
  if (!id.empty() && repeated(id)) {
    QLOG_INFO("[feishu-bridge] message {} from {} delivered again: ignored", clean(id),
              clean(sender));
    return std::nullopt;
  }
  Pending pending{sender, text_field(message, "content"), text_field(message, "reply_to"),
                  std::chrono::steady_clock::now()};
  // Only an id starting with "om_" is used as the reply target. Anything else, the empty string
  // included, sends the answer to the sender directly.
  if (pending.reply_to.rfind("om_", 0) != 0) pending.reply_to = sender;
  // Audio is returned with empty text and marked unsupported, so the caller can answer it with the
  // fixed notice instead of dropping it as blank.
  if (text_field(message, "kind") == "audio") {
    pending.text.clear();
    pending.unsupported = true;
    return pending;
  }
  // Example: content "see" with files ["a.pdf"] becomes "see\n\nAttached files (saved in the
  // workspace):\n- a.pdf". Non-string and empty entries are skipped.
  if (auto files = message.find("files"); files != message.end() && files->is_array()) {
    std::string names;
    for (const auto& f : *files)
      if (f.is_string() && !f.get<std::string>().empty()) names += "\n- " + f.get<std::string>();
    if (!names.empty()) {
      if (!pending.text.empty()) pending.text += "\n\n";
      pending.text += "Attached files (saved in the workspace):" + names;
    }
  }
  // A message with no text and no usable attachment is dropped here, as is one whose content was
  // only whitespace.
  if (pending.text.empty()) return std::nullopt;
  return pending;
}

std::string FeishuBridge::style(const std::string& text, const char* code) const {
  // The code is an ANSI SGR parameter such as "33"; the reset after the text keeps the colour from
  // running into later output.
  return options_.colour ? std::string("\033[") + code + "m" + text + "\033[0m" : text;
}

void FeishuBridge::print(const std::string& line) {
  if (!options_.out) return;
  // The separate print_mutex_ keeps lines from different threads whole without holding the queue
  // lock while writing.
  std::lock_guard lock(print_mutex_);
  *options_.out << line << '\n' << std::flush;
}

void FeishuBridge::notice_locked(const std::string& to, std::string text) {
  // Notices are a courtesy: when they pile up (the sender script hangs),
  // later ones are dropped rather than held.
  constexpr std::size_t kMaxNotices = 256;
  if (notices_.size() >= kMaxNotices) {
    QLOG_WARNING("[feishu-bridge] notice to {} dropped: too many notices pending", to);
    return;
  }
  notices_.emplace_back(to, std::move(text));
  // The notifier may be sleeping in its 200 ms wait; this wakes it so the notice goes out at once.
  notice_cv_.notify_one();
}

void FeishuBridge::submit(const ordered_json& message) {
  std::optional<Pending> pending = accept(message);
  if (!pending) return;
  const std::string sender = pending->sender;
  std::unique_lock lock(mutex_);
  // Once stopping, nothing is queued, not even a notice.
  if (stopping_) {
    QLOG_INFO("[feishu-bridge] stopping: dropped a message from {}", sender);
    return;
  }
  // Audio never enters the queue or counts against its limits; the notifier sends the fixed
  // answer.
  if (pending->unsupported) {
    notice_locked(pending->reply_to, kFeishuAudioUnsupported);
    return;
  }
  const std::size_t bytes = pending->text.size();
  // Both limits count only waiting messages. Example: with queue_max_messages 1000 and 1000
  // waiting, the next message is refused however small it is.
  if (queued_messages_ + 1 > options_.queue_max_messages ||
      queued_bytes_ + bytes > options_.queue_max_bytes) {
    QLOG_WARNING("[feishu-bridge] queue full ({} messages, {} bytes): message from {} refused",
                 queued_messages_, queued_bytes_, sender);
    const auto now = std::chrono::steady_clock::now();
    auto last = last_busy_.find(sender);
    // last_busy_ rate-limits the busy notice per sender. It keeps an entry for every sender ever
    // refused.
    if (last == last_busy_.end() || now - last->second >= options_.busy_notice_interval) {
      last_busy_[sender] = now;
      notice_locked(sender, kFeishuBusy);
    }
    return;
  }
  auto& queue = waiting_[sender];
  const bool first = queue.empty();
  queue.push_back(std::move(*pending));
  ++queued_messages_;
  queued_bytes_ += bytes;
  // A sender enters ready_ only with its first waiting message and only when none of its runs is
  // in flight. Otherwise the worker re-queues it when its run ends, which keeps one run per
  // sender.
  if (first && !running_.count(sender)) {
    ready_.push_back(sender);
    // Unlocking before notifying lets the woken worker take the mutex at once.
    lock.unlock();
    work_cv_.notify_one();
  }
}

void FeishuBridge::worker() {
  std::unique_lock lock(mutex_);
  while (true) {
    work_cv_.wait(lock, [&] { return stopping_ || !ready_.empty(); });
    // Senders still in ready_ can be ignored, because request_stop clears ready_ and waiting_
    // together.
    if (stopping_) return;
    // Everything is picked under the lock after waking; nothing taken
    // before the wait is used after it.
    const std::string sender = std::move(ready_.front());
    ready_.pop_front();
    // Every sender in ready_ has a non-empty queue in waiting_: submit adds the message before the
    // sender, and the re-queue below checks waiting_ first.
    auto queue = waiting_.find(sender);
    Pending message = std::move(queue->second.front());
    queue->second.pop_front();
    if (queue->second.empty()) waiting_.erase(queue);
    --queued_messages_;
    queued_bytes_ -= message.text.size();
    // Clearing the mark lets the sender be told "queued" again during a later wait.
    told_queued_.erase(sender);
    // Indexing creates the sender's CancelSource. request_stop cancels it, and the run watches its
    // token.
    const CancelToken cancel = running_[sender].token();
    // The lock is released for the whole run, so submit, the notifier and other workers keep
    // going.
    lock.unlock();
    try {
      answer(message, cancel);
    } catch (const std::exception& e) {
      QLOG_ERROR("[feishu-bridge] 未捕获的任务异常: {} (sender {})", e.what(), sender);
    }
    lock.lock();
    running_.erase(sender);
    // The sender's next message waits behind every sender already ready.
    if (!stopping_ && waiting_.count(sender)) {
      ready_.push_back(sender);
      work_cv_.notify_one();
    }
    // drain waits on this; it fires only when nothing is waiting or running.
    if (running_.empty() && waiting_.empty()) idle_cv_.notify_all();
  }
}

void FeishuBridge::notifier() {
  std::unique_lock lock(mutex_);
  while (true) {
    // The 200 ms timeout lets the queued-wait check below run even when no notice arrives.
    notice_cv_.wait_for(lock, std::chrono::milliseconds(200),
                        [&] { return stopping_ || !notices_.empty(); });
    if (stopping_) return;
    // Senders left waiting while every run is taken hear how many senders
    // get their turn first.
    const auto now = std::chrono::steady_clock::now();
    // Index i is the number of senders ahead. Example: the third sender in ready_, whose oldest
    // message has waited past queued_notice_after, is told "queued, 2 ahead of you".
    for (std::size_t i = 0; i < ready_.size(); ++i) {
      const std::string& sender = ready_[i];
      if (told_queued_.count(sender)) continue;
      const auto& queue = waiting_.at(sender);
      if (now - queue.front().arrived < options_.queued_notice_after) continue;
      told_queued_.insert(sender);
      notice_locked(sender, feishu_queued_notice(i));
    }
    // Each notice is sent with the mutex released. stop_source_ cancels a hung send, and the
    // stopping_ check drops whatever is left.
    while (!notices_.empty() && !stopping_) {
      auto [to, text] = std::move(notices_.front());
      notices_.pop_front();
      lock.unlock();
      try {
        // A notice gets a single attempt within send_budget, with no retries as deliver makes.
        options_.send(to, text, SendLimits{options_.send_budget, stop_source_.token()});
      } catch (const Cancelled&) {
      } catch (const std::exception& e) {
        QLOG_WARNING("[feishu-bridge] notice to {} not delivered: {}", to, e.what());
      }
      lock.lock();
    }
  }
}

void FeishuBridge::drain() {
  std::unique_lock lock(mutex_);
  // A drain in progress when stop begins returns at once, even with runs still finishing.
  idle_cv_.wait(lock, [&] { return stopping_ || (waiting_.empty() && running_.empty()); });
}

void FeishuBridge::request_stop() {
  {
    std::lock_guard lock(mutex_);
    // Only the first call does the work; later calls return without waiting for anything.
    if (stopping_) return;
    stopping_ = true;
    for (const auto& [sender, queue] : waiting_) {
      // One log line is written per dropped message, so the count of lost messages can be read
      // from the log.
      for (std::size_t i = 0; i < queue.size(); ++i)
        QLOG_INFO("[feishu-bridge] stopping: dropped a queued message from {}", sender);
    }
    waiting_.clear();
    ready_.clear();
    queued_messages_ = 0;
    queued_bytes_ = 0;
    notices_.clear();
    // Running entries are only cancelled here; each worker erases its own entry when its answer
    // returns.
    for (auto& [sender, run] : running_) {
      QLOG_INFO("[feishu-bridge] stopping: cancelled the run for {}", sender);
      run.cancel();
    }
  }
  // This happens after the lock is released. It ends any notice send in progress, which runs
  // without mutex_.
  stop_source_.cancel();
  // Every waiter is woken so that it sees stopping_ and returns.
  work_cv_.notify_all();
  notice_cv_.notify_all();
  idle_cv_.notify_all();
}

void FeishuBridge::stop() {
  request_stop();
  // A second caller waits here until the first has joined every thread.
  std::lock_guard join(join_mutex_);
  for (auto& t : threads_) {
    if (!t.joinable()) continue;
    // A thread cannot join itself (std::thread::join would throw), so stop() called from a send or
    // run callback detaches its own thread.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // stop() from a send or run callback: the thread ends on its own
    } else {
      t.join();
    }
  }
  // Clearing the list means a later stop() finds nothing to join.
  threads_.clear();
}

std::string FeishuBridge::get_or_create_session(const std::string& sender_id) {
  // session_mutex_ serialises lookups and creations within the process, so two calls for one
  // sender cannot both create a session. mutex_ is held only briefly, so queue work is not blocked
  // by database calls.
  std::lock_guard guard(session_mutex_);
  storage::SessionService sessions(options_.db);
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
  if (!existing.empty()) {
    // The map is only a shortcut: a session is the sender's when its own
    // meta_info says so.
    const auto session = sessions.get(existing);
    // A session that no longer exists falls through to creating a new one, without the warning.
    if (session) {
      const ordered_json& meta = session->meta_info;
      const bool own =
          meta.is_object() && meta.value("feishu_sender_id", std::string()) == sender_id;
      if (own) {
        std::lock_guard lock(mutex_);
        // A mapping confirmed from the file is cached in sessions_ for later calls.
        sessions_[sender_id] = existing;
        return existing;
      }
      QLOG_WARNING(
          "[feishu-bridge] the mapping sends {} to session {}, which is not theirs; "
          "a new session is made",
          sender_id, existing);
    }
  }
  storage::SessionCreate fresh;
  fresh.title = "飞书: " + sender_id;
  fresh.meta_info = {{"feishu_sender_id", sender_id}, {"source", "feishu"}};
  const std::string id = sessions.create(fresh).id;
  // The merged map read back from disk replaces sessions_, so mappings written elsewhere since the
  // last load appear as well.
  auto merged = save_mapping(options_.mapping_file, {{sender_id, id}});
  {
    std::lock_guard lock(mutex_);
    sessions_ = std::move(merged);
  }
  QLOG_INFO("[feishu-bridge] 为用户 {} 创建新会话: {}", sender_id, id);
  return id;
}

void FeishuBridge::handle_message(const ordered_json& message, const CancelToken& cancel) {
  const std::optional<Pending> pending = accept(message);
  if (!pending) return;
  // Here the audio answer is delivered directly with retries, not through the notice thread, and
  // no queue limits apply.
  if (pending->unsupported) {
    deliver(pending->reply_to, kFeishuAudioUnsupported, cancel);
    return;
  }
  answer(*pending, cancel);
}

FeishuBridge::TurnOutcome FeishuBridge::run_turn(const std::string& sender, const std::string& text,
                                                 const CancelToken& cancel) {
  const std::string session_id = get_or_create_session(sender);
  agent::TurnOptions turn_options;
  turn_options.db = options_.db;
  agent::Turn turn(
      [this](const std::string& session, const std::string& message,
             const agent::EventCallback& on_event, const CancelToken& run_cancel) {
        options_.run_agent(session, message, on_event, run_cancel);
      },
      turn_options);

  TurnOutcome outcome;
  try {
    const agent::TurnResult result = turn.run(
        session_id, text,
        [&](const agent::Event& event) {
          // Only tool starts are shown on the console, with the tool name and its arguments cut by
          // utf8_truncate to 60.
          const std::string type = event.value("type", std::string());
          if (type == "TOOL_CALL_START") {
            const std::string args =
                event.contains("arguments") ? dump_compact(event["arguments"]) : std::string();
            print("  " + style(clean(event.value("toolName", std::string())), "33") + " " +
                  style(clean(utf8_truncate(args, 60)), "2"));
          }
        },
        cancel);
    // A run error from the turn and a thrown exception both end in outcome.error, and answer then
    // sends the apology.
    outcome.error = result.run_error;
    outcome.cancelled = result.cancelled;
    // With no answer, reply stays empty and answer sends nothing.
    if (result.answer) {
      outcome.reply = result.answer->content;
      outcome.reply_row_id = result.answer->id;
    }
  } catch (const std::exception& e) {
    outcome.error = e.what();
  }
  return outcome;
}

void FeishuBridge::answer(const Pending& message, const CancelToken& cancel) {
  const std::string& sender = message.sender;
  print("");
  print(style("[飞书→Agent]", "36") + " " + clean(sender) + ": " +
        clean(utf8_truncate(message.text, 80)));
  const TurnOutcome turn = run_turn(sender, message.text, cancel);
  // The token is checked as well, because cancellation can land after the turn has returned.
  // Nothing is sent for a cancelled run.
  if (turn.cancelled || cancel.cancelled()) {
    QLOG_INFO("[feishu-bridge] the run for {} was cancelled", sender);
    return;
  }
  if (!turn.error.empty()) {
    QLOG_ERROR("[feishu-bridge] Agent 处理出错: {} (sender {})", turn.error, sender);
    deliver(message.reply_to, kFeishuApology, cancel);
    return;
  }
  if (turn.reply.empty()) {
    QLOG_INFO("[feishu-bridge] Agent 无文字回复（可能已执行任务），不发送消息");
    return;
  }
  bool delivered = true;
  // Parts are sent in order and sending stops at the first that fails, so later parts never arrive
  // without the earlier ones.
  for (const std::string& part : split_reply(turn.reply, options_.reply_max_bytes)) {
    if (!deliver(message.reply_to, part, cancel)) {
      delivered = false;
      break;
    }
  }
  if (delivered) {
    print(style("[Agent→飞书]", "32") + " " + clean(utf8_truncate(turn.reply, 80)) + "...");
    return;
  }
  print(style("[Agent→飞书]", "31") + " " + clean(sender) + ": not delivered");
  try {
    // The stored answer row is marked delivered = false; a failure to mark it is only logged.
    storage::ConversationService(options_.db).set_meta_field(turn.reply_row_id, "delivered", false);
  } catch (const std::exception& e) {
    QLOG_ERROR("[feishu-bridge] cannot mark the reply to {} as not delivered: {}", sender,
               e.what());
  }
}

bool FeishuBridge::deliver(const std::string& to, const std::string& text,
                           const CancelToken& cancel) {
  using Clock = std::chrono::steady_clock;
  // Example with send_budget 15000 and send_first_backoff 500, ignoring send time: attempts start
  // at 0, 0.5, 1.5, 3.5 and 7.5 s. The next wait of 8 s would pass the deadline, so delivery gives
  // up. Each attempt gets the time left as its timeout.
  const auto deadline = Clock::now() + options_.send_budget;
  auto backoff = options_.send_first_backoff;
  std::string last_error = "no attempt within the send budget";
  for (int attempt = 1;; ++attempt) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // A budget that is already spent, or a cancelled token, ends the loop before any attempt.
    if (left.count() <= 0 || cancel.cancelled()) break;
    try {
      options_.send(to, text, SendLimits{left, cancel});
      return true;
    } catch (const Cancelled&) {
      // A cancelled send is not retried.
      last_error = "cancelled";
      break;
    } catch (const std::exception& e) {
      last_error = e.what();
      QLOG_WARNING("[feishu-bridge] send to {} failed (attempt {}): {}", to, attempt, last_error);
    }
    // A wait that would end past the deadline is not started. A true result from cancel.wait_for
    // also ends the loop, so a cancelled token cuts the back-off short.
    if (Clock::now() + backoff >= deadline || cancel.wait_for(backoff)) break;
    backoff *= 2;
  }
  QLOG_ERROR("[feishu-bridge] reply to {} not delivered: {}", to, last_error);
  return false;
}

}  // namespace quorvan::im
