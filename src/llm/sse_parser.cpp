/*
 * Splits a byte stream of server-sent events into lines and emits one event per
 * blank-line-terminated block of data fields. Input may arrive in arbitrary fragments: the
 * byte-order-mark check, a pending CR and the unfinished line persist between feed calls, and
 * finish flushes whatever remains.
 */
#include "llm/sse_parser.hpp"

namespace quorvan::llm {

namespace {
constexpr std::string_view BOM = "\xEF\xBB\xBF";
}

void SseParser::feed(std::string_view bytes) {
  if (!bom_checked_) {
    // A byte-order mark may open the stream, possibly split across reads.
    while (!bytes.empty() && bom_seen_ < BOM.size() && bytes.front() == BOM[bom_seen_]) {
      bytes.remove_prefix(1);
      ++bom_seen_;
    }
    if (bom_seen_ == BOM.size()) {
      bom_checked_ = true;
    } else if (!bytes.empty()) {
      // A partial mark followed by another byte was ordinary data, so the matched bytes are
      // replayed first.
      bom_checked_ = true;
      std::string_view taken = BOM.substr(0, bom_seen_);  // not a mark after all
      consume(taken);
    }
  }
  consume(bytes);
}

void SseParser::consume(std::string_view bytes) {
  for (char c : bytes) {
    if (after_cr_) {
      after_cr_ = false;
      // after_cr_ persists across calls, so a CRLF split between reads ends one line, not two.
      if (c == '\n') continue;  // the LF of a CRLF
    }
    if (c == '\r' || c == '\n') {
      after_cr_ = c == '\r';
      line(partial_);
      partial_.clear();
    } else {
      partial_.push_back(c);
    }
  }
}

void SseParser::finish() {
  if (!bom_checked_) {
    bom_checked_ = true;
    if (bom_seen_ < BOM.size()) consume(BOM.substr(0, bom_seen_));
  }
  if (!partial_.empty()) {
    line(partial_);
    partial_.clear();
  }
  dispatch();
}

void SseParser::line(std::string_view text) {
  if (text.empty()) {
    dispatch();
    return;
  }
  if (text.front() == ':') return;  // comment / keep-alive
  auto colon = text.find(':');
  std::string_view field = text.substr(0, colon);
  std::string_view value;
  if (colon != std::string_view::npos) {
    value = text.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field != "data") return;
  if (has_data_) data_.push_back('\n');
  data_.append(value);
  has_data_ = true;
}

void SseParser::dispatch() {
  // A block without a data field emits nothing; a bare "data:" emits an empty string.
  if (!has_data_) return;
  std::string data;
  data.swap(data_);
  has_data_ = false;
  on_event_(data);
}

}  // namespace quorvan::llm
