// The JSON form in which `quorvan sessions export --format json` prints a
// stored session and its messages. Stored date-times of the session become
// ISO 8601 text; a message's created_at stays in the stored form.
#pragma once

#include "storage/records.hpp"
#include "util/json_util.hpp"

namespace quorvan::cli {

// {id, title, description, status, created_at, updated_at,
//  conversation_count, total_tokens, model, metadata}: `model` is the
// meta_info's "model" entry or "", `metadata` the whole meta_info.
ordered_json session_json(const storage::SessionRead& session);

// {id, sequence, role, title, content, meta_info, tokens, created_at}.
ordered_json conversation_json(const storage::ConversationRead& message);

}  // namespace quorvan::cli
