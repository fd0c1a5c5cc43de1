// The updater's HTTP GET over libcurl: redirects are followed one by one and
// each target must pass the address policy (url_policy.hpp); the body of a
// successful answer is handed over piece by piece; a transfer fails when no
// byte arrives for the idle time-out (time spent inside the body callback,
// such as a pause, does not count).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "util/cancel.hpp"
#include "util/http.hpp"

namespace quorvan::update {

struct TransferRequest {
  std::string url;
  http::Headers headers;
  std::chrono::milliseconds connect_timeout{10000};
  std::optional<std::chrono::milliseconds> total_timeout;
  std::optional<std::chrono::milliseconds> idle_timeout;
  // Bytes collected for a body that is not streamed.
  std::size_t max_collected_bytes = 1024 * 1024;
  int max_redirects = 5;
};

// The final answer's status line and headers, before its first body byte.
struct TransferStart {
  long status = 0;
  http::Headers headers;  // names lower-cased
  std::string url;        // after redirects

  std::optional<std::string> header(std::string_view name) const;
};

struct TransferResult {
  TransferStart start;
  // The body of a non-2xx answer, or of any answer when no body callback
  // was given.
  std::string body;
};

// A redirect to an address the policy refuses.
class RefusedAddress : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using StartCallback = std::function<void(const TransferStart&)>;
using PieceCallback = std::function<void(std::string_view piece)>;

// Performs the GET. `on_start` runs once for the final answer; `on_piece`
// receives a 2xx body (exceptions thrown by either stop the transfer and are
// rethrown). Throws http::HttpError for transport failures and time-outs,
// RefusedAddress for a refused redirect, Cancelled when `cancel` fires.
TransferResult fetch(const TransferRequest& request, const StartCallback& on_start,
                     const PieceCallback& on_piece, const CancelToken& cancel = {});

}  // namespace quorvan::update
