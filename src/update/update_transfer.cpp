/*
 * Performs one HTTP(S) request with libcurl and follows redirects by hand, so each target passes
 * refuse_url before it is contacted. fetch loops over hops, each run by run_hop on a fresh easy
 * handle. The curl callbacks share a Hop that records status and headers, streams or collects the
 * body, and tracks activity for the idle time-out. on_start runs once, for the final non-redirect
 * answer, before its first body bytes. Exceptions raised inside callbacks are stored and rethrown
 * once curl returns.
 */
#include "update/update_transfer.hpp"

#include <curl/curl.h>

#include <exception>
#include <memory>
#include <mutex>

#include "update/url_policy.hpp"
#include "util/text.hpp"

namespace quorvan::update {
namespace {

using SteadyClock = std::chrono::steady_clock;

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One hop: a single request without following redirects.
struct Hop {
  // These references must outlive the hop; fetch builds each Hop on its own stack frame for one
  // run_hop call.
  const TransferRequest& request;
  const StartCallback& on_start;
  const PieceCallback& on_piece;
  const CancelToken& cancel;
  TransferStart start = {};
  std::string body = {};
  bool started = false;  // on_start ran
  bool idle_expired = false;
  bool too_large = false;
  std::exception_ptr error = nullptr;
  SteadyClock::time_point last_activity = SteadyClock::now();

  bool final_answer() const { return !is_redirect(start.status); }
  // Only 2xx bodies are streamed. Other final answers, such as error pages, are collected even
  // when on_piece is set.
  bool streamed() const { return on_piece && start.status >= 200 && start.status < 300; }

  void begin() {
    // Called both from on_write and after the transfer; the flag keeps on_start to a single call.
    if (started || !final_answer()) return;
    started = true;
    if (on_start) on_start(start);
  }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  size_t n = size * count;
  hop->last_activity = SteadyClock::now();
  std::string_view line(data, n);
  // Each header line arrives separately. A new status line, such as after an interim response,
  // clears the earlier headers so only the last response's are kept.
  if (line.rfind("HTTP/", 0) == 0) {
    hop->start.headers.clear();
    auto space = line.find(' ');
    // Reads the three characters after the first space: "HTTP/1.1 404 Not Found" gives 404 and
    // "HTTP/2 200" gives 200.
    hop->start.status =
        space == std::string_view::npos
            ? 0
            : std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
    return n;
  }
  auto colon = line.find(':');
  // Lines without a colon, such as the blank line that ends the headers, are skipped. Names are
  // lower-cased for header().
  if (colon != std::string_view::npos) {
    hop->start.headers.emplace_back(to_lower_ascii(trim_ascii(line.substr(0, colon))),
                                    trim_ascii(line.substr(colon + 1)));
  }
  return n;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  size_t n = size * count;
  hop->last_activity = SteadyClock::now();
  if (!hop->final_answer()) return n;  // a redirect's body is dropped
  try {
    hop->begin();
    if (hop->streamed()) {
      hop->on_piece(std::string_view(data, n));
    } else {
      // Returning 0 makes curl abort with a write error, which run_hop reports as TooLarge because
      // of the flag.
      if (hop->body.size() + n > hop->request.max_collected_bytes) {
        hop->too_large = true;
        return 0;
      }
      hop->body.append(data, n);
    }
  } catch (...) {
    // Exceptions must not cross curl's C frames, so the error is stored, the transfer is aborted,
    // and run_hop rethrows it.
    hop->error = std::current_exception();
    return 0;
  }
  // Time spent in the callback (a paused download) is not idle time.
  hop->last_activity = SteadyClock::now();
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* hop = static_cast<Hop*>(user);
  // A non-zero return aborts the transfer. curl calls this even while no data arrives, so the idle
  // check also runs during a stall.
  if (hop->cancel.cancelled()) return 1;
  if (hop->request.idle_timeout &&
      SteadyClock::now() - hop->last_activity >= *hop->request.idle_timeout) {
    hop->idle_expired = true;
    return 1;
  }
  return 0;
}

// These codes are reported as Connection errors; any other failure is Other.
bool connection_failure(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

void global_init_once() {
  static std::once_flag once;
  // curl_global_init is not thread-safe, so call_once runs it once per process.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Runs one hop; returns the redirect target when the answer is a redirect.
std::optional<std::string> run_hop(Hop& hop, const std::string& url) {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) throw http::HttpError(http::HttpError::Kind::Other, "Failed to initialise libcurl");
  CURL* e = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  const TransferRequest& request = hop.request;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  // NOSIGNAL keeps curl from using signals for timeouts, so threads are unaffected. Redirects are
  // not followed, so every target comes back to fetch for checking.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(request.connect_timeout.count()));
  if (request.total_timeout) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout->count()));
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &hop);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &hop);
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    // The list is released before appending, because curl_slist_append returns the head to own and
    // reset must not free the list being extended.
    headers.reset(curl_slist_append(headers.release(), (name + ": " + value).c_str()));
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

  hop.last_activity = SteadyClock::now();
  CURLcode result = curl_easy_perform(e);
  // A callback's stored exception caused the abort, so it takes precedence over curl's result
  // code.
  if (hop.error) std::rethrow_exception(hop.error);
  if (result != CURLE_OK) {
    // Cancellation is checked first, because the aborted result code alone does not tell which
    // callback stopped the transfer.
    if (hop.cancel.cancelled()) throw Cancelled();
    std::string detail = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(result);
    if (hop.idle_expired) {
      // The count divided by 1000 is shown as seconds: 30000 gives "30 s".
      throw http::HttpError(http::HttpError::Kind::Timeout,
                            "Request timeout: no data received for " +
                                std::to_string(request.idle_timeout->count() / 1000) + " s");
    }
    if (hop.too_large) {
      throw http::HttpError(http::HttpError::Kind::TooLarge, "Response body too large");
    }
    if (result == CURLE_OPERATION_TIMEDOUT) {
      throw http::HttpError(http::HttpError::Kind::Timeout, "Request timeout: " + detail);
    }
    if (connection_failure(result)) {
      throw http::HttpError(http::HttpError::Kind::Connection, "Connection error: " + detail);
    }
    throw http::HttpError(http::HttpError::Kind::Other, "HTTP transfer failed: " + detail);
  }
  long status = 0;
  // Takes the status from curl instead of the parsed header line.
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  hop.start.status = status;
  if (!is_redirect(status)) {
    hop.begin();  // an empty body never reached on_write
    return std::nullopt;
  }
  char* target = nullptr;
  // curl resolves the Location header to an absolute URL even without following it. It is null
  // when the answer carries none.
  curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &target);
  if (target == nullptr) {
    throw http::HttpError(http::HttpError::Kind::Other,
                          "Redirect without a location (HTTP " + std::to_string(status) + ")");
  }
  return std::string(target);
}

}  // namespace

std::optional<std::string> TransferStart::header(std::string_view name) const {
  // The lookup is case-insensitive because stored names are lower-case. With duplicate headers,
  // the first one wins.
  std::string wanted = to_lower_ascii(name);
  for (const auto& [key, value] : headers) {
    if (key == wanted) return value;
  }
  return std::nullopt;
}

TransferResult fetch(const TransferRequest& request, const StartCallback& on_start,
                     const PieceCallback& on_piece, const CancelToken& cancel) {
  global_init_once();
  std::string url = request.url;
  // The first URL is checked as well as every redirect target.
  if (auto refused = refuse_url(url)) throw RefusedAddress(*refused);
  // The whole time-out covers every hop together.
  std::optional<SteadyClock::time_point> deadline;
  if (request.total_timeout) deadline = SteadyClock::now() + *request.total_timeout;
  TransferRequest hop_request = request;
  for (int hops = 0;; ++hops) {
    if (cancel.cancelled()) throw Cancelled();
    if (deadline) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - SteadyClock::now());
      if (left.count() <= 0) {
        throw http::HttpError(http::HttpError::Kind::Timeout, "Request timeout");
      }
      // Each hop gets the remaining time as its own limit: with 60 s in total and 45 s spent, the
      // next hop has 15 s.
      hop_request.total_timeout = left;
    }
    Hop hop{hop_request, on_start, on_piece, cancel};
    hop.start.url = url;
    auto next = run_hop(hop, url);
    if (!next) return TransferResult{std::move(hop.start), std::move(hop.body)};
    // hops counts the redirects already followed. A max_redirects of 5 follows five and fails on
    // the sixth; with 0, any redirect fails.
    if (hops + 1 > request.max_redirects) {
      throw http::HttpError(http::HttpError::Kind::Other, "Too many redirects");
    }
    if (auto refused = refuse_url(*next)) throw RefusedAddress("Redirect refused: " + *refused);
    url = *next;
  }
}

}  // namespace quorvan::update
