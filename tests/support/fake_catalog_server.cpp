/*
 * Serves canned, configurable answers on the catalog's health, search and download routes. Setters
 * and handlers share the answer fields under mutex_, and each handler records its request before
 * replying. The defaults are a healthy, ready catalog of size 3 and an empty result list.
 */
#include "support/fake_catalog_server.hpp"

#include <httplib.h>

namespace quorvan::testing {

FakeCatalogServer::FakeCatalogServer()
    : health_{200, {{"status", "ok"}, {"embedding_ready", true}, {"catalog_size", 3}}},
      search_{200, {{"results", ordered_json::array()}}} {}

FakeCatalogServer::~FakeCatalogServer() {
  stop();
}

void FakeCatalogServer::set_health(int status, ordered_json body) {
  std::lock_guard lock(mutex_);
  health_ = {status, std::move(body)};
}

void FakeCatalogServer::set_search(int status, ordered_json body) {
  std::lock_guard lock(mutex_);
  search_ = {status, std::move(body)};
}

void FakeCatalogServer::set_download(const std::string& skill_name, int status, ordered_json body) {
  std::lock_guard lock(mutex_);
  downloads_[skill_name] = {status, std::move(body)};
}

void FakeCatalogServer::routes(httplib::Server& server) {
  // A string body is sent as is, so a test can return malformed JSON; any other JSON value is
  // serialized.
  auto reply = [](httplib::Response& res, const Answer& answer) {
    res.status = answer.status;
    res.set_content(answer.body.is_string() ? answer.body.get<std::string>() : answer.body.dump(),
                    "application/json");
  };
  server.Get("/health", [this, reply](const httplib::Request& req, httplib::Response& res) {
    record(req);
    std::lock_guard lock(mutex_);
    reply(res, health_);
  });
  server.Post("/api/v1/search", [this, reply](const httplib::Request& req, httplib::Response& res) {
    record(req);
    std::lock_guard lock(mutex_);
    reply(res, search_);
  });
  server.Post(
      "/api/v1/download", [this, reply](const httplib::Request& req, httplib::Response& res) {
        record(req);
        // Parsing without exceptions turns a malformed body into a non-object, which yields no
        // skill_name; any name without a set answer gets 404.
        ordered_json body = ordered_json::parse(req.body, nullptr, false);
        std::string name = body.is_object() ? body.value("skill_name", "") : "";
        std::lock_guard lock(mutex_);
        auto it = downloads_.find(name);
        reply(res, it != downloads_.end() ? it->second : Answer{404, {{"detail", "not found"}}});
      });
}

}  // namespace quorvan::testing
