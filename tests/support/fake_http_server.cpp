#include "support/fake_http_server.hpp"

#include <httplib.h>

#include <cctype>
#include <chrono>
#include <stdexcept>

namespace quorvan::testing {

FakeHttpServer::FakeHttpServer() = default;

FakeHttpServer::~FakeHttpServer() {
  stop();
}

void FakeHttpServer::start() {
  // After stop() resets server_, start() may run again.
  if (server_) throw std::logic_error("fake server already started");
  server_ = std::make_unique<httplib::Server>();
  routes(*server_);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    server_.reset();
    throw std::runtime_error("fake server could not bind 127.0.0.1");
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() before the accept loop runs would not end it: wait until it runs.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void FakeHttpServer::stop() {
  if (!server_) return;
  server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

std::string FakeHttpServer::origin() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakeHttpServer::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void FakeHttpServer::record(const httplib::Request& req) {
  RecordedRequest r;
  r.method = req.method;
  // The target keeps the query string; header names are lowercased so RecordedRequest::header can
  // match them in any case.
  r.path = req.target.empty() ? req.path : req.target;
  r.body = req.body;
  for (const auto& [name, value] : req.headers) {
    std::string key = name;
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers[key] = value;
  }
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(r));
}

}  // namespace quorvan::testing
