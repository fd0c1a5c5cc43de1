// Server-sent events as chat-completion streams use them: bytes in, one
// `data` payload out per event. Handles LF, CRLF and CR line ends, lines and
// events split across reads, comment (":") and keep-alive lines, other fields
// ("event:", "id:", "retry:"), data spread over several lines, and a UTF-8
// byte-order mark at the start of the stream (ignored).
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quorvan::llm {

class SseParser {
 public:
  using EventHandler = std::function<void(const std::string& data)>;
  explicit SseParser(EventHandler on_event) : on_event_(std::move(on_event)) {}

  // Feeds received bytes; calls the handler for every event they complete.
  void feed(std::string_view bytes);
  // End of the stream: delivers an event left without its closing blank line.
  void finish();

 private:
  void consume(std::string_view bytes);
  void line(std::string_view text);
  void dispatch();

  EventHandler on_event_;
  std::string partial_;  // an unfinished line
  bool after_cr_ = false;
  std::string data_;
  bool has_data_ = false;
  bool bom_checked_ = false;
  std::size_t bom_seen_ = 0;  // leading bytes that matched the byte-order mark
};

}  // namespace quorvan::llm
