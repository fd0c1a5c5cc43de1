/*
 * Parses Server-Sent Events incrementally. feed splits bytes into lines, line applies each field
 * to the event being built, and dispatch hands the finished event to the handler at each blank
 * line. All state persists between feed calls, so a line or an event may be split across any chunk
 * boundary.
 */
#include "mcp/sse_reader.hpp"

#include "mcp/mcp_error.hpp"

namespace quorvan::mcp {

SseReader::SseReader(Handler on_event, std::size_t max_event_bytes)
    : on_event_(std::move(on_event)), max_bytes_(max_event_bytes) {}

void SseReader::feed(std::string_view bytes) {
  for (char c : bytes) {
    // skip_lf_ makes CRLF end one line, not two, even when the CR and the LF arrive in different
    // feed calls.
    if (skip_lf_) {
      skip_lf_ = false;
      if (c == '\n') continue;
    }
    if (c == '\r' || c == '\n') {
      skip_lf_ = c == '\r';
      line(pending_);
      pending_.clear();
      continue;
    }
    pending_.push_back(c);
    // The bound counts the unfinished line plus the data already gathered, so many small data
    // lines cannot add up past it.
    if (pending_.size() + current_.data.size() > max_bytes_) {
      throw McpError("an event larger than " + std::to_string(max_bytes_ >> 20) +
                     " MiB in the server's stream");
    }
  }
}

void SseReader::line(std::string_view text) {
  if (text.empty()) {
    dispatch();
    return;
  }
  if (text.front() == ':') return;  // a comment
  const auto colon = text.find(':');
  std::string_view field = text.substr(0, colon);
  std::string_view value;
  if (colon != std::string_view::npos) {
    value = text.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    if (has_data_) current_.data.push_back('\n');
    current_.data.append(value);
    has_data_ = true;
  } else if (field == "event") {
    current_.event = std::string(value);
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) {
      current_.id = std::string(value);
      last_id_ = current_.id;
    }
  } else if (field == "retry") {
    long ms = 0;
    bool digits = !value.empty();
    for (char d : value) {
      // Checking before multiplying keeps ms at most 1000000009, which fits a 32-bit long. A
      // larger value or a non-digit leaves the old delay in place.
      if (d < '0' || d > '9' || ms > 100000000) {
        digits = false;
        break;
      }
      ms = ms * 10 + (d - '0');
    }
    if (digits) retry_ms_ = ms;
  }
}

void SseReader::dispatch() {
  SseEvent event = std::move(current_);
  const bool had_data = has_data_;
  current_ = SseEvent{};
  has_data_ = false;
  // An event without any data line is dropped, though an id it set stays in last_id_.
  if (!had_data) return;
  if (event.event.empty()) event.event = "message";
  on_event_(event);
}

}  // namespace quorvan::mcp
