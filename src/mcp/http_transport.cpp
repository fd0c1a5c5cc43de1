/*
 * Carries JSON-RPC messages to one MCP server over HTTP. send() POSTs each message through post(),
 * which reads the body either as one JSON document or as an SSE stream; every message found goes
 * through deliver() to the client's handler. An Exchange tracks one POST, including whether its
 * request's answer has been seen, and resume() reopens a cut SSE stream with GET and
 * Last-Event-ID. After set_protocol_version, a listener thread keeps a GET stream open for
 * messages the server sends on its own. close() stops that thread and ends the session with
 * DELETE, while session_id_ and protocol_version_ are shared under mutex_.
 */
#include "mcp/http_transport.hpp"

#include <algorithm>

#include "config/masking.hpp"
#include "mcp/mcp_error.hpp"
#include "mcp/sse_reader.hpp"
#include "util/http.hpp"
#include "util/json_bounds.hpp"
#include "util/logger.hpp"
#include "util/utf8.hpp"

namespace quorvan::mcp {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The wait between reconnections when no retry field set one, and the most any wait may be.
constexpr milliseconds kDefaultRetry{1000};
constexpr milliseconds kMaxRetry{30000};
// Resumptions of one request's stream before giving up.
constexpr int kMaxResumptions = 5;

}  // namespace

// One POST and what came back for it.
struct HttpTransport::Exchange {
  // Holds a request's id only. answered turns true once a message with this id and no method
  // passes through deliver.
  json request_id;  // null for notifications and responses
  bool answered = false;
  // The body's kind, decided by its first byte: '{' or '[' is JSON.
  enum class Kind { Unknown, Json, Sse } kind = Kind::Unknown;
  std::string json_body;
  std::unique_ptr<SseReader> sse;
  std::string last_event_id;
  std::optional<long> retry_ms;
};

HttpTransport::HttpTransport(ServerConfig config) : config_(std::move(config)) {}

HttpTransport::~HttpTransport() {
  close();
}

std::string HttpTransport::session_id() const {
  std::lock_guard lock(mutex_);
  return session_id_;
}

void HttpTransport::start(MessageHandler on_message, CloseHandler on_closed) {
  on_message_ = std::move(on_message);
  on_closed_ = std::move(on_closed);
}

void HttpTransport::set_protocol_version(const std::string& version) {
  {
    std::lock_guard lock(mutex_);
    protocol_version_ = version;
    // The listener starts at most once, and never after close().
    if (listener_.joinable() || closed_) return;
  }
  listener_ = std::thread([this] { listen(); });
}

void HttpTransport::deliver(const std::string& data, Exchange* exchange) {
  // The depth scan runs on the raw text, so an over-deep message is refused without being parsed.
  if (find_nesting_over(data, MAX_JSON_DEPTH)) {
    throw McpError("MCP server '" + config_.name + "' sent a message nested deeper than " +
                   std::to_string(MAX_JSON_DEPTH) + " levels");
  }
  json message;
  try {
    message = json::parse(data);
  } catch (const std::exception&) {
    throw McpError("MCP server '" + config_.name + "' sent something other than JSON-RPC");
  }
  if (exchange && !exchange->request_id.is_null()) {
    // A message with the same id that carries a method is a server request rather than the answer,
    // so it does not count.
    auto answers = [&](const json& m) {
      return m.is_object() && m.contains("id") && m["id"] == exchange->request_id &&
             !m.contains("method");
    };
    if (message.is_array()) {
      // In a batch any element can be the answer, and answered never turns back to false.
      for (const auto& m : message) exchange->answered = exchange->answered || answers(m);
    } else {
      exchange->answered = exchange->answered || answers(message);
    }
  }
  if (on_message_) on_message_(message);
}

void HttpTransport::post(const json& message, Exchange& exchange, milliseconds timeout,
                         const CancelToken& cancel) {
  http::Request request;
  request.method = "POST";
  request.url = config_.url;
  request.body = message.dump(-1, ' ', false, json::error_handler_t::replace);
  request.headers = {{"Content-Type", "application/json"},
                     {"Accept", "application/json, text/event-stream"}};
  {
    std::lock_guard lock(mutex_);
    if (!session_id_.empty()) request.headers.emplace_back("Mcp-Session-Id", session_id_);
    if (!protocol_version_.empty()) {
      request.headers.emplace_back("MCP-Protocol-Version", protocol_version_);
    }
  }
  for (const auto& [k, v] : config_.headers) request.headers.emplace_back(k, v);
  request.total_timeout = timeout;
  request.max_body_bytes = MAX_MESSAGE_BYTES;
  request.follow_redirects = false;

  exchange.sse = std::make_unique<SseReader>(
      [this, &exchange](const SseEvent& event) {
        if (event.event == "message" && !event.data.empty()) deliver(event.data, &exchange);
      },
      MAX_MESSAGE_BYTES);
  auto on_body = [&](std::string_view piece) {
    if (exchange.kind == Exchange::Kind::Unknown) {
      const auto first = piece.find_first_not_of(" \t\r\n");
      // Leading white space does not decide the kind: an all-blank piece is dropped and the next
      // piece is looked at.
      if (first == std::string_view::npos) return;
      exchange.kind =
          piece[first] == '{' || piece[first] == '[' ? Exchange::Kind::Json : Exchange::Kind::Sse;
    }
    if (exchange.kind == Exchange::Kind::Json) {
      // The JSON body is bounded here as it grows; SSE messages are bounded by the reader's own
      // limit.
      if (exchange.json_body.size() + piece.size() > MAX_MESSAGE_BYTES) {
        throw McpError("MCP server '" + config_.name + "' sent a message larger than " +
                       std::to_string(MAX_MESSAGE_BYTES >> 20) + " MiB");
      }
      exchange.json_body.append(piece);
    } else {
      exchange.sse->feed(piece);
      // These are copied after every piece, so a stream cut mid-way leaves the exchange ready for
      // resume().
      exchange.last_event_id = exchange.sse->last_event_id();
      exchange.retry_ms = exchange.sse->retry_ms();
    }
  };
  http::Response response;
  try {
    response = http::perform_streaming(request, on_body, cancel);
  } catch (const http::HttpError& e) {
    if (e.kind() == http::HttpError::Kind::Timeout) {
      throw McpTimeout("MCP server '" + config_.name + "' did not answer in time");
    }
    if (e.kind() == http::HttpError::Kind::TooLarge) {
      // MAX_MESSAGE_BYTES >> 20 states the limit in whole MiB, rounded down.
      throw McpError("MCP server '" + config_.name + "' sent a message larger than " +
                     std::to_string(MAX_MESSAGE_BYTES >> 20) + " MiB");
    }
    // A stream cut after events with ids can be resumed; the caller decides.
    if (exchange.kind == Exchange::Kind::Sse) return;
    // Any other failure before the body proved to be SSE is reported as unreachable. URL user info
    // and configured secret values are removed from the text.
    throw McpDisconnected("MCP server '" + config_.name + "' cannot be reached: " +
                          scrub(config::strip_url_userinfo(e.what()), config_.secret_values()));
  }
  // Any non-empty session id in a response replaces the stored one and is sent with every later
  // request.
  if (auto id = response.header("mcp-session-id"); id && !id->empty()) {
    std::lock_guard lock(mutex_);
    session_id_ = *id;
  }
  // 202 carries no body to read, so the exchange stays unanswered and send() returns.
  if (response.status == 202) return;
  // A 404 counts as the session's end only once a session exists; before that it is an ordinary
  // HTTP error.
  if (response.status == 404 && !session_id().empty()) {
    throw McpDisconnected("MCP server '" + config_.name + "' ended the session");
  }
  if (!response.ok()) {
    // An error status may still carry a JSON-RPC error for the request.
    if (!response.body.empty()) {
      try {
        const json body = json::parse(response.body);
        if (body.is_object() && body.contains("error") && !exchange.request_id.is_null()) {
          json answer = body;
          // The body's id is replaced with the request's id so the client can match the error to
          // the waiting request.
          answer["id"] = exchange.request_id;
          deliver(answer.dump(), &exchange);
          return;
        }
      } catch (const std::exception&) {
      }
    }
    throw McpError("MCP server '" + config_.name + "' answered HTTP " +
                   std::to_string(response.status));
  }
  if (exchange.kind == Exchange::Kind::Json && !exchange.json_body.empty()) {
    deliver(exchange.json_body, &exchange);
  }
}

void HttpTransport::resume(Exchange& exchange, Clock::time_point deadline,
                           const CancelToken& cancel) {
  // Each round waits, reconnects with Last-Event-ID and reads until the answer appears or the
  // stream ends. It stops with an error on a missing event id, after kMaxResumptions tries, or
  // when the wait would reach the deadline.
  for (int attempt = 0; !exchange.answered; ++attempt) {
    if (exchange.last_event_id.empty()) {
      throw McpDisconnected("MCP server '" + config_.name +
                            "' cut the answer's stream and gave no event id to resume it");
    }
    if (attempt >= kMaxResumptions) {
      throw McpDisconnected("MCP server '" + config_.name + "' cut the answer's stream " +
                            std::to_string(kMaxResumptions) + " times");
    }
    // Example: with no retry field the wait is 1000 ms, and a retry of 45000 ms is capped to 30000
    // ms.
    milliseconds wait = exchange.retry_ms ? milliseconds(*exchange.retry_ms) : kDefaultRetry;
    wait = std::min(wait, kMaxRetry);
    if (Clock::now() + wait >= deadline) {
      throw McpTimeout("MCP server '" + config_.name + "' did not answer in time");
    }
    if (cancel.wait_for(wait)) throw Cancelled();
    resumptions_.fetch_add(1);
    QLOG_INFO("MCP server '{}': resuming a cut stream after event {}", config_.name,
              exchange.last_event_id);

    http::Request request;
    request.method = "GET";
    request.url = config_.url;
    request.headers = {{"Accept", "text/event-stream"}, {"Last-Event-ID", exchange.last_event_id}};
    {
      std::lock_guard lock(mutex_);
      if (!session_id_.empty()) request.headers.emplace_back("Mcp-Session-Id", session_id_);
      if (!protocol_version_.empty()) {
        request.headers.emplace_back("MCP-Protocol-Version", protocol_version_);
      }
    }
    for (const auto& [k, v] : config_.headers) request.headers.emplace_back(k, v);
    // Each GET gets only what is left of the send's overall deadline.
    request.total_timeout = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    request.follow_redirects = false;
    // The answer ends this stream's use: stop reading once it is in.
    struct Answered {};
    SseReader reader(
        [&](const SseEvent& event) {
          if (event.event == "message" && !event.data.empty()) deliver(event.data, &exchange);
        },
        MAX_MESSAGE_BYTES);
    try {
      http::Response response = http::perform_streaming(
          request,
          [&](std::string_view piece) {
            reader.feed(piece);
            // An event without an id leaves the previous one in place, so a later cut resumes from
            // the last id actually seen.
            if (!reader.last_event_id().empty()) exchange.last_event_id = reader.last_event_id();
            if (reader.retry_ms()) exchange.retry_ms = reader.retry_ms();
            // Throwing from the body callback is how the read is abandoned; the catch below turns
            // it into a normal return.
            if (exchange.answered) throw Answered{};
          },
          cancel);
      // A refused GET ends resumption; a stream that ends cleanly without the answer leads to
      // another round.
      if (!response.ok()) {
        throw McpDisconnected("MCP server '" + config_.name +
                              "' refused to resume the stream (HTTP " +
                              std::to_string(response.status) + ")");
      }
    } catch (const Answered&) {
      return;
    } catch (const http::HttpError& e) {
      // A time-out is final; any other HTTP error counts as one more cut.
      if (e.kind() == http::HttpError::Kind::Timeout) {
        throw McpTimeout("MCP server '" + config_.name + "' did not answer in time");
      }
      // Cut again: try once more.
    }
  }
}

void HttpTransport::send(const json& message, milliseconds timeout, const CancelToken& cancel) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) throw McpDisconnected("MCP server '" + config_.name + "' is closed");
  }
  // The deadline is fixed before posting, so resumptions get only the time the POST left over.
  const auto deadline = Clock::now() + timeout;
  Exchange exchange;
  if (message.is_object() && message.contains("method") && message.contains("id")) {
    exchange.request_id = message["id"];
  }
  try {
    post(message, exchange, timeout, cancel);
    if (exchange.request_id.is_null() || exchange.answered) return;
    // An unanswered SSE body, whether it was cut or ended, is resumed within the remaining
    // deadline.
    if (exchange.kind == Exchange::Kind::Sse) resume(exchange, deadline, cancel);
  } catch (const McpDisconnected& e) {
    // The connection's end, reported like a program's exit.
    if (on_closed_) on_closed_(e.what());
    throw;
  }
  // A JSON body or 202 without the answer: it may still come on the GET stream.
}

void HttpTransport::listen() {
  std::string last_id;
  // last_id and wait persist across reconnections. Each GET resumes after the last event seen and
  // waits as long as the server's latest retry asked, capped at kMaxRetry.
  milliseconds wait = kDefaultRetry;
  const CancelToken stop = stop_.token();
  int failures = 0;
  while (!stop.cancelled()) {
    http::Request request;
    request.method = "GET";
    request.url = config_.url;
    request.headers = {{"Accept", "text/event-stream"}};
    {
      std::lock_guard lock(mutex_);
      if (!session_id_.empty()) request.headers.emplace_back("Mcp-Session-Id", session_id_);
      if (!protocol_version_.empty()) {
        request.headers.emplace_back("MCP-Protocol-Version", protocol_version_);
      }
    }
    if (!last_id.empty()) request.headers.emplace_back("Last-Event-ID", last_id);
    for (const auto& [k, v] : config_.headers) request.headers.emplace_back(k, v);
    request.follow_redirects = false;
    SseReader reader(
        [&](const SseEvent& event) {
          if (event.event == "message" && !event.data.empty()) deliver(event.data, nullptr);
        },
        MAX_MESSAGE_BYTES);
    try {
      http::Response response = http::perform_streaming(
          request,
          [&](std::string_view piece) {
            reader.feed(piece);
            // Any received data resets the count, so only more than kMaxResumptions failures in a
            // row without data stop the listener.
            failures = 0;
          },
          stop);
      if (!reader.last_event_id().empty()) last_id = reader.last_event_id();
      if (reader.retry_ms()) wait = std::min(milliseconds(*reader.retry_ms()), kMaxRetry);
      // No stream offered (405) or refused: the server only answers POSTs.
      if (!response.ok()) return;
    } catch (const Cancelled&) {
      return;
    } catch (const std::exception& e) {
      if (!reader.last_event_id().empty()) last_id = reader.last_event_id();
      if (++failures > kMaxResumptions) {
        QLOG_WARNING("MCP server '{}': its message stream stopped: {}", config_.name,
                     scrub(e.what(), config_.secret_values()));
        return;
      }
    }
    if (stop.wait_for(wait)) return;
  }
}

void HttpTransport::close() {
  std::string session;
  {
    std::lock_guard lock(mutex_);
    // closed_ makes close() run once and keeps send() and set_protocol_version from starting work
    // afterwards.
    if (closed_) return;
    closed_ = true;
    session = session_id_;
  }
  stop_.cancel();
  if (listener_.joinable()) listener_.join();
  if (session.empty()) return;
  http::Request request;
  request.method = "DELETE";
  request.url = config_.url;
  request.headers = {{"Mcp-Session-Id", session}};
  {
    std::lock_guard lock(mutex_);
    if (!protocol_version_.empty()) {
      request.headers.emplace_back("MCP-Protocol-Version", protocol_version_);
    }
  }
  for (const auto& [k, v] : config_.headers) request.headers.emplace_back(k, v);
  // Short fixed time-outs keep close() and the destructor from blocking long on a server that does
  // not answer.
  request.total_timeout = milliseconds(2000);
  request.connect_timeout = milliseconds(2000);
  try {
    http::perform(request);
  } catch (const std::exception&) {
    // The session ends with the server's own time-out then.
  }
}

}  // namespace quorvan::mcp
