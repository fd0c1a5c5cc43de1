/*
 * Holds the chat window's state and emits a Qt signal on each real change. Next to the messages it
 * keeps a parallel vector of per-message token counts, each keyed by a hash of role and text. That
 * vector may lag behind the message list, so every method that relies on positions first resizes
 * it to match. recount_tokens uses the cached counts, together with a list overhead measured once,
 * to total the whole chat without recounting messages that did not change.
 */
#include "gui/app/chat_state.hpp"

#include <algorithm>
#include <functional>
#include <iterator>

#include "util/token_counter.hpp"

namespace quorvan::gui {

namespace {

// Returns the fallback when the key is missing or its value is not a string.
std::string text_of(const MessageEntry& entry, const char* key, const char* fallback) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

std::size_t count_one(const std::string& role, const std::string& content) {
  ordered_json list = ordered_json::array();
  list.push_back({{"role", role}, {"content", content}});
  return count_tokens_messages(list);
}

// The list counter adds a fixed amount per list to the sum over its
// messages: count([m]) = own(m) + k, count([a, b]) = own(a) + own(b) + k.
std::size_t list_constant() {
  static const std::size_t constant = [] {
    ordered_json pair = ordered_json::array();
    pair.push_back({{"role", "user"}, {"content", ""}});
    pair.push_back({{"role", "user"}, {"content", ""}});
    // Derives the per-list overhead k: two one-message lists cost 2·own + 2k and the pair costs
    // 2·own + k, so the difference is k.
    return 2 * count_one("user", "") - count_tokens_messages(pair);
  }();
  return constant;
}

}  // namespace

ChatState::ChatState(QObject* parent) : QObject(parent) {}

void ChatState::set_current_session_id(const std::optional<std::string>& id) {
  if (id == current_session_id_) return;
  current_session_id_ = id;
  Q_EMIT session_changed();
}

void ChatState::set_messages(std::vector<MessageEntry> entries) {
  // An equal list changes nothing and emits no signal.
  if (entries == messages_) return;
  messages_ = std::move(entries);
  // The counts stay by position; recount_tokens() checks each against its
  // message, so a chat shown again costs nothing.
  Q_EMIT messages_changed();
}

void ChatState::append_message(MessageEntry entry) {
  // Brings the counts up to the message length first, because set_messages may have changed that
  // length without touching the counts.
  token_counts_.resize(messages_.size());
  messages_.push_back(std::move(entry));
  token_counts_.emplace_back(0, 0);
  Q_EMIT messages_changed();
}

void ChatState::prepend_messages(std::vector<MessageEntry> entries) {
  if (entries.empty()) return;
  token_counts_.resize(messages_.size());
  // New zero counts go in front, so the existing counts shift with their messages and stay matched
  // to them.
  token_counts_.insert(token_counts_.begin(), entries.size(), {0, 0});
  messages_.insert(messages_.begin(), std::make_move_iterator(entries.begin()),
                   std::make_move_iterator(entries.end()));
  Q_EMIT messages_changed();
}

std::size_t ChatState::remove_message(const std::string& conversation_id) {
  token_counts_.resize(messages_.size());
  std::size_t removed = 0;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < messages_.size(); ++i) {
    // Messages without a string conversation_id compare as "".
    if (text_of(messages_[i], "conversation_id", "") == conversation_id) {
      ++removed;
      continue;
    }
    // Compacts in place, moving each kept message's count along with it.
    if (kept != i) {
      messages_[kept] = std::move(messages_[i]);
      token_counts_[kept] = token_counts_[i];
    }
    ++kept;
  }
  // When nothing matched, there is no resize and no signal.
  if (removed == 0) return 0;
  messages_.resize(kept);
  token_counts_.resize(kept);
  Q_EMIT messages_changed();
  return removed;
}

void ChatState::clear_messages() {
  if (messages_.empty()) return;
  messages_.clear();
  token_counts_.clear();
  Q_EMIT messages_changed();
}

void ChatState::set_total_tokens(long long tokens) {
  if (tokens == total_tokens_) return;
  total_tokens_ = tokens;
  Q_EMIT tokens_changed(total_tokens_);
}

void ChatState::recount_tokens() {
  token_counts_.resize(messages_.size());
  recounted_ = 0;
  std::size_t total = 0;
  for (std::size_t i = 0; i < messages_.size(); ++i) {
    const std::string role = text_of(messages_[i], "role", "user");
    const std::string content = text_of(messages_[i], "content", "");
    const std::size_t hash = std::hash<std::string>{}(role + '\0' + content);
    auto& [known, count] = token_counts_[i];
    // A count of 0 means not yet counted, so a fresh slot is counted even if its hash happens to
    // match.
    if (known != hash || count == 0) {
      known = hash;
      count = count_one(role, content);
      ++recounted_;
    }
    // Each message adds its own count minus the list overhead, and the overhead is added back once
    // at the end: counts 10, 12 and 15 with k = 3 give 7 + 9 + 12 + 3 = 31.
    total += count - list_constant();
  }
  set_total_tokens(messages_.empty() ? 0 : static_cast<long long>(total + list_constant()));
}

void ChatState::set_processing(bool busy) {
  if (busy == processing_) return;
  processing_ = busy;
  Q_EMIT busy_changed(processing_);
}

void ChatState::set_current_task(std::shared_ptr<CancelSource> cancel) {
  current_task_ = std::move(cancel);
}

bool ChatState::cancel_current_task() {
  // A missing source, or one already cancelled, returns false, so a second cancel reports that it
  // did nothing.
  if (!current_task_ || current_task_->cancelled()) return false;
  current_task_->cancel();
  return true;
}

}  // namespace quorvan::gui
