/*
 * Runs JSON-RPC requests against one MCP server over a Transport and matches the answers that
 * arrive on the transport's threads. Each request registers a Pending entry in pending_ under
 * mutex_, keyed by a fresh integer id. It sends, then waits on cv_ until on_response or a
 * cancellation notification marks it done, the connection closes, the caller cancels or its
 * deadline passes. on_message sorts incoming traffic into responses, server requests and
 * notifications; on_closed and close() clear open_, which ends every wait.
 */
#include "mcp/client.hpp"

#include "mcp/mcp_error.hpp"
#include "mcp/server_config.hpp"
#include "util/logger.hpp"
#include "util/utf8.hpp"
#include "util/version_info.hpp"

namespace quorvan::mcp {
namespace {

using Clock = std::chrono::steady_clock;

// tools/list pages followed at most (a server whose cursor never ends).
constexpr int kMaxPages = 100;

std::string id_text(const json& id) {
  return id.is_string() ? id.get<std::string>() : id.dump();
}

}  // namespace

bool is_supported_protocol_version(const std::string& version) {
  return version == "2025-11-25" || version == "2025-06-18";
}

McpClient::McpClient(std::string server_name, std::unique_ptr<Transport> transport,
                     std::chrono::milliseconds timeout, std::vector<std::string> secrets)
    : name_(std::move(server_name)),
      transport_(std::move(transport)),
      timeout_(timeout),
      secrets_(std::move(secrets)) {}

McpClient::~McpClient() {
  close();
}

std::string McpClient::clean(std::string text) const {
  return scrub(std::move(text), secrets_);
}

void McpClient::connect(const CancelToken& cancel) {
  {
    std::lock_guard lock(mutex_);
    open_ = true;
    close_reason_.clear();
  }
  transport_->start([this](const json& m) { on_message(m); },
                    [this](const std::string& reason) { on_closed(reason); });
  json params = {{"protocolVersion", PROTOCOL_VERSION},
                 {"capabilities", json::object()},
                 {"clientInfo", {{"name", "quorvan"}, {"version", program_version()}}}};
  // initialize goes through the ordinary request path, so it has the same time-out, cancellation
  // and disconnection errors.
  const json result = request("initialize", std::move(params), cancel);
  ServerInfo info;
  info.protocol_version = result.value("protocolVersion", "");
  if (!is_supported_protocol_version(info.protocol_version)) {
    throw McpError("MCP server '" + name_ + "' speaks protocol version '" +
                   clean(info.protocol_version) + "'; supported are 2025-11-25 and 2025-06-18");
  }
  if (auto it = result.find("serverInfo"); it != result.end() && it->is_object()) {
    info.name = it->value("name", "");
    info.version = it->value("version", "");
  }
  if (auto it = result.find("capabilities"); it != result.end() && it->is_object()) {
    info.capabilities = *it;
  }
  if (auto it = result.find("instructions"); it != result.end() && it->is_string()) {
    info.instructions = it->get<std::string>();
  }
  transport_->set_protocol_version(info.protocol_version);
  {
    std::lock_guard lock(mutex_);
    info_ = info;
  }
  notify("notifications/initialized", json::object());
}

ServerInfo McpClient::server_info() const {
  std::lock_guard lock(mutex_);
  return info_;
}

bool McpClient::connected() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::string McpClient::close_reason() const {
  std::lock_guard lock(mutex_);
  return close_reason_;
}

void McpClient::close() {
  {
    std::lock_guard lock(mutex_);
    // "closed" is recorded only when the client was open and no reason is set yet, so an earlier
    // cause such as the transport's own report is kept.
    if (open_ && close_reason_.empty()) close_reason_ = "closed";
    open_ = false;
  }
  cv_.notify_all();
  if (transport_) transport_->close();
}

void McpClient::ping(const CancelToken& cancel) {
  request("ping", json::object(), cancel);
}

std::vector<ToolInfo> McpClient::tools(const CancelToken& cancel) {
  {
    std::lock_guard lock(mutex_);
    // A cached list is returned without contacting the server; on_notification clears it on
    // tools/list_changed.
    if (tools_) return *tools_;
  }
  std::vector<ToolInfo> all;
  std::string cursor;
  for (int page = 0; page < kMaxPages; ++page) {
    json params = json::object();
    if (!cursor.empty()) params["cursor"] = cursor;
    const json result = request("tools/list", std::move(params), cancel);
    if (auto it = result.find("tools"); it != result.end() && it->is_array()) {
      for (const auto& item : *it) {
        // A tool that tool_from_json rejects is logged and left out; the rest of the page is kept.
        try {
          all.push_back(tool_from_json(item));
        } catch (const McpError& e) {
          QLOG_WARNING("MCP server '{}': {}", name_, e.what());
        }
      }
    }
    auto next = result.find("nextCursor");
    // Paging ends on a missing, non-string or empty nextCursor, or on one equal to the cursor just
    // sent, which would fetch the same page again. kMaxPages bounds every other case.
    if (next == result.end() || !next->is_string() || next->get<std::string>().empty()) break;
    if (next->get<std::string>() == cursor) break;
    cursor = next->get<std::string>();
  }
  // The cache is filled only after every page has arrived; an exception on any page leaves the
  // cache untouched.
  std::lock_guard lock(mutex_);
  tools_ = all;
  return all;
}

ToolCallResult McpClient::call_tool(const std::string& name, const json& arguments,
                                    const CancelToken& cancel, ProgressCallback on_progress) {
  json params = {{"name", name}, {"arguments", arguments.is_object() ? arguments : json::object()}};
  return call_result_from_json(
      request("tools/call", std::move(params), cancel, std::move(on_progress)));
}

void McpClient::notify(const std::string& method, json params) {
  json message = {{"jsonrpc", "2.0"}, {"method", method}};
  // Null params leave the member out. The caller has no token to pass here, so a notification
  // cannot be cancelled by the caller.
  if (!params.is_null()) message["params"] = std::move(params);
  transport_->send(message, timeout_, CancelToken{});
}

json McpClient::request(const std::string& method, json params, const CancelToken& cancel,
                        ProgressCallback on_progress) {
  auto pending = std::make_shared<Pending>();
  long long id = 0;
  {
    std::lock_guard lock(mutex_);
    if (!open_) {
      throw McpDisconnected("MCP server '" + name_ + "' is not connected" +
                            (close_reason_.empty() ? "" : ": " + close_reason_));
    }
    id = next_id_++;
    pending->deadline = Clock::now() + timeout_;
    pending->on_progress = std::move(on_progress);
    // The token is built from the id, e.g. id 7 gives "q7", so the tokens of concurrent requests
    // differ.
    if (pending->on_progress) pending->progress_token = "q" + std::to_string(id);
    pending_[id] = pending;
  }
  if (!pending->progress_token.empty()) {
    // A progress token needs an object to live in, so non-object params are replaced by {}.
    if (!params.is_object()) params = json::object();
    params["_meta"]["progressToken"] = pending->progress_token;
  }
  json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) message["params"] = std::move(params);

  // Forget removes the entry on every exit, whether by an answer or an exception. It is declared
  // before the unique_lock below, so that lock is released before its destructor locks mutex_
  // again.
  struct Forget {
    McpClient* client;
    long long id;
    ~Forget() {
      std::lock_guard lock(client->mutex_);
      client->pending_.erase(id);
    }
  } forget{this, id};

  // Telling the server of a cancellation is best effort: errors from notify are swallowed, so the
  // caller sees the original exception.
  auto cancel_remote = [&](const std::string& reason) {
    if (method == "initialize") return;  // never cancelled by the protocol's rules
    try {
      notify("notifications/cancelled", {{"requestId", id}, {"reason", reason}});
    } catch (const std::exception&) {
    }
  };

  try {
    transport_->send(message, timeout_, cancel);
  } catch (const Cancelled&) {
    // A send cut short by the caller or by the clock still tells the server to drop the request.
    cancel_remote("cancelled by the user");
    throw;
  } catch (const McpTimeout&) {
    cancel_remote("timed out");
    throw McpTimeout("MCP server '" + name_ + "' did not answer " + method + " within " +
                     std::to_string(timeout_.count() / 1000) + " s");
  } catch (const McpDisconnected& e) {
    // The transport's own account of the end (an exit status, the program's
    // last words) says more than the failed write; it is due any moment.
    std::unique_lock lock(mutex_);
    // Up to 500 ms is given for on_closed to clear open_ with the transport's reason. If that does
    // not happen, the write error itself becomes the close reason.
    cv_.wait_for(lock, std::chrono::milliseconds(500), [this] { return !open_; });
    if (open_) {
      open_ = false;
      close_reason_ = clean(e.what());
      throw;
    }
    throw McpDisconnected(about_server(name_, close_reason_));
  }

  std::unique_lock lock(mutex_);
  for (;;) {
    // Each round checks the answer, then the connection, then the caller's cancellation, then the
    // deadline. An answer that arrived just in time therefore wins over a close or a time-out.
    if (pending->done) break;
    if (!open_) {
      throw McpDisconnected(
          about_server(name_, close_reason_.empty() ? "closed the connection" : close_reason_));
    }
    if (cancel.cancelled()) {
      // The lock is dropped before notify, which sends through the transport while on_message
      // takes the same mutex on the transport's threads.
      lock.unlock();
      cancel_remote("cancelled by the user");
      throw Cancelled();
    }
    if (Clock::now() >= pending->deadline) {
      // protocol_note_ is copied while locked because on_message can change it. It explains a
      // time-out caused by a message the client could not match.
      std::string note = protocol_note_;
      lock.unlock();
      cancel_remote("timed out");
      throw McpTimeout("MCP server '" + name_ + "' did not answer " + method + " within " +
                       std::to_string(timeout_.count() / 1000) + " s" +
                       (note.empty() ? "" : " (" + note + ")"));
    }
    // The wait wakes at least every 50 ms, so a cancellation is noticed even when nothing notifies
    // cv_. The deadline is read again each round because progress notifications can move it.
    cv_.wait_until(lock, std::min(pending->deadline, Clock::now() + std::chrono::milliseconds(50)));
  }
  if (pending->error) {
    throw McpRemoteError(pending->error->first,
                         "MCP server '" + name_ + "' answered " + method +
                             " with an error: " + clean(pending->error->second));
  }
  return pending->result;
}

void McpClient::on_message(const json& message) {
  if (message.is_array()) {
    for (const auto& item : message) on_message(item);
    return;
  }
  if (!message.is_object()) return;
  const bool has_method = message.contains("method") && message["method"].is_string();
  const bool has_id = message.contains("id") && !message["id"].is_null();
  // A response has no method and carries a result or an error; a request has a method and a
  // non-null id; a notification has a method only. A message with an id but neither a method, a
  // result nor an error falls through to the protocol note.
  if (!has_method && (message.contains("result") || message.contains("error"))) {
    on_response(message);
  } else if (has_method && has_id) {
    on_server_request(message);
  } else if (has_method) {
    on_notification(message);
  } else {
    std::lock_guard lock(mutex_);
    protocol_note_ = "it sent a message that is neither a request, a response nor a notification";
  }
}

void McpClient::on_response(const json& message) {
  const json id = message.value("id", json(nullptr));
  std::lock_guard lock(mutex_);
  std::shared_ptr<Pending> pending;
  // Only integer ids can match, since request() issues long long ids; a string "7" counts as
  // unknown.
  if (id.is_number_integer()) {
    auto it = pending_.find(id.get<long long>());
    if (it != pending_.end()) pending = it->second;
  }
  if (!pending) {
    protocol_note_ = "it answered with an unknown id " + utf8_truncate(clean(id_text(id)), 40);
    QLOG_WARNING("MCP server '{}': {}", name_, protocol_note_);
    return;
  }
  if (auto err = message.find("error"); err != message.end() && err->is_object()) {
    // A missing code reads as 0 and a missing message as "unknown error". The text is cut with
    // utf8_truncate to a limit of 2000.
    const int code = err->value("code", 0);
    std::string text = err->value("message", std::string("unknown error"));
    pending->error = std::make_pair(code, utf8_truncate(text, 2000));
  } else {
    pending->result = message.value("result", json::object());
  }
  // done is set under the lock and cv_ is notified, so the waiting request wakes and sees the
  // whole answer.
  pending->done = true;
  cv_.notify_all();
}

void McpClient::on_server_request(const json& message) {
  const std::string method = message["method"].get<std::string>();
  json reply = {{"jsonrpc", "2.0"}, {"id", message["id"]}};
  if (method == "ping") {
    reply["result"] = json::object();
  } else if (method == "roots/list") {
    reply["result"] = {{"roots", json::array()}};
  } else {
    reply["error"] = {{"code", -32601}, {"message", "Method not found: " + method}};
  }
  try {
    // A failed reply is only logged, so nothing is thrown back into the transport's callback.
    transport_->send(reply, timeout_, CancelToken{});
  } catch (const std::exception& e) {
    QLOG_DEBUG("MCP server '{}': reply to {} not sent: {}", name_, method, clean(e.what()));
  }
}

void McpClient::on_notification(const json& message) {
  const std::string method = message["method"].get<std::string>();
  const json params = message.value("params", json::object());
  if (method == "notifications/tools/list_changed") {
    std::lock_guard lock(mutex_);
    tools_.reset();
  } else if (method == "notifications/progress" && params.is_object()) {
    const json token = params.value("progressToken", json(nullptr));
    // A non-string token is compared by its JSON text, e.g. 5 as "5", so it never equals a token
    // starting with "q".
    const std::string key = token.is_string() ? token.get<std::string>() : token.dump();
    std::shared_ptr<Pending> pending;
    {
      std::lock_guard lock(mutex_);
      for (auto& [id, p] : pending_) {
        if (p->progress_token == key) {
          pending = p;
          // Progress shows the server is working: the time-out starts again.
          p->deadline = Clock::now() + timeout_;
        }
      }
    }
    // The callback runs after the lock is released, so it may call back into the client without
    // locking mutex_ twice.
    if (pending && pending->on_progress) {
      Progress progress;
      if (auto it = params.find("progress"); it != params.end() && it->is_number()) {
        progress.progress = it->get<double>();
      }
      if (auto it = params.find("total"); it != params.end() && it->is_number()) {
        progress.total = it->get<double>();
      }
      if (auto it = params.find("message"); it != params.end() && it->is_string()) {
        progress.message = clean(it->get<std::string>());
      }
      pending->on_progress(progress);
    }
  } else if (method == "notifications/message" && params.is_object()) {
    const std::string level = params.value("level", std::string("info"));
    const json data = params.value("data", json(nullptr));
    const std::string text =
        utf8_truncate(clean(data.is_string() ? data.get<std::string>() : data.dump()), 2000);
    QLOG_INFO("MCP server '{}' log ({}): {}", name_, clean(level), text);
  } else if (method == "notifications/cancelled") {
    // The server gave up a request of ours: its answer will not come.
    const json id = params.value("requestId", json(nullptr));
    std::lock_guard lock(mutex_);
    // The entry is marked done with error code -32800, so the waiting request throws
    // McpRemoteError at once instead of waiting for its deadline.
    if (id.is_number_integer()) {
      if (auto it = pending_.find(id.get<long long>()); it != pending_.end()) {
        it->second->error = std::make_pair(
            -32800, "the server cancelled the request: " + params.value("reason", std::string()));
        it->second->done = true;
        cv_.notify_all();
      }
    }
  }
}

void McpClient::on_closed(const std::string& reason) {
  {
    std::lock_guard lock(mutex_);
    open_ = false;
    // The first reason is kept: one already recorded by close() or request() is not overwritten.
    if (close_reason_.empty()) close_reason_ = clean(reason);
  }
  cv_.notify_all();
}

}  // namespace quorvan::mcp
