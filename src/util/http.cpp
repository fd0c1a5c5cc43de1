/*
 * Runs one HTTP transfer per call on its own libcurl easy handle, driven through its own multi
 * handle, so the calling thread regains control between transfer steps to check for cancellation
 * and stalls. perform and perform_streaming both call run, which sets up the handle and gives each
 * callback the same Transfer record. The header, write, progress and socket callbacks record the
 * status, headers, body, byte count, refused address, callback exception and last activity time in
 * it. After the loop, run turns that state and libcurl's result into a Response, an HttpError,
 * Cancelled or the callback's own exception.
 */
#include "util/http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include "util/text.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <memory>
#include <mutex>

namespace quorvan::http {
namespace {

using SteadyClock = std::chrono::steady_clock;

// How often the transfer loop wakes to check cancellation and stalls.
constexpr std::chrono::milliseconds POLL_INTERVAL{50};

void global_init_once() {
  static std::once_flag once;
  // libcurl's global set-up must run once before any handle is made; call_once makes concurrent
  // first callers wait for a single initialisation.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string_view text) {
  return to_lower_ascii(text);
}
std::string trim(std::string_view text) {
  return trim_ascii(text);
}

// Holds references to the caller's request, callback and token, so it lives on run's stack and
// must not outlive that call.
struct Transfer {
  Transfer(const Request& r, const BodyCallback* cb, const CancelToken& c)
      : request(r), on_body(cb), cancel(c) {}

  const Request& request;
  const BodyCallback* on_body;
  const CancelToken& cancel;
  CURL* easy = nullptr;
  Response response;
  std::size_t received = 0;
  // Set by the first body byte; to_callback is decided at that moment from the status.
  bool status_known = false;
  bool to_callback = false;
  bool too_large = false;
  // An exception cannot pass through libcurl's C callbacks, so on_write stores it here and run
  // rethrows it.
  std::exception_ptr callback_error;
  // Refreshed by the header and write callbacks; run compares it with stall_timeout. It starts
  // when the Transfer is created, so waiting for the first byte counts too.
  SteadyClock::time_point last_activity = SteadyClock::now();
  std::string refused_address;  // set when allow_address said no
};

std::string address_text(const sockaddr* address) {
  // Zeroed so that an address of another family gives an empty string.
  char text[INET6_ADDRSTRLEN] = {0};
  if (address->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
                sizeof text);
  } else if (address->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
                sizeof text);
  }
  return text;
}

// Opens the socket of each connection, after asking allow_address about the
// address it is for: the check sees the address actually connected, after
// name resolution and on every redirect.
curl_socket_t open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  // Only sockets for the actual connection are checked. Returning CURL_SOCKET_BAD makes libcurl
  // fail that connection, and the recorded address lets run report Refused.
  if (purpose == CURLSOCKTYPE_IPCXN && t->request.allow_address &&
      !t->request.allow_address(&address->addr)) {
    t->refused_address = address_text(&address->addr);
    return CURL_SOCKET_BAD;
  }
  // SOCK_CLOEXEC keeps the socket out of programs started with exec.
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  t->last_activity = SteadyClock::now();
  std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line: a redirect or an interim response came before.
    t->response.headers.clear();
    return n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    // The name is trimmed and lower-cased, and the value is trimmed. Lines without a colon, such
    // as the blank line after the headers, are skipped.
    t->response.headers.emplace_back(lower(trim(line.substr(0, colon))),
                                     trim(line.substr(colon + 1)));
  }
  return n;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  t->last_activity = SteadyClock::now();
  if (!t->status_known) {
    t->status_known = true;
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    t->response.status = status;
    // Only a 2xx status with a non-empty callback streams. Any other status, such as a 404 error
    // page, is collected into body so the caller can read it.
    t->to_callback = t->on_body && *t->on_body && status >= 200 && status < 300;
  }
  // Streamed and collected bytes count alike. Example: with max_body_bytes 100, 60 bytes already
  // received and a 50-byte piece, 110 > 100, so the piece is dropped. Returning less than n makes
  // libcurl abort with a write error, which run reports as TooLarge.
  if (t->received + n > t->request.max_body_bytes) {
    t->too_large = true;
    return 0;
  }
  t->received += n;
  if (!t->to_callback) {
    t->response.body.append(data, n);
    return n;
  }
  try {
    (*t->on_body)(std::string_view(data, n));
  } catch (...) {
    t->callback_error = std::current_exception();
    return 0;
  }
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // A non-zero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK, which run maps to
  // Cancelled when the token has fired.
  return t->cancel.cancelled() ? 1 : 0;
}

// Codes for a connection that could not be made or that broke mid-transfer. run maps them to
// Kind::Connection and other unclassified codes to Other.
bool is_connection_failure(CURLcode code) {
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
    case CURLE_SSL_CACERT_BADFILE:
      return true;
    default:
      return false;
  }
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Keeps the easy handle attached to the multi handle for the transfer's
// duration and detaches it however the transfer ends.
class Attachment {
 public:
  Attachment(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {
    curl_multi_add_handle(multi_, easy_);
  }
  // Runs when the block in run ends, whether normally or by a throw, and so before the unique_ptrs
  // clean up the easy and multi handles.
  ~Attachment() { curl_multi_remove_handle(multi_, easy_); }
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;

 private:
  CURLM* multi_;
  CURL* easy_;
};

Response run(const Request& request, const BodyCallback* on_body, const CancelToken& cancel) {
  global_init_once();
  // Checked before any handle is made, so a token that has already fired costs nothing.
  if (cancel.cancelled()) throw Cancelled();

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) throw HttpError(HttpError::Kind::Other, "Failed to initialise libcurl");

  Transfer t{request, on_body, cancel};
  t.easy = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {0};

  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  // Stops libcurl from using signals for its time-outs, which matters when transfers run on
  // several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  // Limits both the first URL and every redirect target to http and https.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, request.max_redirects);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(request.connect_timeout.count()));
  if (request.total_timeout) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout->count()));
  }
  if (request.allow_address) {
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  // Progress callbacks are off by default; turning them on lets on_progress check cancellation
  // during the transfer.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);

  std::string method = request.method;
  std::transform(method.begin(), method.end(), method.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // The method is upper-cased first, so "post" counts as POST. Example: DELETE with a body sends
  // it under a custom verb; PUT with an empty body still sends a zero-length body. HEAD is checked
  // first and never sends a body.
  bool send_body =
      !request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (send_body) {
    // libcurl does not copy POSTFIELDS, so request.body must stay alive until the transfer ends;
    // the request reference held by Transfer ensures this.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // Setting POSTFIELDS makes the request a POST, so every other method replaces the verb.
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  auto add_header = [&](const std::string& line) {
    // The list is passed to append and the returned head is taken back, so header_list owns the
    // whole list and keeps it alive for the transfer.
    header_list.reset(curl_slist_append(header_list.release(), line.c_str()));
  };
  // No "Expect: 100-continue" round trip for large bodies.
  add_header("Expect:");
  for (const auto& [name, value] : request.headers) add_header(name + ": " + value);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list.get());

  CURLcode result = CURLE_OK;
  {
    Attachment attached(multi.get(), e);
    int running = 1;
    while (true) {
      // Each pass lets libcurl make progress, then checks a stored callback exception, completion,
      // cancellation and the stall limit, in that order. It then waits up to POLL_INTERVAL for
      // socket activity, so cancellation is noticed within about 50 ms.
      CURLMcode mc = curl_multi_perform(multi.get(), &running);
      if (mc != CURLM_OK) throw HttpError(HttpError::Kind::Other, curl_multi_strerror(mc));
      if (t.callback_error) std::rethrow_exception(t.callback_error);
      if (!running) break;
      if (cancel.cancelled()) throw Cancelled();
      // Example: with stall_timeout 30000 ms and the last byte at time t, the first pass at or
      // after t + 30 s throws Timeout.
      if (request.stall_timeout && SteadyClock::now() - t.last_activity >= *request.stall_timeout) {
        throw HttpError(HttpError::Kind::Timeout,
                        "Request timeout: no data received for " +
                            std::to_string(request.stall_timeout->count()) + " ms");
      }
      curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(POLL_INTERVAL.count()), nullptr);
    }
    // Read the outcome while the handle is still attached: detaching drops it.
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
    }
  }

  // Rethrown even when libcurl reports success, so the callback's own error always wins.
  if (t.callback_error) std::rethrow_exception(t.callback_error);
  if (result != CURLE_OK) {
    std::string detail = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(result);
    // Causes are checked from the most specific recorded one to the bare code: the size flag
    // first, because the write abort only yields a generic error, then cancellation, a refused
    // address and the result code.
    if (t.too_large) {
      throw HttpError(HttpError::Kind::TooLarge,
                      "Response body exceeds " + std::to_string(request.max_body_bytes) + " bytes");
    }
    if (result == CURLE_ABORTED_BY_CALLBACK && cancel.cancelled()) throw Cancelled();
    if (!t.refused_address.empty()) {
      throw HttpError(HttpError::Kind::Refused, "Refused to connect to " + t.refused_address);
    }
    if (result == CURLE_OPERATION_TIMEDOUT) {
      throw HttpError(HttpError::Kind::Timeout, "Request timeout: " + detail);
    }
    if (is_connection_failure(result)) {
      throw HttpError(HttpError::Kind::Connection, "Connection error: " + detail);
    }
    throw HttpError(HttpError::Kind::Other, "HTTP transfer failed: " + detail);
  }
  // A response without body bytes, such as HEAD or 204, never reaches on_write, so the status is
  // read here instead.
  if (!t.status_known) {
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    t.response.status = status;
  }
  return std::move(t.response);
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  // Stored names are already lower-case, so only the wanted name is lowered. For a repeated
  // header, the first value in arrival order is returned.
  std::string wanted = lower(name);
  for (const auto& [key, value] : headers) {
    if (key == wanted) return value;
  }
  return std::nullopt;
}

Response perform(const Request& request, const CancelToken& cancel) {
  return run(request, nullptr, cancel);
}

Response perform_streaming(const Request& request, const BodyCallback& on_body,
                           const CancelToken& cancel) {
  return run(request, &on_body, cancel);
}

}  // namespace quorvan::http
