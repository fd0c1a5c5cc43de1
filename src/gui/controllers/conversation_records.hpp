// Conversions between stored records and what the window shows: stored
// messages to message entries, and message entries to chat rows. Stored
// times (UTC+8) become local time. Plain functions, safe on any thread.
#pragma once

#include <optional>
#include <vector>

#include "gui/widgets/chat_message.hpp"
#include "storage/records.hpp"
#include "util/json_util.hpp"

namespace quorvan::gui {

using MessageEntry = ordered_json;

// A stored message as an entry of the window's message list: role, content,
// conversation_id, timestamp (local ISO text of its creation, null when
// unreadable), then the stored row's other fields.
MessageEntry message_entry_from(const storage::ConversationRead& row);
std::vector<MessageEntry> message_entries_from(const std::vector<storage::ConversationRead>& rows);

// The widest an assistant bubble may be in a window `window_width` wide
// (1200 when unknown): 95 % of what the sidebar and margins leave, within
// 500..900.
int assistant_max_width(int window_width);

// The chat row of an entry: a user bubble for role "user", an assistant
// bubble for any other role, with the entry's steps, duration, run activity
// and stopped mark (or those stored in its meta_info). Nothing for an entry
// without text, unless it is a stopped run's answer.
std::optional<ChatRow> chat_row_from(const MessageEntry& entry, int assistant_width);
std::vector<ChatRow> chat_rows_from(const std::vector<MessageEntry>& entries, int assistant_width);

// The size of the context the last answer was written with, as stored with
// it; nullopt when the last answer has none (stored before it was kept) or
// there is no answer.
std::optional<long long> context_tokens_of(const std::vector<MessageEntry>& entries);

}  // namespace quorvan::gui
