// Blocking HTTP over libcurl: one request at a time per call, with a
// connection time-out, a whole-transfer time-out, a stall time-out (no byte
// received for a while), a cap on the body size, redirects and cancellation.
// A response with any status is returned; only transport failures throw.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/cancel.hpp"

namespace quorvan::http {

inline constexpr std::size_t DEFAULT_MAX_BODY_BYTES = 64u * 1024u * 1024u;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;  // sent when non-empty or when the method is POST/PUT/PATCH

  std::chrono::milliseconds connect_timeout{10000};
  // The whole transfer, from start to the last byte; none when unset.
  std::optional<std::chrono::milliseconds> total_timeout;
  // Fails when no byte of the response arrives for this long (waiting for the
  // first byte included); none when unset.
  std::optional<std::chrono::milliseconds> stall_timeout;
  // Bytes of response body accepted before the transfer fails.
  std::size_t max_body_bytes = DEFAULT_MAX_BODY_BYTES;
  bool follow_redirects = true;
  long max_redirects = 5;
  // Asked before every connection (the first and each redirect's, each
  // address tried) with the address about to be connected; false refuses it
  // and the transfer fails with HttpError::Kind::Refused. Every address is
  // allowed when unset.
  std::function<bool(const sockaddr* address)> allow_address;
};

struct Response {
  long status = 0;
  // Header names lower-cased, in arrival order (of the final response only).
  Headers headers;
  // The body; empty for a streamed success (its bytes went to the callback).
  std::string body;

  // The first value of a header (name compared case-insensitively).
  std::optional<std::string> header(std::string_view name) const;
  bool ok() const { return status >= 200 && status < 300; }
};

// A transport failure: no complete response arrived.
class HttpError : public std::runtime_error {
 public:
  enum class Kind {
    Timeout,     // connection, whole-transfer or stall time-out
    Connection,  // resolve, connect, TLS, connection reset or cut short
    TooLarge,    // body beyond max_body_bytes
    Refused,     // Request::allow_address refused the address
    Other,
  };
  HttpError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// Performs the request and collects the body. Throws HttpError on transport
// failure and quorvan::Cancelled when `cancel` fires (checked at least every
// 50 ms).
Response perform(const Request& request, const CancelToken& cancel = {});

// Receives the body of a 2xx response piece by piece, in order, as it arrives.
// An exception thrown here stops the transfer and is rethrown by
// perform_streaming.
using BodyCallback = std::function<void(std::string_view piece)>;

// Like perform, but a 2xx body goes to `on_body` instead of Response::body.
// A response with any other status has its body collected as usual.
Response perform_streaming(const Request& request, const BodyCallback& on_body,
                           const CancelToken& cancel = {});

}  // namespace quorvan::http
