// The wire side of model calls: one OpenAI-compatible chat-completion request
// to "<endpoint>/chat/completions", non-streamed or as server-sent events.
// The provider prefix of the routed model picks the endpoint when no base URL
// is given and is removed from the "model" field sent.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "util/cancel.hpp"
#include "util/http.hpp"
#include "util/json_util.hpp"

namespace quorvan::llm {

// The request arguments of one call.
struct ProviderRequest {
  std::string model;  // routed: "provider/model"
  ordered_json messages = ordered_json::array();
  std::int64_t max_tokens = 4096;
  double temperature = 0.7;
  double timeout = 120.0;  // seconds
  // Leave out parameters the model is known to refuse (model_info.hpp), and
  // repeat a request once without a parameter the provider refuses by name.
  bool drop_params = true;
  bool stream = false;
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
  ordered_json extra_headers = ordered_json::object();
  ordered_json extra_body = ordered_json::object();
  ordered_json tools = ordered_json::array();
  // Body fields that override everything above; a null value removes a field.
  ordered_json overrides = ordered_json::object();
};

// A failure reported by the provider or met on the way. Its text carries the
// HTTP status and the provider's message ("Provider returned HTTP 429: ...").
class ProviderError : public std::runtime_error {
 public:
  ProviderError(const std::string& message, long status = 0,
                std::optional<double> retry_after = std::nullopt)
      : std::runtime_error(message), status_(status), retry_after_(retry_after) {}
  long status() const { return status_; }
  std::optional<double> retry_after() const { return retry_after_; }

 private:
  long status_;
  std::optional<double> retry_after_;
};

// The endpoint URL and JSON body of a request. Throws a non-retryable
// LLMException when no endpoint is known for the provider.
http::Request build_chat_request(const ProviderRequest& request);

// A non-streamed completion: the response object. Throws ProviderError for a
// non-2xx status or an unusable body, http::HttpError for transport failures,
// quorvan::Cancelled when `cancel` fires.
ordered_json complete_chat(const ProviderRequest& request, const CancelToken& cancel = {});

// A streamed completion: `on_chunk` receives every chunk object in order
// until "[DONE]" or the end of the stream. A usage-only chunk that follows the
// chunk carrying the finish reason is folded into that chunk. An error object
// in the stream throws ProviderError.
using ChunkCallback = std::function<void(const ordered_json& chunk)>;
void stream_chat(const ProviderRequest& request, const ChunkCallback& on_chunk,
                 const CancelToken& cancel = {});

// The seconds of a Retry-After value (delta seconds or an HTTP date).
std::optional<double> parse_retry_after(const std::string& value);

}  // namespace quorvan::llm
