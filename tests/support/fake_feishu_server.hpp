// A stand-in for the Feishu open platform on 127.0.0.1, enough for the SDK:
// the tenant token, the long connection's endpoint and its WebSocket (events
// are pushed as the service's binary frames), the bot's own info, sending
// and replying to messages, and message resources (attachments). Every HTTP
// request is recorded.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_http_server.hpp"
#include "util/json_util.hpp"

namespace quorvan::testing {

class FakeFeishuServer : public FakeHttpServer {
 public:
  static constexpr const char* kBotOpenId = "ou_bot0000000000000000000000000000";

  FakeFeishuServer();
  ~FakeFeishuServer() override;

  // The HTTP side and the WebSocket listener.
  void start_all();
  void stop_all();

  // The code the endpoint request answers with (0: a connection is offered).
  void set_endpoint_code(int code, const std::string& msg = "");
  // The token endpoint answers with HTTP `status` and `body` instead of a
  // token (status 0: a token again).
  void set_token_failure(int status, const std::string& body);
  // The bytes served for a message resource key.
  void set_resource(const std::string& key, const std::string& bytes);

  // Pushes one event (the JSON of an event of schema 2.0) to every connected
  // client; false when none is connected.
  bool push_event(const ordered_json& event);
  // An im.message.receive_v1 event of a user's message.
  static ordered_json message_event(const std::string& message_id, const std::string& open_id,
                                    const std::string& message_type, const ordered_json& content,
                                    const std::string& chat_type = "p2p",
                                    const ordered_json& mentions = ordered_json::array());
  // Waits up to `seconds` until a client is connected.
  bool wait_connected(int seconds) const;

  // The messages sent or replied (request bodies, with "path" added).
  std::vector<ordered_json> sent_messages() const;
  int token_requests() const;

 protected:
  void routes(httplib::Server& server) override;

 private:
  void accept_loop();
  void serve_client(int fd);

  int ws_listener_ = -1;
  int ws_port_ = 0;
  std::thread ws_thread_;
  std::vector<std::thread> client_threads_;
  std::vector<int> clients_;
  std::atomic<bool> stopping_{false};
  int endpoint_code_ = 0;
  int token_status_ = 0;
  std::string token_body_;
  std::string endpoint_msg_;
  std::map<std::string, std::string> resources_;
  std::atomic<int> next_message_{1};
  std::atomic<long> seq_{1};
};

}  // namespace quorvan::testing
