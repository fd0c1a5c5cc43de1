// Titles: the title stored with each message, the session title asked of the
// model after a session's first message, and the title used when the model's
// reply cannot serve.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvan::gui {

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

}  // namespace quorvan::gui
