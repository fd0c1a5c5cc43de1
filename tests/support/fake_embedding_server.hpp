// A fake OpenAI-compatible embeddings endpoint: POST /embeddings (and
// /v1/embeddings). Each text gets a deterministic unit vector of the set
// dimension, or the vector set for it. Scripted faults are taken from a
// queue, one per request:
//   {"status": 500}             an error answer
//   {"raw_body": "..."}         sent verbatim with status 200
//   {"reverse": true}           data items in reverse order
//   {"dimension": n}            vectors of another length for this answer
#pragma once

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "support/fake_http_server.hpp"

namespace quorvan::testing {

class FakeEmbeddingServer : public FakeHttpServer {
 public:
  FakeEmbeddingServer();
  ~FakeEmbeddingServer() override;

  // origin() + "/v1".
  std::string base_url() const { return origin() + "/v1"; }
  void set_dimension(int dim);
  void set_vector(const std::string& text, std::vector<double> vector);
  void enqueue(ordered_json fault);
  // The inputs of every request, in order.
  std::vector<std::vector<std::string>> batches() const;

 protected:
  void routes(httplib::Server& server) override;

 private:
  int dim_ = 8;
  std::map<std::string, std::vector<double>> vectors_;
  std::deque<ordered_json> faults_;
};

}  // namespace quorvan::testing
