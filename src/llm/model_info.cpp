/*
 * Answers model-capability questions from a fixed in-process table, with no network lookup. The
 * table is built once on first use and shared read-only afterwards; get_model_info strips provider
 * prefixes until a key matches.
 */
#include "llm/model_info.hpp"

#include <map>
#include <stdexcept>

namespace quorvan::llm {
namespace {

const std::map<std::string, ModelInfo>& known_models() {
  // Four-value entries also set max_completion_tokens and default_temperature_only, following the
  // member order of ModelInfo; two-value entries leave both false.
  static const std::map<std::string, ModelInfo> table = {
      // OpenAI
      {"gpt-4", {8192, 4096}},
      {"gpt-4-turbo", {128000, 4096}},
      {"gpt-4o", {128000, 16384}},
      {"gpt-4o-mini", {128000, 16384}},
      {"gpt-4.1", {1047576, 32768}},
      {"gpt-4.1-mini", {1047576, 32768}},
      {"gpt-4.1-nano", {1047576, 32768}},
      {"gpt-3.5-turbo", {16385, 4096}},
      {"o1", {200000, 100000, true, true}},
      {"o3", {200000, 100000, true, true}},
      {"o3-mini", {200000, 100000, true, true}},
      {"o4-mini", {200000, 100000, true, true}},
      // Anthropic
      {"claude-3-5-sonnet-20241022", {200000, 8192}},
      {"claude-3-5-haiku-20241022", {200000, 8192}},
      {"claude-3-7-sonnet-20250219", {200000, 64000}},
      {"claude-3-opus-20240229", {200000, 4096}},
      {"claude-sonnet-4-20250514", {200000, 64000}},
      {"claude-opus-4-20250514", {200000, 32000}},
      // DeepSeek
      {"deepseek-chat", {128000, 8192}},
      {"deepseek-reasoner", {128000, 65536}},
      // Moonshot
      {"moonshot-v1-8k", {8192, 8192}},
      {"moonshot-v1-32k", {32768, 32768}},
      {"moonshot-v1-128k", {131072, 131072}},
      {"kimi-k2-0711-preview", {131072, 131072}},
      {"kimi-k2-0905-preview", {262144, 262144}},
      {"kimi-k2-turbo-preview", {262144, 262144}},
  };
  return table;
}

}  // namespace

ModelInfo get_model_info(const std::string& model) {
  const auto& table = known_models();
  std::string name = model;
  // Each pass drops one leading segment, so the loop ends: "x/y/z" tries "x/y/z", then "y/z", then
  // "z".
  while (true) {
    auto found = table.find(name);
    if (found != table.end()) return found->second;
    auto slash = name.find('/');
    if (slash == std::string::npos) break;
    name = name.substr(slash + 1);
  }
  // The message names the model as given, not the last stripped form.
  throw std::out_of_range("No model information for " + model);
}

}  // namespace quorvan::llm
