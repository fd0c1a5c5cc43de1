/*
 * Builds session and message titles from a user's message. They are either short cuts of the text
 * itself, or a model reply that is stripped of surrounding quotes and checked for length, with the
 * cut text as the fallback whenever the model's reply cannot serve. The last function writes a
 * chosen title through a session service over the given database.
 */
#include "agent/session_titles.hpp"

#include <array>

#include "llm/llm_client.hpp"
#include "storage/session_service.hpp"
#include "util/logger.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace quorvan::agent {

namespace {

// Counts code points. Text over the limit keeps `max_chars` of them plus "...", so the result can
// be three characters longer than the limit.
std::string cut(std::string_view text, std::size_t max_chars) {
  if (utf8_length(text) <= max_chars) return std::string(text);
  return utf8_truncate(text, max_chars) + "...";
}

// ASCII quotes and the typographic ones models like to add.
constexpr std::array<std::string_view, 6> kQuotes = {"\"",     "'",      "\u201C",
                                                     "\u201D", "\u2018", "\u2019"};

bool strip_quote_prefix(std::string& text) {
  for (auto quote : kQuotes) {
    if (text.starts_with(quote)) {
      text.erase(0, quote.size());
      return true;
    }
  }
  return false;
}

bool strip_quote_suffix(std::string& text) {
  for (auto quote : kQuotes) {
    if (text.ends_with(quote)) {
      text.erase(text.size() - quote.size());
      return true;
    }
  }
  return false;
}

}  // namespace

std::string message_title(std::string_view content) {
  return cut(content, 50);
}

std::string fallback_session_title(std::string_view content) {
  return cut(content, 30);
}

std::optional<std::string> clean_session_title(std::string_view reply) {
  std::string title = strip_whitespace(reply);
  // The loops strip stacked quotes, e.g. “'Title'” becomes Title; each call removes one quote, and
  // prefixes are stripped before suffixes.
  while (strip_quote_prefix(title)) {
  }
  while (strip_quote_suffix(title)) {
  }
  title = strip_whitespace(title);
  // The 50-character limit applies after cleaning and counts code points.
  if (title.empty() || utf8_length(title) > 50) return std::nullopt;
  return title;
}

std::string session_title_prompt(std::string_view content) {
  return "Based on the following user message, generate a concise session title (10-20 "
         "characters in the same language as the message). Return ONLY the title text without "
         "quotes or explanation.\n\nUser message: " +
         utf8_truncate(content, 500);
}

std::string generate_session_title(const std::string& content, config::ConfigManager* config,
                                   bool ask_model) {
  const std::string fallback = fallback_session_title(content);
  if (!ask_model) return fallback;
  try {
    llm::LLMClient client(config);
    llm::ChatOptions options;
    options.extra = {{"max_tokens", 50}, {"temperature", 0.3}};
    // One blocking call with a small token limit and a low temperature. An empty reply, or one
    // that cleaning rejects, falls through to the fallback.
    const llm::LLMResponse reply = client.async_chat(
        ordered_json::array({{{"role", "user"}, {"content", session_title_prompt(content)}}}),
        options);
    if (reply.content && !reply.content->empty()) {
      if (auto cleaned = clean_session_title(*reply.content)) return *cleaned;
    }
  } catch (const std::exception& e) {
    get_logger()->warn("[TITLE] Title generation failed: {}", e.what());
    return fallback;
  }
  return fallback;
}

std::optional<storage::SessionRead> store_session_title(storage::DatabaseManager* db,
                                                        const std::string& session_id,
                                                        const std::string& title) {
  storage::SessionUpdate changes;
  changes.title = title;
  return storage::SessionService(db).update(session_id, changes);
}

}  // namespace quorvan::agent
