/*
 * Plays an OpenAI-style chat-completions and embeddings endpoint for tests, driven by scripted
 * JSON replies. Each chat request is recorded, classified by kind() from the openings of known
 * prompts in its messages, and answered with next_reply(): a reply queued for that kind, else the
 * general queue, else the default reply, else a 500 error. serve_chat() turns that reply into a
 * plain completion body, a JSON error, raw bytes or a server-sent event stream. Its delays, stalls
 * and cuts all wait in pause(), so stop() can wake them. Embeddings are unit vectors derived only
 * from each input's text, and the fake helpers build the reply JSON.
 */
#include "support/fake_llm_server.hpp"

#include <httplib.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <stdexcept>
#include <thread>

#include "agent/session_titles.hpp"
#include "prompts/prompts.hpp"
#include "util/utf8.hpp"

namespace quorvan::testing {
namespace {

// Piece sizes used when a reply gives no explicit chunks, counted in characters through
// utf8_offset rather than in bytes.
constexpr std::size_t DEFAULT_PIECE_CHARS = 5;
constexpr std::size_t DEFAULT_ARGUMENT_PIECE_CHARS = 7;

// Cuts text into pieces of `chars` characters, the last possibly shorter: "hello world" with 5
// gives "hello", " worl", "d"; empty text gives no pieces.
std::vector<std::string> split_chars(const std::string& text, std::size_t chars) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t len = utf8_offset(std::string_view(text).substr(start), chars);
    pieces.push_back(text.substr(start, len));
    start += len;
  }
  return pieces;
}

// Non-string elements are kept as their JSON text, and a value that is not an array gives an empty
// list.
std::vector<std::string> string_list(const ordered_json& value) {
  std::vector<std::string> out;
  if (value.is_array()) {
    for (const auto& v : value) out.push_back(v.is_string() ? v.get<std::string>() : v.dump());
  }
  return out;
}

// Arguments given as a JSON object are dumped to text, a string is used as is, and absent or null
// gives "", which then yields no argument fragments.
std::string arguments_text(const ordered_json& call) {
  auto args = call.find("arguments");
  if (args == call.end() || args->is_null()) return "";
  return args->is_string() ? args->get<std::string>() : args->dump();
}

// An explicit string finish_reason wins; otherwise it is "tool_calls" when the reply has a
// non-empty tool_calls, else "stop".
std::string finish_reason_of(const ordered_json& reply) {
  if (reply.contains("finish_reason") && reply["finish_reason"].is_string()) {
    return reply["finish_reason"].get<std::string>();
  }
  bool has_calls = reply.contains("tool_calls") && !reply["tool_calls"].empty();
  return has_calls ? "tool_calls" : "stop";
}

long int_of(const ordered_json& reply, const char* key, long fallback) {
  auto it = reply.find(key);
  return it != reply.end() && it->is_number() ? it->get<long>() : fallback;
}

bool flag(const ordered_json& reply, const char* key) {
  auto it = reply.find(key);
  return it != reply.end() && it->is_boolean() && it->get<bool>();
}

// Every frame holds one choice at index 0; a null finish_reason marks a frame that does not end
// the reply.
ordered_json chunk_frame(const std::string& model, ordered_json delta,
                         const ordered_json& finish_reason) {
  ordered_json choice = {
      {"index", 0}, {"delta", std::move(delta)}, {"finish_reason", finish_reason}};
  return {{"id", "chatcmpl-fake"},
          {"object", "chat.completion.chunk"},
          {"created", static_cast<std::int64_t>(std::time(nullptr))},
          {"model", model},
          {"choices", ordered_json::array({choice})}};
}

// The data payloads of a streamed reply, in order.
std::vector<std::string> stream_events(const ordered_json& reply, const std::string& model) {
  std::vector<std::string> events;
  auto add = [&](const ordered_json& chunk) { events.push_back(chunk.dump()); };
  // The first frame carries only the assistant role and empty content, before any text.
  add(chunk_frame(model, {{"role", "assistant"}, {"content", ""}}, nullptr));

  std::string content = reply.contains("content") && reply["content"].is_string()
                            ? reply["content"].get<std::string>()
                            : "";
  // Explicit chunks are sent exactly as given; otherwise content "Hello there" becomes "Hello", "
  // ther" and "e".
  std::vector<std::string> pieces = reply.contains("chunks")
                                        ? string_list(reply["chunks"])
                                        : split_chars(content, DEFAULT_PIECE_CHARS);
  for (const auto& piece : pieces) add(chunk_frame(model, {{"content", piece}}, nullptr));

  if (reply.contains("tool_calls")) {
    int index = 0;
    for (const auto& call : reply["tool_calls"]) {
      // Each call opens with a frame giving its id, name and empty arguments, then its argument
      // fragments follow with the same index, which counts calls from 0; the client must join
      // fragments by index.
      ordered_json head = {{"index", index},
                           {"id", call.value("id", "")},
                           {"type", "function"},
                           {"function", {{"name", call.value("name", "")}, {"arguments", ""}}}};
      add(chunk_frame(model, {{"tool_calls", ordered_json::array({head})}}, nullptr));
      std::vector<std::string> args =
          call.contains("arguments_chunks")
              ? string_list(call["arguments_chunks"])
              : split_chars(arguments_text(call), DEFAULT_ARGUMENT_PIECE_CHARS);
      for (const auto& piece : args) {
        ordered_json frag = {{"index", index}, {"function", {{"arguments", piece}}}};
        add(chunk_frame(model, {{"tool_calls", ordered_json::array({frag})}}, nullptr));
      }
      ++index;
    }
  }

  bool has_usage = reply.contains("usage") && reply["usage"].is_object();
  // The finish frame has an empty delta and carries usage only with usage_in_final_chunk;
  // otherwise usage follows in its own frame with empty choices. omit_finish_reason drops the
  // finish frame.
  if (!flag(reply, "omit_finish_reason")) {
    ordered_json last = chunk_frame(model, ordered_json::object(), finish_reason_of(reply));
    if (has_usage && flag(reply, "usage_in_final_chunk")) last["usage"] = reply["usage"];
    add(last);
  }
  if (has_usage && !flag(reply, "usage_in_final_chunk")) {
    ordered_json usage_only = chunk_frame(model, ordered_json::object(), nullptr);
    usage_only["choices"] = ordered_json::array();
    usage_only["usage"] = reply["usage"];
    add(usage_only);
  }
  // [DONE] is a bare payload rather than JSON, and omit_done leaves it out.
  if (!flag(reply, "omit_done")) events.push_back("[DONE]");
  return events;
}

ordered_json completion_body(const ordered_json& reply, const std::string& model) {
  ordered_json message = {{"role", "assistant"}};
  // A reply without content gives null content.
  message["content"] = reply.contains("content") ? reply["content"] : ordered_json(nullptr);
  if (reply.contains("tool_calls") && !reply["tool_calls"].empty()) {
    ordered_json calls = ordered_json::array();
    for (const auto& call : reply["tool_calls"]) {
      // Arguments given as JSON are dumped, so the body always carries them as a string; missing
      // arguments give an empty string.
      ordered_json args = call.contains("arguments") ? call["arguments"] : ordered_json("");
      if (!args.is_string()) args = args.dump();
      calls.push_back({{"id", call.value("id", "")},
                       {"type", "function"},
                       {"function", {{"name", call.value("name", "")}, {"arguments", args}}}});
    }
    message["tool_calls"] = calls;
  }
  ordered_json body = {
      {"id", "chatcmpl-fake"},
      {"object", "chat.completion"},
      {"created", static_cast<std::int64_t>(std::time(nullptr))},
      {"model", model},
      {"choices",
       ordered_json::array(
           {{{"index", 0}, {"message", message}, {"finish_reason", finish_reason_of(reply)}}})}};
  if (reply.contains("usage")) body["usage"] = reply["usage"];
  return body;
}

ordered_json embedding_of(const std::string& text, int dim) {
  // FNV-1a seeded values, normalised to unit length.
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  std::vector<double> v(static_cast<std::size_t>(dim));
  double norm = 0;
  // Each component remixes h, so the vector depends only on text and dim, and equal texts get
  // equal vectors; h % 2000 puts x in [-1.0, 0.999] before normalising.
  for (auto& x : v) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    x = static_cast<double>(h % 2000) / 1000.0 - 1.0;
    norm += x * x;
  }
  // The guard avoids dividing by zero when every component is 0; dim 0 gives an empty array.
  norm = std::sqrt(norm > 0 ? norm : 1.0);
  ordered_json out = ordered_json::array();
  for (double x : v) out.push_back(x / norm);
  return out;
}

// Unlike FakeHttpServer::record, the path here is req.path, without the query string; header names
// are lowercased for header().
RecordedRequest record_of(const httplib::Request& req) {
  RecordedRequest r;
  r.method = req.method;
  r.path = req.path;
  r.body = req.body;
  for (const auto& [name, value] : req.headers) {
    std::string key = name;
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers[key] = value;
  }
  return r;
}

}  // namespace

ordered_json RecordedRequest::json() const {
  // Parses without exceptions: a malformed or empty body gives a discarded value, which fails
  // every is_object() check, so callers fall back to their defaults.
  return ordered_json::parse(body, nullptr, /*allow_exceptions=*/false);
}

std::string RecordedRequest::header(const std::string& name) const {
  std::string key = name;
  // Lowercased like the stored names, so lookups ignore case; a missing header gives "".
  for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = headers.find(key);
  return it == headers.end() ? "" : it->second;
}

namespace {

// The opening line of a prompt, up to its first placeholder.
std::string opening(std::string_view prompt) {
  // The cut is at the first newline, '{' or '(': "Title this chat (short)" gives "Title this chat
  // ", and a prompt with none of these is kept whole.
  const std::size_t end = prompt.find_first_of("\n{(");
  return std::string(prompt.substr(0, end));
}

bool mentions(const ordered_json& messages, const std::string& marker) {
  // An empty marker is refused because find("") would match every message.
  if (!messages.is_array() || marker.empty()) return false;
  for (const auto& message : messages) {
    if (!message.is_object()) continue;
    auto content = message.find("content");
    if (content == message.end()) continue;
    if (content->is_string() &&
        content->get_ref<const std::string&>().find(marker) != std::string::npos)
      return true;
    // Content given as an array of parts is searched in its JSON text.
    if (content->is_array() && content->dump().find(marker) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

const char* kind_name(RequestKind kind) {
  switch (kind) {
    case RequestKind::title:
      return "title";
    case RequestKind::intent:
      return "intent";
    case RequestKind::plan:
      return "plan";
    case RequestKind::reflect:
      return "reflect";
    case RequestKind::summary:
      return "summary";
    case RequestKind::work:
      return "work";
    case RequestKind::final_answer:
      return "final";
  }
  // Reached only for a value outside the listed enumerators.
  return "work";
}

RequestKind RecordedRequest::kind() const {
  // Built once on the first call; the first marker found wins, so a request holding several
  // prompts is classified by the earliest kind listed here.
  static const std::vector<std::pair<RequestKind, std::string>> markers = {
      {RequestKind::title, opening(agent::session_title_prompt(""))},
      {RequestKind::intent, opening(prompts::INTENT_PROMPT)},
      {RequestKind::plan, opening(prompts::PLAN_GENERATION_PROMPT)},
      {RequestKind::reflect, opening(prompts::REFLECTION_PROMPT)},
      {RequestKind::summary, opening(prompts::SUMMARIZE_CONVERSATION_PROMPT)},
  };
  const ordered_json body = json();
  const ordered_json messages =
      body.is_object() && body.contains("messages") ? body["messages"] : ordered_json::array();
  for (const auto& [kind, marker] : markers)
    if (mentions(messages, marker)) return kind;
  // Requests matching no marker count as final answers when streamed and as work otherwise.
  const bool streamed = body.is_object() && body.value("stream", false);
  return streamed ? RequestKind::final_answer : RequestKind::work;
}

FakeLlmServer::FakeLlmServer() = default;

FakeLlmServer::~FakeLlmServer() {
  stop();
}

// Port 0 binds any free port; a given port that cannot be bound throws, as does a second start
// without stop().
void FakeLlmServer::start(int port) {
  if (server_) throw std::logic_error("fake server already started");
  server_ = std::make_unique<httplib::Server>();
  // Enough threads for a bridge's parallel runs waiting on delayed replies.
  server_->new_task_queue = [] { return new httplib::ThreadPool(64); };

  auto chat = [this](const httplib::Request& req, httplib::Response& res) {
    // Recorded before a reply is chosen, so requests() also lists requests answered with the 500
    // fallback; the lock is dropped first because next_reply takes mutex_ itself.
    RecordedRequest recorded = record_of(req);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(recorded);
    }
    serve_chat(recorded, next_reply(recorded.kind()), &res);
  };
  server_->Post("/v1/chat/completions", chat);
  server_->Post("/chat/completions", chat);

  auto embeddings = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest recorded = record_of(req);
    int dim;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(recorded);
      // Read under the lock, since set_embedding_dim may run while requests are served.
      dim = embedding_dim_;
    }
    ordered_json body = recorded.json();
    std::vector<std::string> inputs;
    if (body.is_object() && body.contains("input")) {
      if (body["input"].is_string()) inputs.push_back(body["input"].get<std::string>());
      if (body["input"].is_array()) inputs = string_list(body["input"]);
    }
    ordered_json data = ordered_json::array();
    std::size_t tokens = 0;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      data.push_back(
          {{"object", "embedding"}, {"index", i}, {"embedding", embedding_of(inputs[i], dim)}});
      // A rough token count of one per four bytes plus one: a 10-byte input counts 3.
      tokens += inputs[i].size() / 4 + 1;
    }
    ordered_json out = {
        {"object", "list"},
        {"data", data},
        {"model", body.is_object() ? body.value("model", "fake-embedding") : "fake-embedding"},
        {"usage", {{"prompt_tokens", tokens}, {"total_tokens", tokens}}}};
    res.set_content(out.dump(), "application/json");
  };
  server_->Post("/v1/embeddings", embeddings);
  server_->Post("/embeddings", embeddings);

  if (port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else if (server_->bind_to_port("127.0.0.1", port)) {
    port_ = port;
  } else {
    port_ = -1;
  }
  if (port_ <= 0) {
    server_.reset();
    throw std::runtime_error("fake server could not bind 127.0.0.1:" + std::to_string(port));
  }
  // The socket already listens: connections wait in its backlog until the
  // accept loop starts.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Server::stop() only closes the socket of a server that already runs: a
  // stop() before the accept loop has started would leave the thread in
  // accept() for good, so wait until it runs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Unlike FakeHttpServer::start, the wait is bounded: after five seconds start() returns even if
  // the loop has not started.
  while (!server_->is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void FakeLlmServer::stop() {
  if (!server_) return;
  {
    std::lock_guard lock(mutex_);
    // Set under the lock before notify_all, so a pause() checking its predicate cannot miss the
    // wake-up; delayed handlers then return early, before the server is stopped and its thread
    // joined.
    stopping_ = true;
  }
  stop_cv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

std::string FakeLlmServer::base_url() const {
  // Ends in /v1; the routes answer both with and without that prefix.
  return "http://127.0.0.1:" + std::to_string(port_) + "/v1";
}

void FakeLlmServer::enqueue(ordered_json reply) {
  std::lock_guard lock(mutex_);
  replies_.push_back(std::move(reply));
}

void FakeLlmServer::enqueue_for(RequestKind kind, ordered_json reply) {
  std::lock_guard lock(mutex_);
  // Replies queued for a kind are used before the general queue, in the order they were queued.
  kind_replies_[kind].push_back(std::move(reply));
}

std::size_t FakeLlmServer::pending_replies_for(RequestKind kind) const {
  std::lock_guard lock(mutex_);
  auto it = kind_replies_.find(kind);
  return it == kind_replies_.end() ? 0 : it->second.size();
}

void FakeLlmServer::set_default_reply(std::optional<ordered_json> reply) {
  std::lock_guard lock(mutex_);
  default_reply_ = std::move(reply);
}

std::size_t FakeLlmServer::pending_replies() const {
  std::lock_guard lock(mutex_);
  return replies_.size();
}

void FakeLlmServer::set_embedding_dim(int dim) {
  std::lock_guard lock(mutex_);
  embedding_dim_ = dim;
}

std::vector<RecordedRequest> FakeLlmServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> FakeLlmServer::chat_requests() const {
  std::vector<RecordedRequest> out;
  for (auto& r : requests()) {
    if (r.path.find("chat/completions") != std::string::npos) out.push_back(r);
  }
  return out;
}

void FakeLlmServer::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

ordered_json FakeLlmServer::next_reply(RequestKind kind) {
  std::lock_guard lock(mutex_);
  if (auto it = kind_replies_.find(kind); it != kind_replies_.end() && !it->second.empty()) {
    ordered_json reply = std::move(it->second.front());
    it->second.pop_front();
    return reply;
  }
  if (!replies_.empty()) {
    ordered_json reply = std::move(replies_.front());
    replies_.pop_front();
    return reply;
  }
  // The default reply is copied, never consumed, so it answers every later request; with none set,
  // an error reply of status 500 is returned.
  if (default_reply_) return *default_reply_;
  return fake::error(500, "fake server: no scripted reply queued");
}

// A negative ms waits until stop(); the result is true when the server is stopping, which tells
// callers to abandon the response.
bool FakeLlmServer::pause(long ms) {
  std::unique_lock lock(mutex_);
  if (ms < 0) {
    stop_cv_.wait(lock, [this] { return stopping_; });
  } else {
    stop_cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
  }
  return stopping_;
}

void FakeLlmServer::serve_chat(const RecordedRequest& request, ordered_json reply, void* out) {
  auto& res = *static_cast<httplib::Response*>(out);
  ordered_json body = request.json();
  std::string model = body.is_object() ? body.value("model", "fake-model") : "fake-model";
  bool stream = body.is_object() && body.value("stream", false);

  // If stop() arrives during delay_ms, the reply is dropped and the request answers 503.
  if (long delay = int_of(reply, "delay_ms", 0); delay > 0 && pause(delay)) {
    res.status = 503;
    return;
  }
  // Extra headers and Retry-After are set before the status check, so they also go out with error
  // answers.
  if (reply.contains("headers") && reply["headers"].is_object()) {
    for (const auto& [name, value] : reply["headers"].items()) {
      res.set_header(name.c_str(), value.is_string() ? value.get<std::string>() : value.dump());
    }
  }
  if (reply.contains("retry_after")) {
    const auto& ra = reply["retry_after"];
    res.set_header("Retry-After", ra.is_string() ? ra.get<std::string>() : ra.dump());
  }
  long status = int_of(reply, "status", 200);
  // fake::error(429, "slow", "2") answers HTTP 429 with Retry-After: 2 and an error of type
  // rate_limit_error and message "slow"; any other non-200 status gets type api_error.
  if (status != 200 && !reply.contains("raw_body")) {
    res.status = static_cast<int>(status);
    ordered_json error = {{"error",
                           {{"message", reply.value("error", "error")},
                            {"type", status == 429 ? "rate_limit_error" : "api_error"},
                            {"code", status}}}};
    res.set_content(error.dump(), "application/json");
    return;
  }

  std::vector<std::string> writes;  // what goes on the wire, write by write
  bool cut = false;
  // A count of -1 never equals an event count, so stall and cut stay off unless set.
  long stall_after = int_of(reply, "stall_after_chunks", -1);
  long cut_after = int_of(reply, "cut_after_chunks", -1);
  long chunk_delay = int_of(reply, "chunk_delay_ms", 0);
  long piece_delay = chunk_delay;

  // Raw replies bypass JSON building: raw_pieces wins over raw_body, the status is applied even
  // when it is 200, and pieces default to 10 ms apart; without streaming they are joined into one
  // body.
  if (reply.contains("raw_body") || reply.contains("raw_pieces")) {
    res.status = static_cast<int>(status);
    writes = reply.contains("raw_pieces")
                 ? string_list(reply["raw_pieces"])
                 : std::vector<std::string>{reply["raw_body"].get<std::string>()};
    piece_delay = int_of(reply, "piece_delay_ms", 10);
    if (!stream) {
      std::string all;
      for (auto& w : writes) all += w;
      res.set_content(all, "application/json");
      return;
    }
  } else if (!stream) {
    res.set_content(completion_body(reply, model).dump(), "application/json");
    return;
  } else {
    std::string eol = flag(reply, "crlf") ? "\r\n" : "\n";
    bool split = flag(reply, "split_events");
    long count = 0;
    for (const auto& data : stream_events(reply, model)) {
      // For a text reply, cut_after_chunks 2 writes the role frame and the first content piece,
      // then closes without the rest or [DONE].
      if (count == cut_after) {
        cut = true;
        break;
      }
      // A marker string, not data: the stall comes before event number stall_after, so 0 stalls
      // before anything is written.
      if (count == stall_after) writes.push_back("\x01stall");
      std::string event = "data: " + data + eol + eol;
      // Each event is written in two halves, so a client must join partial lines across reads.
      if (split) {
        writes.push_back(event.substr(0, event.size() / 2));
        writes.push_back(event.substr(event.size() / 2));
      } else {
        writes.push_back(event);
      }
      if (flag(reply, "keepalive")) writes.push_back(": keep-alive" + eol + eol);
      ++count;
    }
    // Split halves get a 5 ms gap when no delay was asked, so they are written apart in time.
    if (split && piece_delay == 0) piece_delay = 5;
  }

  long stall_ms = int_of(reply, "stall_ms", -1);
  // The lambda copies writes and the settings because httplib calls it after this handler has
  // returned.
  res.set_chunked_content_provider("text/event-stream", [this, writes, cut, piece_delay, stall_ms](
                                                            std::size_t, httplib::DataSink& sink) {
    bool first = true;
    for (const auto& piece : writes) {
      if (piece == "\x01stall") {
        // With stall_ms unset (-1) the stall lasts until stop(); returning false from here aborts
        // the connection.
        if (pause(stall_ms)) return false;
        continue;
      }
      // No delay precedes the first piece.
      if (!first && piece_delay > 0 && pause(piece_delay)) return false;
      first = false;
      if (!sink.write(piece.data(), piece.size())) return false;
    }
    if (cut) return false;  // the connection closes without the last chunk
    sink.done();
    return true;
  });
}

namespace fake {

ordered_json text(const std::string& content, const ordered_json& usage) {
  ordered_json reply = {{"content", content}};
  if (!usage.is_null()) reply["usage"] = usage;
  return reply;
}

ordered_json tool_call(const std::string& id, const std::string& name,
                       const ordered_json& arguments) {
  return {{"id", id}, {"name", name}, {"arguments", arguments}};
}

ordered_json tool_calls(const std::vector<ordered_json>& calls, const std::string& content) {
  ordered_json reply = ordered_json::object();
  // Empty content leaves the key out, so the completion body reports null content.
  if (!content.empty()) reply["content"] = content;
  reply["tool_calls"] = calls;
  return reply;
}

ordered_json error(int status, const std::string& message,
                   const std::optional<std::string>& retry_after) {
  // The status key makes serve_chat answer with an error instead of a completion.
  ordered_json reply = {{"status", status}, {"error", message}};
  if (retry_after) reply["retry_after"] = *retry_after;
  return reply;
}

ordered_json usage(int prompt, int completion) {
  return {{"prompt_tokens", prompt},
          {"completion_tokens", completion},
          {"total_tokens", prompt + completion}};
}

// Replaces any existing profiles with a single "test" profile pointing at base_url and makes it
// active; keys in changes override the defaults one by one.
ordered_json with_test_profile(ordered_json config, const std::string& base_url,
                               const ordered_json& changes) {
  ordered_json profile = {{"model", "openai/gpt-test"}, {"api_key", "sk-test"},
                          {"base_url", base_url},       {"context_window", 32000},
                          {"max_tokens", 1000},         {"timeout", 5}};
  for (const auto& [key, value] : changes.items()) profile[key] = value;
  config["llm"]["profiles"] = {{"test", std::move(profile)}};
  config["llm"]["active_profile"] = "test";
  return config;
}

}  // namespace fake
}  // namespace quorvan::testing
