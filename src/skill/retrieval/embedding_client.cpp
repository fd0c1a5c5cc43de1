/*
 * Sends texts to base_url + "/embeddings" in batches and returns one float vector per text.
 * validated normalises the configuration once, at construction. embed splits the input into
 * batch_size slices and calls send_batch for each; send_batch retries a failed attempt up to
 * max_retries times and then throws EmbeddingAPIError. A mutex guards dimension_, stats_ and
 * closed_, which embed, send_batch and the accessors share, while the HTTP calls run without it.
 * serialize_f32 and deserialize_f32 convert vectors to and from little-endian 4-byte blobs.
 */
#include "skill/retrieval/embedding_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "util/http.hpp"
#include "util/logger.hpp"
#include "util/utf8.hpp"

namespace quorvan::skill {

namespace {

// Whether `url` parses with a scheme and a host.
bool has_scheme_and_host(const std::string& url) {
  // The unique_ptr frees the libcurl URL handle on every return.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return false;
  }
  char* host = nullptr;
  // The host string is owned by libcurl and must be released with curl_free.
  if (curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host) return false;
  const bool ok = std::strlen(host) > 0;
  curl_free(host);
  return ok;
}

std::string strip_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// Empty gives {}, valid JSON is kept, and any other body is wrapped as a JSON string, so an error
// always carries the body.
ordered_json body_value(const std::string& body) {
  if (body.empty()) return ordered_json::object();
  ordered_json parsed = ordered_json::parse(body, nullptr, /*allow_exceptions=*/false);
  return parsed.is_discarded() ? ordered_json(body) : parsed;
}

// One attempt's failure, before the retry decision.
struct AttemptFailure {
  std::string message;
  std::optional<int> status;
  ordered_json body = ordered_json::object();
};

}  // namespace

EmbeddingClientConfig EmbeddingClientConfig::validated() const {
  EmbeddingClientConfig out = *this;
  std::string url = strip_trailing_slashes(base_url);
  if (url.ends_with("/embeddings")) {
    url = strip_trailing_slashes(url.substr(0, url.size() - std::strlen("/embeddings")));
  }
  if (base_url.empty() || url.empty() || !has_scheme_and_host(url) ||
      url.find("://") == std::string::npos) {
    throw EmbeddingConfigError("Invalid base_url: " + base_url);
  }
  out.base_url = url;
  // Written as !(timeout > 0) so NaN is rejected too.
  if (!(timeout > 0)) throw EmbeddingConfigError("timeout must be > 0");
  if (batch_size <= 0) throw EmbeddingConfigError("batch_size must be > 0");
  if (max_retries < 0) throw EmbeddingConfigError("max_retries must be >= 0");
  return out;
}

EmbeddingClient::EmbeddingClient(const EmbeddingClientConfig& config)
    : config_(config.validated()) {}

std::optional<int> EmbeddingClient::dimension() const {
  std::lock_guard lock(mutex_);
  return dimension_;
}

EmbeddingStats EmbeddingClient::stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

void EmbeddingClient::reset_stats() {
  std::lock_guard lock(mutex_);
  stats_.reset();
}

bool EmbeddingClient::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void EmbeddingClient::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

std::vector<Vector> EmbeddingClient::embed(const std::vector<std::string>& texts,
                                           const CancelToken& cancel) {
  // Closing is checked only here; a close during a running call does not stop it.
  if (is_closed()) throw EmbeddingError("Client is closed");
  if (texts.empty()) return {};
  const std::size_t size = static_cast<std::size_t>(config_.batch_size);
  // Rounds up: 10 texts with batch_size 4 give 3 batches, [0,4), [4,8) and [8,10).
  const int count = static_cast<int>((texts.size() + size - 1) / size);
  std::vector<Vector> vectors;
  vectors.reserve(texts.size());
  for (int i = 0; i < count; ++i) {
    const auto first = texts.begin() + static_cast<std::ptrdiff_t>(i * size);
    const auto last =
        texts.begin() + static_cast<std::ptrdiff_t>(std::min(texts.size(), (i + 1) * size));
    try {
      for (auto& v : send_batch({first, last}, i + 1, count, cancel)) {
        vectors.push_back(std::move(v));
      }
    } catch (const EmbeddingError& e) {
      // The error is logged and rethrown; vectors from earlier batches are dropped.
      get_logger()->error("Failed to embed batch {}/{}: {}", i + 1, count, e.what());
      throw;
    }
  }
  // total_tokens adds UTF-8 character counts, not model tokens, and only after every batch
  // succeeded.
  std::int64_t chars = 0;
  for (const auto& text : texts) chars += static_cast<std::int64_t>(utf8_length(text));
  std::lock_guard lock(mutex_);
  // The dimension is taken once, from the first vector of the first successful call.
  if (!dimension_ && !vectors.empty()) {
    dimension_ = static_cast<int>(vectors.front().size());
    get_logger()->info("Detected embedding dimension: {}", *dimension_);
  }
  stats_.total_tokens += chars;
  return vectors;
}

Vector EmbeddingClient::embed_query(const std::string& query, const CancelToken& cancel) {
  // An empty query is rejected here, though embed itself passes empty strings on.
  if (query.empty()) throw EmbeddingError("Query must be a non-empty string");
  auto vectors = embed({query}, cancel);
  if (vectors.empty()) throw EmbeddingAPIError("Embedding API returned empty result");
  return std::move(vectors.front());
}

std::vector<Vector> EmbeddingClient::send_batch(const std::vector<std::string>& batch, int number,
                                                int count, const CancelToken& cancel) {
  http::Request request;
  request.method = "POST";
  request.url = config_.base_url + "/embeddings";
  // A placeholder bearer value is sent when no key is configured.
  request.headers = {
      {"Authorization",
       "Bearer " + (config_.api_key.empty() ? std::string("no-key-required") : config_.api_key)},
      {"Content-Type", "application/json"}};
  request.body = ordered_json{{"input", batch}, {"model", config_.model}}.dump();
  const auto timeout = std::chrono::milliseconds(static_cast<long>(config_.timeout * 1000.0));
  request.total_timeout = timeout;
  // The connect timeout never exceeds the total timeout.
  request.connect_timeout = std::min(request.connect_timeout, timeout);

  // max_retries 0 means a single attempt.
  const int attempts = config_.max_retries + 1;
  for (int attempt = 1;; ++attempt) {
    AttemptFailure failure;
    try {
      http::Response response = http::perform(request, cancel);
      // Every status from 400 up, 4xx included, counts as a failed attempt.
      if (response.status >= 400) {
        failure = {"HTTP " + std::to_string(response.status) + ": " + response.body,
                   static_cast<int>(response.status), body_value(response.body)};
      } else {
        // Parsed without exceptions; invalid JSON is discarded, not an object, so has_data is
        // false.
        ordered_json answer = ordered_json::parse(response.body, nullptr, false);
        const bool has_data = answer.is_object() && answer.contains("data") &&
                              answer["data"].is_array() && !answer["data"].empty();
        if (!has_data) {
          throw EmbeddingAPIError("Embedding API returned no data: " + response.body,
                                  static_cast<int>(response.status), body_value(response.body));
        }
        // Each vector keeps its index so it can be put back in input order by the sort below.
        std::vector<std::pair<std::int64_t, Vector>> items;
        bool malformed = false;
        for (const auto& item : answer["data"]) {
          if (!item.is_object() || !item.contains("index") || !item["index"].is_number_integer() ||
              !item.contains("embedding") || !item["embedding"].is_array()) {
            malformed = true;
            break;
          }
          Vector v;
          v.reserve(item["embedding"].size());
          for (const auto& x : item["embedding"]) {
            if (!x.is_number()) {
              malformed = true;
              break;
            }
            // Each number is narrowed to float.
            v.push_back(x.get<float>());
          }
          if (malformed) break;
          items.emplace_back(item["index"].get<std::int64_t>(), std::move(v));
        }
        if (!malformed) {
          std::stable_sort(items.begin(), items.end(),
                           [](const auto& a, const auto& b) { return a.first < b.first; });
          std::vector<Vector> out;
          out.reserve(items.size());
          for (auto& item : items) out.push_back(std::move(item.second));
          std::lock_guard lock(mutex_);
          // total_requests counts successful requests only.
          ++stats_.total_requests;
          return out;
        }
        // A malformed item fails this attempt and it is retried like an HTTP error.
        failure = {"malformed embedding item in answer", std::nullopt, ordered_json::object()};
      }
    } catch (const http::HttpError& e) {
      failure = {e.what(), std::nullopt, ordered_json::object()};
    }
    {
      std::lock_guard lock(mutex_);
      ++stats_.total_errors;
      // Three failed attempts out of three give 3 errors and 2 retries.
      if (attempt < attempts) ++stats_.total_retries;
    }
    if (attempt >= attempts) {
      throw EmbeddingAPIError(
          "Embedding API error after " + std::to_string(attempts) + " attempts: " + failure.message,
          failure.status, failure.body);
    }
    // The next attempt follows at once, with no delay.
    get_logger()->warn(
        "Embedding batch {}/{} attempt {}/{} failed: {}, retrying...", number, count, attempt,
        attempts, failure.status ? "HTTP " + std::to_string(*failure.status) : failure.message);
  }
}

// The explicit shifts write little-endian bytes whatever the host order; 3 floats give 12 bytes.
std::vector<std::uint8_t> serialize_f32(const Vector& vector) {
  std::vector<std::uint8_t> out(vector.size() * 4);
  for (std::size_t i = 0; i < vector.size(); ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, &vector[i], 4);
    for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<std::uint8_t>(bits >> (8 * b));
  }
  return out;
}

Vector deserialize_f32(const std::vector<std::uint8_t>& bytes) {
  // Trailing bytes short of 4 are ignored: 10 bytes give 2 floats.
  Vector out(bytes.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint32_t bits = 0;
    for (int b = 0; b < 4; ++b) bits |= static_cast<std::uint32_t>(bytes[i * 4 + b]) << (8 * b);
    std::memcpy(&out[i], &bits, 4);
  }
  return out;
}

}  // namespace quorvan::skill
