// A fake OpenAI-compatible model server on 127.0.0.1 for tests and benchmarks.
// It answers POST /v1/chat/completions (also /chat/completions) with scripted
// replies, streamed as server-sent events when the request asks for
// "stream": true, and POST /v1/embeddings with deterministic vectors. Every
// request is recorded for assertions.
//
// Replies come from two places. A reply scripted for a kind of request
// (enqueue_for: a session title, the intent, the plan, a reflection, a
// compaction summary, a step's work, the final or direct answer, told apart
// by the request's messages) answers the next request of that kind, so
// requests that run at the same time (a title next to a run) each get
// theirs. Requests of a kind with nothing scripted take the next reply of
// the one queue in order (enqueue), then the default reply.
//
// A scripted reply is a JSON object; all keys are optional:
//   content            assistant text
//   tool_calls         [{"id", "name", "arguments" (text or object),
//                        "arguments_chunks": [pieces streamed in order]}]
//   finish_reason      default "tool_calls" with tool calls, else "stop"
//   usage              {"prompt_tokens", "completion_tokens", "total_tokens"}
//   chunks             the pieces the content is streamed in (default: 5
//                      code points each)
//   usage_in_final_chunk  stream the usage with the finish reason instead of
//                      in a separate usage-only last chunk
//   omit_finish_reason, omit_done   leave the finish reason / "[DONE]" out
//   crlf, keepalive    CRLF line ends / ": keep-alive" comments between events
//   split_events       write every event in two halves (separate reads)
//   chunk_delay_ms     pause between streamed events
// Faults:
//   status, error, retry_after, headers   an error reply: the status, the
//                      {"error": {"message"}} body, a Retry-After header
//   delay_ms           wait before answering (released early by stop())
//   stall_after_chunks stop sending after that many events and hang until
//                      stall_ms passed or the server stops
//   cut_after_chunks   close the connection after that many events
//   raw_body           sent verbatim (status 200 unless given); with
//   raw_pieces         a list of strings written one by one instead,
//                      piece_delay_ms apart (default 10)
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/json_util.hpp"

namespace httplib {
class Server;
}

namespace quorvan::testing {

// What a chat request asks for, read from its messages: the agent's and the
// window's prompts open with fixed lines; a streamed request without one is
// a final or direct answer, any other request a step's work.
enum class RequestKind { title, intent, plan, reflect, summary, work, final_answer };
const char* kind_name(RequestKind kind);

struct RecordedRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;

  ordered_json json() const;                          // the body parsed (null when it is not JSON)
  std::string header(const std::string& name) const;  // "" when absent
  RequestKind kind() const;                           // chat requests only
};

class FakeLlmServer {
 public:
  FakeLlmServer();
  ~FakeLlmServer();
  FakeLlmServer(const FakeLlmServer&) = delete;
  FakeLlmServer& operator=(const FakeLlmServer&) = delete;

  // Binds 127.0.0.1:`port` (0: any free port) and serves on a thread.
  void start(int port = 0);
  // Releases stalled replies and stops serving; safe to call twice.
  void stop();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>/v1".
  std::string base_url() const;

  // Appends scripted replies to the queue.
  void enqueue(ordered_json reply);
  // Appends a reply for the next request of `kind` that has none yet.
  void enqueue_for(RequestKind kind, ordered_json reply);
  std::size_t pending_replies_for(RequestKind kind) const;
  // The reply used once the queue is empty (default: a 500 error naming the
  // empty queue).
  void set_default_reply(std::optional<ordered_json> reply);
  std::size_t pending_replies() const;
  void set_embedding_dim(int dim);

  std::vector<RecordedRequest> requests() const;
  // Recorded requests to the chat endpoint only.
  std::vector<RecordedRequest> chat_requests() const;
  void clear_requests();

 private:
  void serve_chat(const RecordedRequest& request, ordered_json reply, void* response);
  ordered_json next_reply(RequestKind kind);
  // Waits up to `ms` (forever when negative) or until stop(); true when stopping.
  bool pause(long ms);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::deque<ordered_json> replies_;
  std::map<RequestKind, std::deque<ordered_json>> kind_replies_;
  std::optional<ordered_json> default_reply_;
  std::vector<RecordedRequest> requests_;
  int embedding_dim_ = 8;
};

// Builders of scripted replies.
namespace fake {
ordered_json text(const std::string& content, const ordered_json& usage = nullptr);
ordered_json tool_call(const std::string& id, const std::string& name,
                       const ordered_json& arguments);
ordered_json tool_calls(const std::vector<ordered_json>& calls, const std::string& content = "");
ordered_json error(int status, const std::string& message,
                   const std::optional<std::string>& retry_after = std::nullopt);
ordered_json usage(int prompt, int completion);

// `config` (a configuration file mapping) with one active profile "test"
// that talks to the fake server at `base_url` (model openai/gpt-test, key
// sk-test, context window 32000, max_tokens 1000, timeout 5), with
// `changes` applied over the profile.
ordered_json with_test_profile(ordered_json config, const std::string& base_url,
                               const ordered_json& changes = ordered_json::object());
}  // namespace fake

}  // namespace quorvan::testing
