// Titles: the title stored with each message, the session title asked of the
// model after a session's first message, and the title used when the model's
// reply cannot serve. Shared by every front end that names sessions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "storage/records.hpp"

namespace quorvan::config {
class ConfigManager;
}
namespace quorvan::storage {
class DatabaseManager;
}

namespace quorvan::agent {

// The title stored with a message: its content, cut to 50 characters
// followed by "..." when longer.
std::string message_title(std::string_view content);

// The content, cut to 30 characters followed by "..." when longer.
std::string fallback_session_title(std::string_view content);

// The model's reply as a session title: trimmed, quote characters removed at
// both ends, trimmed again. Nothing when that is empty or longer than 50
// characters.
std::optional<std::string> clean_session_title(std::string_view reply);

// The one user message sent to the model to name a session.
std::string session_title_prompt(std::string_view content);

// A title for a session whose first message is `content`: the model's reply
// (asked through a client of `config`, the process-wide configuration when
// null) once cleaned, else the fallback title; only the fallback when
// `ask_model` is false. A failed model call is logged as a warning and gives
// the fallback. Blocking: call it from a worker thread where the caller must
// stay responsive.
std::string generate_session_title(const std::string& content, config::ConfigManager* config,
                                   bool ask_model = true);

// Stores `title` as the session's title and returns the stored session, or
// nothing when the session is gone. `db` null: the process-wide database.
// Throws storage errors.
std::optional<storage::SessionRead> store_session_title(storage::DatabaseManager* db,
                                                        const std::string& session_id,
                                                        const std::string& title);

}  // namespace quorvan::agent
