// How a profile's model reaches a provider: the routing string
// "provider/model", the endpoint a provider prefix stands for, and the
// message normalisation every request gets.
#pragma once

#include <optional>
#include <string>

#include "util/json_util.hpp"

namespace quorvan::llm {

// The routing string: a model containing "/" is used unchanged; otherwise
// it is prefixed by "anthropic/", "openrouter/" or "openai/" when the base
// URL contains that word (checked case-sensitively in that order), and by
// "anthropic/" in every other case, no base URL included.
std::string route_model(const std::string& model, const std::optional<std::string>& base_url);

struct RoutedModel {
  std::string provider;  // text before the first "/"
  std::string model;     // the rest: the "model" field sent
};
RoutedModel split_routed_model(const std::string& routed);

// The default OpenAI-compatible endpoint of a known provider prefix
// ("openai", "anthropic", "openrouter", "moonshot", "deepseek", "local");
// nullopt for others.
std::optional<std::string> default_base_url(const std::string& provider);

// The first message is kept as is; every later "system" message becomes
// {"role": "user", "content": "[System]: " + its content}.
ordered_json normalize_messages(const ordered_json& messages);

}  // namespace quorvan::llm
