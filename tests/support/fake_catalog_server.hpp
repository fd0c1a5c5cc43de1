// A fake cloud skill catalog: GET /health, POST /api/v1/search and
// POST /api/v1/download with configurable answers.
#pragma once

#include <map>
#include <string>

#include "support/fake_http_server.hpp"

namespace quorvan::testing {

class FakeCatalogServer : public FakeHttpServer {
 public:
  FakeCatalogServer();
  ~FakeCatalogServer() override;

  void set_health(int status, ordered_json body);
  void set_search(int status, ordered_json body);
  // The answer to a download request for `skill_name` (404 for unknown names).
  void set_download(const std::string& skill_name, int status, ordered_json body);

 protected:
  void routes(httplib::Server& server) override;

 private:
  struct Answer {
    int status = 200;
    ordered_json body;
  };
  Answer health_;
  Answer search_;
  std::map<std::string, Answer> downloads_;
};

}  // namespace quorvan::testing
