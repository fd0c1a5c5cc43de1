/*
 * Fakes a chat service for bot tests. An HTTP server answers the token, endpoint, bot info,
 * message send and resource routes, and a separate loopback WebSocket listener accepts long
 * connections. start_all opens the listener and its accept thread before starting the HTTP server,
 * and the endpoint route hands out that listener's port. push_event wraps an event in a
 * protobuf-style frame inside a binary WebSocket frame and writes it to every connected client.
 * Clients, threads and scripted answers share mutex_, and stop_all shuts sockets down so blocked
 * threads wake and can be joined.
 */
#include "support/fake_feishu_server.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>

namespace quorvan::testing {

namespace {

// Protocol buffers, the little the service's frame needs.
void varint(std::string& out, std::uint64_t v) {
  // Writes 7 bits per byte, low bits first, with the top bit set on every byte but the last; e.g.
  // 300 becomes 0xAC 0x02.
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}
void field_varint(std::string& out, int field, std::uint64_t v) {
  // The tag is the field number shifted left by 3, with wire type 0 for varints.
  varint(out, static_cast<std::uint64_t>(field) << 3);
  varint(out, v);
}
void field_bytes(std::string& out, int field, const std::string& bytes) {
  // Wire type 2 marks length-delimited data: tag, byte count, then the bytes.
  varint(out, (static_cast<std::uint64_t>(field) << 3) | 2);
  varint(out, bytes.size());
  out += bytes;
}

// The frame of one event: SeqID, LogID, service, method 1 (data), headers,
// payload.
std::string event_frame(long seq, const std::string& message_id, const std::string& payload) {
  std::string frame;
  field_varint(frame, 1, static_cast<std::uint64_t>(seq));
  field_varint(frame, 2, 0);
  field_varint(frame, 3, 1);
  field_varint(frame, 4, 1);
  for (const auto& [k, v] :
       std::vector<std::pair<std::string, std::string>>{{"type", "event"},
                                                        {"message_id", message_id},
                                                        {"sum", "1"},
                                                        {"seq", "0"},
                                                        {"trace_id", "trace"}}) {
    // Each header is a nested key/value message, appended as its own field 5 entry.
    std::string header;
    field_bytes(header, 1, k);
    field_bytes(header, 2, v);
    field_bytes(frame, 5, header);
  }
  field_bytes(frame, 8, payload);
  return frame;
}

// One unmasked binary WebSocket frame (server to client).
std::string ws_binary(const std::string& data) {
  std::string out;
  // 0x82 sets FIN and the binary opcode; the mask bit stays clear because frames from a server are
  // unmasked.
  out += static_cast<char>(0x82);
  // Under 126 bytes the length fits the second byte; up to 65535 it uses marker 126 and two
  // big-endian bytes; larger sizes use 127 and eight bytes. E.g. 300 bytes gives 126, 0x01, 0x2C.
  if (data.size() < 126) {
    out += static_cast<char>(data.size());
  } else if (data.size() < 65536) {
    out += static_cast<char>(126);
    out += static_cast<char>((data.size() >> 8) & 0xFF);
    out += static_cast<char>(data.size() & 0xFF);
  } else {
    out += static_cast<char>(127);
    for (int i = 7; i >= 0; --i) out += static_cast<char>((data.size() >> (8 * i)) & 0xFF);
  }
  return out + data;
}

bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string accept_key(const std::string& key) {
  // The handshake answer is the base64 of SHA-1 over the client key plus a fixed string from the
  // WebSocket protocol; the 20-byte digest encodes to 28 characters, which fits the 64-byte
  // buffer.
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char encoded[64];
  const int n = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(n));
}

}  // namespace

FakeFeishuServer::FakeFeishuServer() = default;

FakeFeishuServer::~FakeFeishuServer() {
  stop_all();
}

void FakeFeishuServer::start_all() {
  ws_listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed port makes the kernel pick a free one, which getsockname reads back.
  if (::bind(ws_listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(ws_listener_, 16) != 0)
    throw std::runtime_error("fake Feishu: cannot listen");
  socklen_t len = sizeof addr;
  ::getsockname(ws_listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  ws_port_ = ntohs(addr.sin_port);
  ws_thread_ = std::thread([this] { accept_loop(); });
  // The HTTP server starts last, so the endpoint route cannot hand out a port before the listener
  // exists.
  start();
}

void FakeFeishuServer::stop_all() {
  stop();
  // stop() runs on every call, but only the first call does the WebSocket teardown, so the
  // destructor's call after an explicit stop_all does nothing more.
  if (stopping_.exchange(true)) return;
  // Shutting down the listener, and later each client socket, wakes threads blocked in poll or
  // recv so the joins can return.
  if (ws_listener_ >= 0) ::shutdown(ws_listener_, SHUT_RDWR);
  if (ws_thread_.joinable()) ws_thread_.join();
  if (ws_listener_ >= 0) ::close(ws_listener_);
  {
    std::lock_guard lock(mutex_);
    for (int fd : clients_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : client_threads_)
    if (t.joinable()) t.join();
}

void FakeFeishuServer::accept_loop() {
  while (!stopping_) {
    pollfd p{ws_listener_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const int fd = ::accept4(ws_listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    // The acceptor thread is joined before stop_all iterates client_threads_, so no thread is
    // added during the joins.
    client_threads_.emplace_back([this, fd] { serve_client(fd); });
  }
}

void FakeFeishuServer::serve_client(int fd) {
  // The opening handshake.
  std::string request;
  char buffer[4096];
  // Reads until the blank line that ends the HTTP headers; if the peer closes first, the client is
  // dropped without a handshake.
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      ::close(fd);
      return;
    }
    request.append(buffer, static_cast<std::size_t>(n));
  }
  std::string key;
  // Both header spellings are tried; if both appear, the lowercase one wins because it is searched
  // last.
  for (const char* name : {"Sec-WebSocket-Key: ", "sec-websocket-key: "}) {
    const auto at = request.find(name);
    if (at != std::string::npos) {
      const auto start = at + std::string(name).size();
      key = request.substr(start, request.find("\r\n", start) - start);
    }
  }
  write_all(fd,
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: " +
                accept_key(key) + "\r\n\r\n");
  {
    // The fd becomes visible to push_event only after the 101 answer is written, so no event frame
    // can come before the handshake reply.
    std::lock_guard lock(mutex_);
    clients_.push_back(fd);
  }
  // The client's frames (acknowledgements, pings) are read and dropped.
  while (!stopping_) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
  }
  // The fd leaves clients_ under the lock before it is closed, so push_event cannot pick up a
  // closed descriptor.
  std::lock_guard lock(mutex_);
  std::erase(clients_, fd);
  ::close(fd);
}

bool FakeFeishuServer::wait_connected(int seconds) const {
  // Checks every 10 ms until some client has completed the handshake or the deadline passes; with
  // 0 seconds it returns false without checking.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    {
      std::lock_guard lock(mutex_);
      if (!clients_.empty()) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool FakeFeishuServer::push_event(const ordered_json& event) {
  // The id uses the current sequence number, and the post-increment puts that same number in the
  // frame, so id evt_0 goes with seq 0.
  const std::string id = "evt_" + std::to_string(seq_.load());
  const std::string frame = ws_binary(event_frame(seq_++, id, event.dump()));
  std::lock_guard lock(mutex_);
  bool any = false;
  // The write comes before the ||, so every client is written even after one fails; the result is
  // true if any write completed and false with no clients.
  for (int fd : clients_) any = write_all(fd, frame) || any;
  return any;
}

ordered_json FakeFeishuServer::message_event(
    const std::string& message_id, const std::string& open_id, const std::string& message_type,
    const ordered_json& content, const std::string& chat_type, const ordered_json& mentions) {
  // content is embedded as its serialized text, not as a nested object.
  ordered_json message = {{"message_id", message_id},  {"chat_id", "oc_chat"},
                          {"chat_type", chat_type},    {"message_type", message_type},
                          {"content", content.dump()}, {"create_time", "1700000000000"}};
  if (!mentions.empty()) message["mentions"] = mentions;
  // The event id is derived from message_id, so two events built for the same message share an
  // event id.
  return {{"schema", "2.0"},
          {"header",
           {{"event_id", "ev_" + message_id},
            {"event_type", "im.message.receive_v1"},
            {"create_time", "1700000000000"},
            {"token", ""},
            {"app_id", "cli_0123456789abcdef"},
            {"tenant_key", "t"}}},
          {"event",
           {{"sender",
             {{"sender_id", {{"open_id", open_id}, {"union_id", "on_x"}, {"user_id", "u"}}},
              {"sender_type", "user"},
              {"tenant_key", "t"}}},
            {"message", message}}}};
}

void FakeFeishuServer::set_endpoint_code(int code, const std::string& msg) {
  std::lock_guard lock(mutex_);
  endpoint_code_ = code;
  endpoint_msg_ = msg;
}

void FakeFeishuServer::set_token_failure(int status, const std::string& body) {
  std::lock_guard lock(mutex_);
  token_status_ = status;
  token_body_ = body;
}

void FakeFeishuServer::set_resource(const std::string& key, const std::string& bytes) {
  std::lock_guard lock(mutex_);
  resources_[key] = bytes;
}

// Keeps POSTs whose path starts with the message route, which covers both new messages and
// replies; it adds the path so tests can tell them apart and skips bodies that are not JSON
// objects.
std::vector<ordered_json> FakeFeishuServer::sent_messages() const {
  std::vector<ordered_json> out;
  for (const auto& r : requests()) {
    if (r.method != "POST" || r.path.rfind("/open-apis/im/v1/messages", 0) != 0) continue;
    ordered_json body = r.json();
    if (!body.is_object()) continue;
    body["path"] = r.path;
    out.push_back(std::move(body));
  }
  return out;
}

// Counts requests on any path containing tenant_access_token, including those answered with a
// scripted failure.
int FakeFeishuServer::token_requests() const {
  int n = 0;
  for (const auto& r : requests())
    if (r.path.find("tenant_access_token") != std::string::npos) ++n;
  return n;
}

void FakeFeishuServer::routes(httplib::Server& server) {
  // Replies are written in pieces: without this, Nagle's algorithm and the
  // client's delayed acknowledgement add some 40 ms to every request.
  server.set_tcp_nodelay(true);
  auto json = [](httplib::Response& res, const ordered_json& body) {
    res.set_content(body.dump(), "application/json");
  };
  server.Post("/open-apis/auth/v3/tenant_access_token/internal", [this, json](
                                                                     const httplib::Request& req,
                                                                     httplib::Response& res) {
    record(req);
    {
      std::lock_guard lock(mutex_);
      // After set_token_failure with a nonzero status, every token request gets that status and
      // raw body until the status is set back to 0.
      if (token_status_ != 0) {
        res.status = token_status_;
        res.set_content(token_body_, "application/json");
        return;
      }
    }
    json(res, {{"code", 0}, {"msg", "ok"}, {"tenant_access_token", "t-fake"}, {"expire", 7200}});
  });
  server.Post("/callback/ws/endpoint", [this, json](const httplib::Request& req,
                                                    httplib::Response& res) {
    record(req);
    std::lock_guard lock(mutex_);
    // A nonzero code gives an error answer inside a normal 200 reply, with empty data.
    if (endpoint_code_ != 0) {
      json(res,
           {{"code", endpoint_code_}, {"msg", endpoint_msg_}, {"data", ordered_json::object()}});
      return;
    }
    // The URL points back to this fake's own WebSocket listener.
    json(res,
         {{"code", 0},
          {"msg", "ok"},
          {"data",
           {{"URL", "ws://127.0.0.1:" + std::to_string(ws_port_) + "/ws?device_id=d1&service_id=1"},
            {"ClientConfig",
             {{"PingInterval", 120},
              {"ReconnectCount", -1},
              {"ReconnectInterval", 1},
              {"ReconnectNonce", 0}}}}}});
  });
  server.Get(
      "/open-apis/bot/v3/info", [this, json](const httplib::Request& req, httplib::Response& res) {
        record(req);
        json(res,
             {{"code", 0}, {"msg", "ok"}, {"bot", {{"open_id", kBotOpenId}, {"app_name", "bot"}}}});
      });
  // Each new message or reply gets the next id from one shared counter: om_sent0, om_sent1 and so
  // on.
  auto sent = [this, json](const httplib::Request& req, httplib::Response& res) {
    record(req);
    json(res, {{"code", 0},
               {"msg", "success"},
               {"data", {{"message_id", "om_sent" + std::to_string(next_message_++)}}}});
  };
  server.Post("/open-apis/im/v1/messages", sent);
  server.Post(R"(/open-apis/im/v1/messages/([^/]+)/reply)", sent);
  server.Get(R"(/open-apis/im/v1/messages/([^/]+)/resources/([^/]+))",
             [this](const httplib::Request& req, httplib::Response& res) {
               record(req);
               std::lock_guard lock(mutex_);
               // matches[2] is the second capture, the resource key; the message id in matches[1]
               // is not checked.
               auto it = resources_.find(req.matches[2]);
               if (it == resources_.end()) {
                 res.status = 404;
                 res.set_content(R"({"code":234003,"msg":"file not found"})", "application/json");
                 return;
               }
               res.set_content(it->second, "application/octet-stream");
             });
}

}  // namespace quorvan::testing
