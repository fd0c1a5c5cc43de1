/*
 * Builds the provider-prefixed routing string, splits it back at the first slash, maps a provider
 * prefix to its default endpoint and rewrites later system messages as user messages.
 */
#include "llm/routing.hpp"

#include <array>
#include <utility>

namespace quorvan::llm {

std::string route_model(const std::string& model, const std::optional<std::string>& base_url) {
  // Any slash counts as a prefix, so "deepseek/x" is returned unchanged whatever the base URL
  // says.
  if (model.find('/') != std::string::npos) return model;
  if (base_url && !base_url->empty()) {
    // A base URL containing "openrouter" turns "gpt-4o" into "openrouter/gpt-4o".
    for (const char* word : {"anthropic", "openrouter", "openai"}) {
      if (base_url->find(word) != std::string::npos) return std::string(word) + "/" + model;
    }
  }
  return "anthropic/" + model;
}

RoutedModel split_routed_model(const std::string& routed) {
  auto slash = routed.find('/');
  // With no slash the provider is empty and the whole string is the model.
  if (slash == std::string::npos) return {"", routed};
  return {routed.substr(0, slash), routed.substr(slash + 1)};
}

std::optional<std::string> default_base_url(const std::string& provider) {
  static const std::array<std::pair<const char*, const char*>, 6> endpoints = {{
      {"openai", "https://api.openai.com/v1"},
      {"anthropic", "https://api.anthropic.com/v1"},
      {"openrouter", "https://openrouter.ai/api/v1"},
      {"moonshot", "https://api.moonshot.cn/v1"},
      {"deepseek", "https://api.deepseek.com/v1"},
      {"local", "http://127.0.0.1:8000/v1"},
  }};
  for (const auto& [name, url] : endpoints) {
    if (provider == name) return std::string(url);
  }
  return std::nullopt;
}

ordered_json normalize_messages(const ordered_json& messages) {
  ordered_json out = ordered_json::array();
  // Anything other than an array yields an empty list, not an error.
  if (!messages.is_array()) return out;
  bool first = true;
  for (const auto& message : messages) {
    auto role = message.is_object() ? message.find("role") : message.end();
    // The first message, system or not, and non-object entries pass through unchanged.
    if (!first && role != message.end() && *role == "system") {
      const auto content = message.contains("content") ? message["content"] : ordered_json();
      std::string text = content.is_string() ? content.get<std::string>()
                         : content.is_null() ? std::string()
                                             : dump_compact(content);
      out.push_back({{"role", "user"}, {"content", "[System]: " + text}});
    } else {
      out.push_back(message);
    }
    first = false;
  }
  return out;
}

}  // namespace quorvan::llm
