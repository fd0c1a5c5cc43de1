// The llm room owns talking to models: LLMClient (chat completions over HTTP and SSE), retries, the
// circuit breaker, routing and the request trace. It may use util, storage, config and prompts.
//
// LLMClient: the one gateway to language models. It reads the active model
// profile, turns chat messages (and tool schemas) into an OpenAI-compatible
// chat-completion request, and returns a whole LLMResponse (async_chat) or a
// stream of LLMStreamChunk (async_stream_chat). Non-streamed calls are
// retried with exponential back-off inside a circuit breaker; every failure
// leaves as the LLMException family (or quorvan::Cancelled).
//
// Calls block the calling thread; several may run at once on one client.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "config/config_manager.hpp"
#include "llm/chat_provider.hpp"
#include "llm/circuit_breaker.hpp"
#include "llm/llm_errors.hpp"
#include "llm/llm_types.hpp"
#include "llm/reply_limit.hpp"
#include "llm/retry.hpp"
#include "util/cancel.hpp"

namespace quorvan::llm {

// What tests replace: the waits between retries, the breaker's clock and the
// token counter behind the reply limit.
struct LLMClientHooks {
  Sleeper sleep = sleep_cancellable;
  SecondsClock clock = wall_clock_seconds;
  TokenCounter count_tokens = count_message_tokens;
};

// The settings copied from the active profile.
struct LLMClientSettings {
  std::string model;
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
  std::int64_t context_window = 100000;  // detected, else the profile's
  std::int64_t max_tokens = 4096;
  double temperature = 0.7;
  double timeout = 120.0;  // seconds
  bool vision = false;     // the model takes images
  ordered_json extra_headers = ordered_json::object();
  ordered_json extra_body = ordered_json::object();
};

class LLMClient {
 public:
  // Without `config` the client owns a ConfigManager of its own that reads
  // the user's configuration file. Loads the active profile at once (throws
  // as _load_config does).
  explicit LLMClient(config::ConfigManager* config = nullptr, RetryConfig retry = {},
                     CircuitBreakerConfig breaker = {}, LLMClientHooks hooks = {});

  // Re-reads the configuration file and copies the active profile's settings
  // again (context window detection included). A failure is logged as
  // "Failed to load LLM config: <error>" and rethrown.
  void _load_config();

  // One non-streamed completion. Throws the LLMException family after
  // retries, LLMConnectionError while the breaker is open, Cancelled.
  LLMResponse async_chat(const ordered_json& messages, const ChatOptions& options = {},
                         const CancelToken& cancel = {});

  // One streamed completion: `on_chunk` runs once per item, in order, on the
  // calling thread. Not retried, not guarded by the breaker. An exception
  // thrown by `on_chunk` stops the stream and propagates unchanged.
  void async_stream_chat(const ordered_json& messages, const StreamCallback& on_chunk,
                         const ChatOptions& options = {}, const CancelToken& cancel = {});

  LLMClientSettings settings() const;
  // The routing string of the current profile ("provider/model").
  std::string routed_model() const;
  const CircuitBreaker& circuit_breaker() const { return breaker_; }
  const RetryConfig& retry_config() const { return retry_; }

 private:
  struct Prepared {
    LLMClientSettings settings;
    ordered_json messages;  // system first, before normalisation
    ProviderRequest request;
  };
  Prepared prepare(const ordered_json& messages, const ChatOptions& options, bool stream) const;
  ordered_json complete_with_retry(const ProviderRequest& request, const std::string& model,
                                   const CancelToken& cancel);

  std::unique_ptr<config::ConfigManager> owned_config_;
  config::ConfigManager* config_;
  RetryConfig retry_;
  LLMClientHooks hooks_;
  CircuitBreaker breaker_;
  mutable std::mutex settings_mutex_;
  LLMClientSettings settings_;
};

}  // namespace quorvan::llm
