// What the client knows about models without asking a provider: a small
// built-in table of context windows, reply limits and the request parameters
// a model refuses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quorvan::llm {

struct ModelInfo {
  std::optional<std::int64_t> max_input_tokens;
  std::optional<std::int64_t> max_tokens;  // the longest reply
  // Reasoning models: the reply limit goes as `max_completion_tokens` (they
  // refuse `max_tokens`) and only the default temperature is accepted.
  bool max_completion_tokens = false;
  bool default_temperature_only = false;
};

// Looks `model` up as given and then with leading "provider/" parts removed
// one at a time ("openrouter/openai/gpt-4o" -> "openai/gpt-4o" -> "gpt-4o").
// Throws std::out_of_range for a model the table does not know.
ModelInfo get_model_info(const std::string& model);

}  // namespace quorvan::llm
