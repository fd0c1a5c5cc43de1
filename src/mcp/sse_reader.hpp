// An incremental reader of a Server-Sent Events stream: bytes in, events out
// (id, retry and the joined data lines), with a bound on one event's size.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvan::mcp {

struct SseEvent {
  std::string event;  // "message" when absent
  std::string data;
  std::string id;  // empty when the event set none
};

class SseReader {
 public:
  using Handler = std::function<void(const SseEvent& event)>;
  // An event larger than `max_event_bytes` throws McpError from feed.
  SseReader(Handler on_event, std::size_t max_event_bytes);

  void feed(std::string_view bytes);
  // The last event id the stream set, and the reconnection delay it asked for.
  const std::string& last_event_id() const { return last_id_; }
  std::optional<long> retry_ms() const { return retry_ms_; }

 private:
  void line(std::string_view text);
  void dispatch();

  Handler on_event_;
  std::size_t max_bytes_;
  std::string pending_;  // an unfinished line
  bool skip_lf_ = false;
  SseEvent current_;
  bool has_data_ = false;
  std::string last_id_;
  std::optional<long> retry_ms_;
};

}  // namespace quorvan::mcp
