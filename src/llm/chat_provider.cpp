/*
 * Builds OpenAI-style chat-completion requests from a ProviderRequest and sends them, either
 * waiting for one JSON answer (complete_chat) or passing server-sent events through an SseParser
 * to a chunk callback (stream_chat). build_chat_request fills the body with the request's fields,
 * merges extra_body and then overrides over them, and then leaves out parameters the model info
 * marks as refused. Both senders go through send_dropping_refused, which repeats a 400 answer once
 * without the one body parameter the provider named. Error answers become ProviderError carrying
 * the status, the provider's own message and any Retry-After seconds.
 */
#include "llm/chat_provider.hpp"
#include "util/text.hpp"
#include "util/version_info.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include "llm/llm_errors.hpp"
#include "llm/model_info.hpp"
#include "llm/routing.hpp"
#include "llm/sse_parser.hpp"
#include "util/json_bounds.hpp"
#include "util/logger.hpp"
#include "util/utf8.hpp"

namespace quorvan::llm {
namespace {

// Upper bound that utf8_truncate applies to the error detail put into ProviderError texts, so that
// a long error page does not end up whole in the exception message.
constexpr std::size_t MAX_ERROR_TEXT = 500;

std::string lower(const std::string& text) {
  return to_lower_ascii(text);
}
std::string trim(const std::string& text) {
  return trim_ascii(text);
}

// Strings come back without JSON quotes; any other value is dumped compactly, so a numeric code
// 429 becomes "429" and an object stays as its JSON text.
std::string as_text(const ordered_json& value) {
  return value.is_string() ? value.get<std::string>() : dump_compact(value);
}

// The provider's own words from an error object: {"error": {"message"}},
// {"error": "..."}, {"message"}, {"detail"}.
std::optional<std::string> error_message_of(const ordered_json& body) {
  if (!body.is_object()) return std::nullopt;
  // A non-null "error" key always wins: an object's "message" is preferred, and otherwise the
  // error itself becomes the text, so {"error":{"code":5}} gives {"code":5}. Top-level "message"
  // and "detail" are tried only when no such key exists.
  if (auto err = body.find("error"); err != body.end() && !err->is_null()) {
    if (err->is_object()) {
      if (auto msg = err->find("message"); msg != err->end() && !msg->is_null()) {
        return as_text(*msg);
      }
    }
    return as_text(*err);
  }
  for (const char* key : {"message", "detail"}) {
    if (auto msg = body.find(key); msg != body.end() && !msg->is_null()) return as_text(*msg);
  }
  return std::nullopt;
}

// Provider answers nested deeper than MAX_JSON_DEPTH are not parsed: the
// JSON library's copy and dump functions recurse once per level.
bool too_deep(const std::string& text) {
  return find_nesting_over(text, MAX_JSON_DEPTH).has_value();
}

std::string error_text_of_body(const std::string& body) {
  // parse with exceptions off returns a discarded value instead of throwing; a body that is too
  // deep is marked discarded without parsing, so both cases fall through to the raw text.
  ordered_json parsed = too_deep(body) ? ordered_json(ordered_json::value_t::discarded)
                                       : ordered_json::parse(body, nullptr, false);
  std::string text;
  if (!parsed.is_discarded()) {
    if (auto msg = error_message_of(parsed)) text = *msg;
  }
  // With no usable message, the raw body, made valid UTF-8 and trimmed, is the detail; an empty
  // body leaves the detail empty and the text stays "Provider returned HTTP 503".
  if (text.empty()) text = trim(utf8_sanitize(body));
  return utf8_truncate(text, MAX_ERROR_TEXT);
}

[[noreturn]] void throw_status_error(const http::Response& response) {
  std::string text = "Provider returned HTTP " + std::to_string(response.status);
  std::string detail = error_text_of_body(response.body);
  if (!detail.empty()) text += ": " + detail;
  std::optional<double> retry_after;
  // The seconds travel inside ProviderError so that the client's error mapping can hand them to
  // the retry wait.
  if (auto header = response.header("retry-after")) retry_after = parse_retry_after(*header);
  throw ProviderError(text, response.status, retry_after);
}

// Names compare case-insensitively, so setting "authorization" replaces an earlier
// "Authorization"; the name keeps the caller's spelling. Because extra_headers are set last, they
// replace the built-in headers.
void set_header(http::Headers& headers, const std::string& name, const std::string& value) {
  std::string key = lower(name);
  std::erase_if(headers, [&](const auto& h) { return lower(h.first) == key; });
  headers.emplace_back(name, value);
}

// Non-object field sets are ignored. A null value deletes the key, so {"temperature": null}
// removes the temperature from the body.
void merge_body(ordered_json& body, const ordered_json& fields) {
  if (!fields.is_object()) return;
  for (const auto& [key, value] : fields.items()) {
    if (value.is_null()) {
      body.erase(key);
    } else {
      body[key] = value;
    }
  }
}

bool has_choices(const ordered_json& chunk) {
  auto choices = chunk.find("choices");
  return choices != chunk.end() && choices->is_array() && !choices->empty();
}

// Only the first choice counts, and a null or empty finish_reason marks an ordinary delta rather
// than the finish chunk.
bool has_finish_reason(const ordered_json& chunk) {
  if (!has_choices(chunk)) return false;
  const auto& first = chunk["choices"][0];
  if (!first.is_object()) return false;
  auto reason = first.find("finish_reason");
  return reason != first.end() && reason->is_string() && !reason->get<std::string>().empty();
}

bool has_usage(const ordered_json& chunk) {
  auto usage = chunk.find("usage");
  return usage != chunk.end() && usage->is_object();
}

// Parameters the model is known to refuse are not sent; a refused reply
// limit goes under the name the model takes instead.
void drop_refused_params(ordered_json& body, const std::string& model) {
  ModelInfo info;
  try {
    // get_model_info throws std::out_of_range for a model it does not know; the body is then sent
    // unchanged.
    info = get_model_info(model);
  } catch (const std::out_of_range&) {
    return;
  }
  if (info.max_completion_tokens && body.contains("max_tokens")) {
    // A max_completion_tokens the caller set already wins; otherwise {"max_tokens":4096} becomes
    // {"max_completion_tokens":4096}.
    if (!body.contains("max_completion_tokens")) body["max_completion_tokens"] = body["max_tokens"];
    body.erase("max_tokens");
  }
  if (info.default_temperature_only && body.contains("temperature")) {
    const ordered_json& t = body["temperature"];
    // Only a numeric 1.0 is kept, so the default 0.7 is removed for such models.
    if (!t.is_number() || t.get<double>() != 1.0) body.erase("temperature");
  }
}

// The body field a 400 answer names as unsupported, when the request sent it.
std::optional<std::string> refused_parameter(const http::Response& response,
                                             const ordered_json& body) {
  if (response.status != 400 || !body.is_object()) return std::nullopt;
  // The message is lowercased before matching, and each key is lowercased too, so "Unsupported
  // parameter: 'Temperature'" still names temperature.
  const std::string text = lower(error_text_of_body(response.body));
  const bool refusal = text.find("unsupported") != std::string::npos ||
                       text.find("not supported") != std::string::npos ||
                       text.find("unrecognized") != std::string::npos ||
                       text.find("unknown parameter") != std::string::npos;
  if (!refusal) return std::nullopt;
  for (const auto& [key, value] : body.items()) {
    // model, messages and stream are never picked, since the request is useless without them; the
    // first other key, in body order, that appears in ', " or ` quotes is chosen.
    if (key == "model" || key == "messages" || key == "stream") continue;
    for (const char* quote : {"'", "\"", "`"}) {
      if (text.find(quote + lower(key) + quote) != std::string::npos) return key;
    }
  }
  return std::nullopt;
}

// Sends the request; when the provider refuses one of its parameters by name
// (HTTP 400), sends it once more without that parameter. Both sends are one
// attempt for the retry loop and the circuit breaker.
template <class Send>
http::Response send_dropping_refused(const ProviderRequest& request, const Send& send) {
  http::Request http_request = build_chat_request(request);
  http::Response response = send(http_request);
  // The body is parsed from the request that was just built, so it is the same JSON that was sent.
  if (!request.drop_params || response.status != 400) return response;
  ordered_json body = ordered_json::parse(http_request.body, nullptr, false);
  auto key = refused_parameter(response, body);
  if (!key) return response;
  get_logger()->warn("Provider refused the parameter '{}'; sending the request once without it",
                     *key);
  // Dropping max_tokens keeps the reply limit under max_completion_tokens, unless that is present
  // already.
  if (*key == "max_tokens" && !body.contains("max_completion_tokens")) {
    body["max_completion_tokens"] = body["max_tokens"];
  }
  body.erase(*key);
  http_request.body = dump_compact(body);
  // The second answer is returned as it is, even another 400; there is no third send.
  return send(http_request);
}

}  // namespace

// "120" gives 120.0 and "1.5" gives 1.5; a negative number gives nothing. Text that is not wholly
// a number, such as an HTTP date, goes to curl_getdate, and a date in the past gives 0.
std::optional<double> parse_retry_after(const std::string& value) {
  std::string text = trim(value);
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  double seconds = std::strtod(text.c_str(), &end);
  if (end && *end == '\0') return seconds >= 0 ? std::optional<double>(seconds) : std::nullopt;
  time_t when = curl_getdate(text.c_str(), nullptr);
  if (when < 0) return std::nullopt;
  double delta = std::difftime(when, std::time(nullptr));
  return std::max(delta, 0.0);
}

http::Request build_chat_request(const ProviderRequest& request) {
  RoutedModel routed = split_routed_model(request.model);
  std::optional<std::string> base = request.base_url;
  // An empty base_url counts as none, and the provider's default endpoint is used.
  if (!base || base->empty()) base = default_base_url(routed.provider);
  if (!base) {
    throw LLMException("No endpoint known for provider '" + routed.provider +
                           "'; set base_url in the model profile",
                       std::nullopt, false);
  }
  std::string endpoint = *base;
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();

  // Order matters: the request's own fields first, then extra_body, then overrides, and the
  // model-based dropping last, so that it also applies to values set by extra_body or overrides.
  ordered_json body = ordered_json::object();
  body["model"] = routed.model;
  body["messages"] = request.messages;
  body["max_tokens"] = request.max_tokens;
  body["temperature"] = request.temperature;
  body["stream"] = request.stream;
  // Asks for the usage-only chunk at the end of a stream, which stream_chat folds into the finish
  // chunk.
  if (request.stream) body["stream_options"] = {{"include_usage", true}};
  if (request.tools.is_array() && !request.tools.empty()) body["tools"] = request.tools;
  merge_body(body, request.extra_body);
  merge_body(body, request.overrides);
  if (request.drop_params) drop_refused_params(body, routed.model);

  http::Request out;
  out.method = "POST";
  out.url = endpoint + "/chat/completions";
  out.body = dump_compact(body);
  set_header(out.headers, "Content-Type", "application/json");
  set_header(out.headers, "Accept", request.stream ? "text/event-stream" : "application/json");
  set_header(out.headers, "User-Agent", std::string("quorvan/") + program_version());
  if (request.api_key && !request.api_key->empty()) {
    set_header(out.headers, "Authorization", "Bearer " + *request.api_key);
  }
  if (request.extra_headers.is_object()) {
    for (const auto& [name, value] : request.extra_headers.items()) {
      if (!value.is_null()) set_header(out.headers, name, as_text(value));
    }
  }

  // Seconds become milliseconds with a floor of 1 ms: 120.0 gives 120000 ms, and 0 or a negative
  // value gives 1 ms.
  auto timeout =
      std::chrono::milliseconds(static_cast<long long>(std::max(request.timeout, 0.001) * 1000.0));
  out.connect_timeout = timeout;
  out.stall_timeout = timeout;
  // A non-streamed reply must arrive whole within the time-out; a stream may
  // run longer as long as it keeps delivering.
  if (!request.stream) out.total_timeout = timeout;
  return out;
}

ordered_json complete_chat(const ProviderRequest& request, const CancelToken& cancel) {
  http::Response response = send_dropping_refused(
      request, [&](const http::Request& r) { return http::perform(r, cancel); });
  if (!response.ok()) throw_status_error(response);
  if (too_deep(response.body)) {
    throw ProviderError("Provider returned JSON nested more than " +
                            std::to_string(MAX_JSON_DEPTH) + " levels deep",
                        response.status);
  }
  ordered_json body = ordered_json::parse(response.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    throw ProviderError(
        "Provider returned invalid JSON: " + utf8_truncate(utf8_sanitize(response.body), 200),
        response.status);
  }
  // A 2xx body without "choices" is an error only when it carries an error message; any other such
  // object is returned as it is.
  if (!body.contains("choices")) {
    if (auto msg = error_message_of(body)) {
      throw ProviderError("Provider returned an error: " + *msg, response.status);
    }
  }
  return body;
}

void stream_chat(const ProviderRequest& request, const ChunkCallback& on_chunk,
                 const CancelToken& cancel) {
  // The copy forces streaming, so a caller may pass a request built for a single answer.
  ProviderRequest streamed = request;
  streamed.stream = true;
  bool done = false;
  std::optional<ordered_json> held;  // the finish chunk, waiting for a usage-only chunk

  // The finish chunk is held back: a following usage-only chunk (no choices, a usage object) is
  // merged into it unless it has usage already, and is not passed on; any other chunk releases it
  // first, keeping the order. With A (text), B (finish), C (usage), on_chunk receives A and then B
  // carrying C's usage.
  auto handle = [&](const ordered_json& chunk) {
    if (held) {
      if (!has_choices(chunk) && has_usage(chunk)) {
        if (!has_usage(*held)) (*held)["usage"] = chunk["usage"];
        return;
      }
      ordered_json released = std::move(*held);
      held.reset();
      on_chunk(released);
    }
    if (has_finish_reason(chunk)) {
      held = chunk;
    } else {
      on_chunk(chunk);
    }
  };

  bool repaired_utf8 = false;  // logged once per stream
  SseParser parser([&](const std::string& raw) {
    // After "[DONE]", any later events are ignored.
    if (done) return;
    // A provider that cuts a character in two (or sends another encoding)
    // must not lose the event's text: invalid bytes become U+FFFD.
    std::string sanitized;
    if (!utf8_valid(raw)) {
      sanitized = utf8_sanitize(raw);
      if (!repaired_utf8) {
        repaired_utf8 = true;
        get_logger()->warn(
            "[LLM Stream] The stream holds invalid UTF-8; invalid bytes were replaced");
      }
    }
    const std::string& data = sanitized.empty() ? raw : sanitized;
    if (trim(data) == "[DONE]") {
      done = true;
      return;
    }
    ordered_json chunk = too_deep(data) ? ordered_json(ordered_json::value_t::discarded)
                                        : ordered_json::parse(data, nullptr, false);
    if (chunk.is_discarded() || !chunk.is_object()) {
      // One bad event (an empty keep-alive, a stray line) must not end a
      // reply that is still arriving.
      get_logger()->warn("[LLM Stream] Skipping a stream event that is not a JSON object: {}",
                         utf8_truncate(utf8_sanitize(data), 200));
      return;
    }
    // An error object in any event ends the whole stream; the ProviderError thrown here has status
    // 0 and leaves through the parser and the transfer.
    if (auto err = chunk.find("error"); err != chunk.end() && !err->is_null()) {
      throw ProviderError("Provider stream error: " + error_message_of(chunk).value_or(""));
    }
    handle(chunk);
  });

  // Events are parsed and handed to on_chunk as the pieces arrive, during the transfer, not after
  // it.
  http::Response response = send_dropping_refused(streamed, [&](const http::Request& r) {
    return http::perform_streaming(
        r, [&](std::string_view piece) { parser.feed(piece); }, cancel);
  });
  // A finish chunk still held when the stream ends, without a usage chunk or "[DONE]" after it, is
  // passed on last here.
  if (!response.ok()) throw_status_error(response);
  parser.finish();
  if (held) on_chunk(*held);
}

}  // namespace quorvan::llm
