// Common ground of the small fake HTTP servers used by the skill tests: an
// httplib server on 127.0.0.1 that runs on its own thread and records every
// request.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_llm_server.hpp"

namespace httplib {
class Server;
struct Request;
}  // namespace httplib

namespace quorvan::testing {

class FakeHttpServer {
 public:
  FakeHttpServer();
  virtual ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  // Binds 127.0.0.1 on a free port and serves on a thread.
  void start();
  void stop();
  int port() const { return port_; }
  // "http://127.0.0.1:<port>".
  std::string origin() const;

  std::vector<RecordedRequest> requests() const;
  void clear_requests();

 protected:
  // Registers the routes on `server` before it starts.
  virtual void routes(httplib::Server& server) = 0;
  void record(const httplib::Request& request);
  mutable std::mutex mutex_;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::vector<RecordedRequest> requests_;
};

}  // namespace quorvan::testing
