/*
 * Answers embedding requests on two paths with one handler: each request is recorded, takes at
 * most one queued fault, and otherwise returns one vector per input text in input order. A text
 * given a vector through set_vector gets that vector. Any other text gets a pseudo-random unit
 * vector seeded from a hash of its bytes, so the same text and dimension always yield the same
 * vector. batches() rebuilds the input lists from the recorded requests.
 */
#include "support/fake_embedding_server.hpp"

#include <httplib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace quorvan::testing {

namespace {
// Hashes the text, then scrambles the hash once per component to get values in [-1, 0.999], and
// divides by the Euclidean length so the result has length 1; an all-zero draw is divided by 1 and
// left as is.
std::vector<double> vector_of(const std::string& text, int dim) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  std::vector<double> v(static_cast<std::size_t>(dim));
  double norm = 0;
  for (auto& x : v) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    x = static_cast<double>(h % 2000) / 1000.0 - 1.0;
    norm += x * x;
  }
  norm = std::sqrt(norm > 0 ? norm : 1.0);
  for (auto& x : v) x /= norm;
  return v;
}
}  // namespace

FakeEmbeddingServer::FakeEmbeddingServer() = default;

FakeEmbeddingServer::~FakeEmbeddingServer() {
  stop();
}

void FakeEmbeddingServer::set_dimension(int dim) {
  std::lock_guard lock(mutex_);
  dim_ = dim;
}

void FakeEmbeddingServer::set_vector(const std::string& text, std::vector<double> vector) {
  std::lock_guard lock(mutex_);
  vectors_[text] = std::move(vector);
}

void FakeEmbeddingServer::enqueue(ordered_json fault) {
  std::lock_guard lock(mutex_);
  faults_.push_back(std::move(fault));
}

// A request whose body is not an object with an input array still adds an empty batch, so
// positions line up with requests().
std::vector<std::vector<std::string>> FakeEmbeddingServer::batches() const {
  std::vector<std::vector<std::string>> out;
  for (const auto& r : requests()) {
    ordered_json body = r.json();
    std::vector<std::string> inputs;
    if (body.is_object() && body.contains("input") && body["input"].is_array()) {
      for (const auto& t : body["input"]) inputs.push_back(t.get<std::string>());
    }
    out.push_back(std::move(inputs));
  }
  return out;
}

void FakeEmbeddingServer::routes(httplib::Server& server) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    ordered_json fault = ordered_json::object();
    int dim;
    std::map<std::string, std::vector<double>> vectors;
    {
      std::lock_guard lock(mutex_);
      if (!faults_.empty()) {
        fault = std::move(faults_.front());
        faults_.pop_front();
      }
      dim = dim_;
      vectors = vectors_;
    }
    // In a single fault, status takes precedence, then raw_body; reverse and dimension affect only
    // normal answers.
    if (fault.contains("status")) {
      res.status = fault["status"].get<int>();
      res.set_content(R"({"error":{"message":"scripted failure"}})", "application/json");
      return;
    }
    if (fault.contains("raw_body")) {
      res.set_content(fault["raw_body"].get<std::string>(), "application/json");
      return;
    }
    dim = fault.value("dimension", dim);
    ordered_json body = ordered_json::parse(req.body, nullptr, false);
    ordered_json data = ordered_json::array();
    if (body.is_object() && body.contains("input") && body["input"].is_array()) {
      int index = 0;
      for (const auto& text : body["input"]) {
        const std::string t = text.get<std::string>();
        auto it = vectors.find(t);
        data.push_back({{"object", "embedding"},
                        {"index", index++},
                        {"embedding", it != vectors.end() ? it->second : vector_of(t, dim)}});
      }
    }
    // Reversal keeps each item's index field, so a client that orders by index can still pair
    // vectors with inputs.
    if (fault.value("reverse", false)) std::reverse(data.begin(), data.end());
    res.set_content(ordered_json{{"object", "list"}, {"data", data}}.dump(), "application/json");
  };
  server.Post("/v1/embeddings", handler);
  server.Post("/embeddings", handler);
}

}  // namespace quorvan::testing
