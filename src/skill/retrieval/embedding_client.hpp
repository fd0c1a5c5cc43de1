// The embeddings client: texts to vectors through an OpenAI-compatible
// embeddings endpoint, in batches, each request retried at once on failure.
// Every request uses its own HTTP transfer; no connection outlives a call.
// Safe to use from several threads.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/cancel.hpp"
#include "util/json_util.hpp"

namespace quorvan::skill {

using Vector = std::vector<float>;

class EmbeddingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An answer or transport failure. `status_code` is set for HTTP status
// failures; `response_body` holds the answer (parsed as JSON when possible,
// else its text), an empty object when there is none.
class EmbeddingAPIError : public EmbeddingError {
 public:
  EmbeddingAPIError(const std::string& message, std::optional<int> status_code = std::nullopt,
                    ordered_json response_body = ordered_json::object())
      : EmbeddingError(message),
        status_code(status_code),
        response_body(std::move(response_body)) {}
  std::optional<int> status_code;
  ordered_json response_body;
};

class EmbeddingConfigError : public EmbeddingError {
 public:
  using EmbeddingError::EmbeddingError;
};

struct EmbeddingClientConfig {
  std::string base_url;
  std::string api_key;  // empty: the placeholder "no-key-required" is sent
  std::string model;
  double timeout = 60.0;  // seconds
  int batch_size = 64;
  int max_retries = 2;  // a request is tried max_retries + 1 times

  // A copy with base_url normalised (trailing "/" and a final "/embeddings"
  // segment removed). Throws EmbeddingConfigError: "Invalid base_url: <url>"
  // (empty, or no scheme or host), "timeout must be > 0", "batch_size must
  // be > 0", "max_retries must be >= 0".
  EmbeddingClientConfig validated() const;
};

struct EmbeddingStats {
  std::int64_t total_requests = 0;  // successful requests
  std::int64_t total_tokens = 0;    // characters (code points) of all texts embedded
  std::int64_t total_errors = 0;    // failed attempts
  std::int64_t total_retries = 0;   // attempts repeated
  void reset() { *this = EmbeddingStats{}; }
};

class EmbeddingClient {
 public:
  // Validates the settings (see EmbeddingClientConfig::validated).
  explicit EmbeddingClient(const EmbeddingClientConfig& config);

  const EmbeddingClientConfig& config() const { return config_; }

  // One vector per text, in order. Throws EmbeddingError "Client is closed",
  // EmbeddingAPIError for a failed batch (earlier batches' vectors are
  // dropped), quorvan::Cancelled when `cancel` fires.
  std::vector<Vector> embed(const std::vector<std::string>& texts, const CancelToken& cancel = {});
  // Throws EmbeddingError "Query must be a non-empty string" for an empty
  // query and EmbeddingAPIError "Embedding API returned empty result".
  Vector embed_query(const std::string& query, const CancelToken& cancel = {});

  // The vector length, unknown until the first successful embed.
  std::optional<int> dimension() const;
  EmbeddingStats stats() const;
  void reset_stats();
  bool is_closed() const;
  void close();

 private:
  std::vector<Vector> send_batch(const std::vector<std::string>& batch, int number, int count,
                                 const CancelToken& cancel);

  EmbeddingClientConfig config_;
  mutable std::mutex mutex_;
  EmbeddingStats stats_;
  std::optional<int> dimension_;
  bool closed_ = false;
};

// A vector as consecutive little-endian IEEE 754 32-bit floats, no header.
std::vector<std::uint8_t> serialize_f32(const Vector& vector);
// The inverse; trailing bytes that do not fill a float are ignored.
Vector deserialize_f32(const std::vector<std::uint8_t>& bytes);

}  // namespace quorvan::skill
