/*
 * Turns stored conversation rows into the ordered JSON entries the window keeps, and those entries
 * into chat rows for display. It also works out the assistant bubble width and finds the stored
 * context size. message_entry_from builds each entry field by field, so keys come out in a fixed
 * order. chat_row_from and context_tokens_of then read a value from the entry's top level first
 * and its meta_info second, so a field is found either way it was stored. Every function works
 * only on its arguments and keeps no state.
 */
#include "gui/controllers/conversation_records.hpp"

#include <algorithm>

#include "gui/widgets/session_time.hpp"

namespace quorvan::gui {

namespace {

// An unreadable stored time gives an empty local string, which is kept as JSON null rather than as
// empty text.
ordered_json local_time_or_null(const std::string& stored) {
  const std::string local = stored_to_local_iso(stored);
  return local.empty() ? ordered_json(nullptr) : ordered_json(local);
}

// A number under `key` of the entry itself, else of its meta_info.
const ordered_json* entry_number(const MessageEntry& entry, const char* key) {
  // A key that is present but not numeric, such as a string, does not end the lookup: meta_info is
  // tried next. entry_meta differs here, since it only falls through on an absent or null value.
  auto it = entry.find(key);
  if (it != entry.end() && it->is_number()) return &*it;
  auto meta = entry.find("meta_info");
  if (meta == entry.end() || !meta->is_object()) return nullptr;
  auto inner = meta->find(key);
  return inner != meta->end() && inner->is_number() ? &*inner : nullptr;
}

}  // namespace

MessageEntry message_entry_from(const storage::ConversationRead& row) {
  // ordered_json keeps keys in insertion order, so entries always list these fields in this
  // sequence. A missing content becomes an empty string, so later checks always see a string.
  MessageEntry entry = ordered_json::object();
  entry["role"] = row.role;
  entry["content"] = row.content.value_or("");
  entry["conversation_id"] = row.id;
  entry["timestamp"] = local_time_or_null(row.created_at);
  entry["session_id"] = row.session_id;
  entry["sequence"] = row.sequence;
  entry["title"] = row.title;
  entry["content_detail"] = row.content_detail ? *row.content_detail : ordered_json(nullptr);
  entry["tool_calls"] = row.tool_calls ? *row.tool_calls : ordered_json(nullptr);
  entry["tool_call_id"] =
      row.tool_call_id ? ordered_json(*row.tool_call_id) : ordered_json(nullptr);
  entry["meta_info"] = row.meta_info;
  entry["tokens"] = row.tokens;
  entry["updated_at"] = local_time_or_null(row.updated_at);
  return entry;
}

std::vector<MessageEntry> message_entries_from(const std::vector<storage::ConversationRead>& rows) {
  std::vector<MessageEntry> entries;
  entries.reserve(rows.size());
  for (const auto& row : rows) entries.push_back(message_entry_from(row));
  return entries;
}

int assistant_max_width(int window_width) {
  // Worked: a 1200-wide window leaves (1200 - 280 - 120) * 0.95 = 760. An 800-wide one gives 380,
  // raised to 500. 2000 gives 1520, cut to 900. A width of zero or less counts as 1200, so 760.
  const int width = window_width > 0 ? window_width : 1200;
  const int room = static_cast<int>((width - 280 - 120) * 0.95);
  return std::clamp(room, 500, 900);
}

namespace {

// The value under `key` of the entry itself, else of its meta_info (null
// when neither has one).
ordered_json entry_meta(const MessageEntry& entry, const char* key) {
  auto it = entry.find(key);
  if (it != entry.end() && !it->is_null()) return *it;
  auto meta = entry.find("meta_info");
  if (meta == entry.end() || !meta->is_object()) return nullptr;
  auto inner = meta->find(key);
  return inner != meta->end() ? *inner : ordered_json(nullptr);
}

}  // namespace

std::optional<long long> context_tokens_of(const std::vector<MessageEntry>& entries) {
  // Walks from the newest entry back and passes over every entry that is not an assistant. The
  // first assistant entry decides, unless it is a stopped run without a size. Example: answers
  // [size 3200, then stopped without size] give 3200.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->value("role", std::string()) != "assistant") continue;
    const ordered_json tokens = entry_meta(*it, "context_tokens");
    if (tokens.is_number_integer()) return tokens.get<long long>();
    // A stopped run reports no size: the answer before it tells.
    if (entry_meta(*it, "stopped") == true) continue;
    return std::nullopt;  // the last answer predates the stored size
  }
  return std::nullopt;
}

std::optional<ChatRow> chat_row_from(const MessageEntry& entry, int assistant_width) {
  auto content = entry.find("content");
  const bool stopped = entry_meta(entry, "stopped") == true;
  // An empty text drops the entry unless it is a stopped answer, which still gets a bubble
  // carrying its stopped mark.
  if (content == entry.end() || !content->is_string() ||
      (content->get_ref<const std::string&>().empty() && !stopped))
    return std::nullopt;
  ChatRow row;
  row.text = content->get<std::string>();
  row.stopped = stopped;
  auto role = entry.find("role");
  // Any role other than exactly "user", including a missing or non-string one, is shown as an
  // assistant bubble.
  row.is_user =
      role != entry.end() && role->is_string() && role->get_ref<const std::string&>() == "user";
  auto timestamp = entry.find("timestamp");
  if (timestamp != entry.end() && timestamp->is_string())
    row.timestamp = timestamp->get<std::string>();
  if (!row.is_user) {
    row.max_width = assistant_width;
    if (const ordered_json* steps = entry_number(entry, "steps")) row.steps = steps->get<int>();
    if (const ordered_json* seconds = entry_number(entry, "duration_seconds"))
      row.duration_seconds = seconds->get<double>();
    ordered_json activity = entry_meta(entry, "activity");
    // An empty activity array is treated the same as no activity.
    if (activity.is_array() && !activity.empty()) row.activity = std::move(activity);
  }
  return row;
}

std::vector<ChatRow> chat_rows_from(const std::vector<MessageEntry>& entries, int assistant_width) {
  std::vector<ChatRow> rows;
  rows.reserve(entries.size());
  for (const auto& entry : entries) {
    if (auto row = chat_row_from(entry, assistant_width)) rows.push_back(std::move(*row));
  }
  return rows;
}

}  // namespace quorvan::gui
