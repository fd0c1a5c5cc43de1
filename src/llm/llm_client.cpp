/*
 * Turns configuration and messages into provider calls and maps every failure onto the
 * LLMException family. The constructor loads the active profile into a settings snapshot; prepare
 * copies that snapshot and builds a ProviderRequest, including the reply limit from the counted
 * input tokens. async_chat runs complete_with_retry inside the circuit breaker and unpacks the
 * first choice. async_stream_chat sends one stream, outside the breaker and the retry loop,
 * collecting text and tool-call fragments and emitting LLMStreamChunk values to the caller.
 */
#include "llm/llm_client.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <map>

#include "llm/llm_trace.hpp"
#include "llm/model_info.hpp"
#include "llm/routing.hpp"
#include "llm/tool_args.hpp"
#include "util/logger.hpp"
#include "util/utf8.hpp"

namespace quorvan::llm {
namespace {

// Carries an exception thrown by the caller's stream callback through the
// client's own error handling untouched.
struct CallbackFailure {
  // An exception thrown by the caller's callback is carried through here, so that it is thrown
  // again unchanged rather than mapped.
  std::exception_ptr error;
};

std::string lower(const std::string& text) {
  return to_lower_ascii(text);
}

// Maps any failure of one attempt onto the LLMException family.
std::unique_ptr<LLMException> map_current_exception(const std::string& model) {
  // Rethrows the exception being handled, so it may only be called inside a catch block.
  try {
    throw;
  } catch (const LLMException& e) {
    return e.clone();
  } catch (const ProviderError& e) {
    return map_llm_error(e.what(), model, e.retry_after());
  } catch (const std::exception& e) {
    return map_llm_error(e.what(), model);
  }
}

std::optional<std::string> string_field(const ordered_json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

ordered_json object_field(const ordered_json& object, const char* key) {
  if (!object.is_object()) return ordered_json::object();
  auto it = object.find(key);
  if (it == object.end() || !it->is_object()) return ordered_json::object();
  return *it;
}

}  // namespace

LLMClient::LLMClient(config::ConfigManager* config, RetryConfig retry, CircuitBreakerConfig breaker,
                     LLMClientHooks hooks)
    : owned_config_(config ? nullptr : std::make_unique<config::ConfigManager>()),
      config_(config ? config : owned_config_.get()),
      retry_(retry),
      hooks_(std::move(hooks)),
      breaker_(breaker, hooks_.clock) {
  // A failed load is logged and thrown again, so construction fails.
  _load_config();
}

void LLMClient::_load_config() {
  try {
    config_->load();
    const config::LLMProfile profile = config_->llm()->current();
    LLMClientSettings s;
    s.model = profile.model;
    s.api_key = profile.api_key;
    s.base_url = profile.base_url;
    s.max_tokens = profile.max_tokens;
    s.temperature = profile.temperature;
    s.timeout = static_cast<double>(profile.timeout);
    s.vision = profile.vision;
    s.extra_headers =
        profile.extra_headers.is_object() ? profile.extra_headers : ordered_json::object();
    s.extra_body = profile.extra_body.is_object() ? profile.extra_body : ordered_json::object();
    s.context_window = profile.context_window;
    // A model known to get_model_info overrides the profile's context_window, preferring
    // max_input_tokens over max_tokens; for example, a max_input_tokens of 128000 replaces a
    // profile value of 8192.
    try {
      ModelInfo info = get_model_info(profile.model);
      std::optional<std::int64_t> detected;
      if (info.max_input_tokens && *info.max_input_tokens > 0) {
        detected = info.max_input_tokens;
      } else if (info.max_tokens && *info.max_tokens > 0) {
        detected = info.max_tokens;
      }
      if (detected) {
        s.context_window = *detected;
        get_logger()->info("Auto-detected context_window={} for model {}", *detected,
                           profile.model);
      }
    } catch (const std::exception&) {
      // Unknown model: the profile's context_window stands.
    }
    // The settings are replaced whole, under the lock, only after all of them have been read; a
    // load that throws leaves the previous settings in place.
    std::lock_guard lock(settings_mutex_);
    settings_ = std::move(s);
  } catch (const std::exception& e) {
    get_logger()->error("Failed to load LLM config: {}", e.what());
    throw;
  }
}

// A copy is returned under the lock, so a caller works on one consistent snapshot while a reload
// happens.
LLMClientSettings LLMClient::settings() const {
  std::lock_guard lock(settings_mutex_);
  return settings_;
}

std::string LLMClient::routed_model() const {
  auto s = settings();
  return route_model(s.model, s.base_url);
}

LLMClient::Prepared LLMClient::prepare(const ordered_json& messages, const ChatOptions& options,
                                       bool stream) const {
  Prepared p;
  p.settings = settings();
  const auto& s = p.settings;

  p.messages = ordered_json::array();
  // The system text goes first; a messages value that is not an array adds nothing.
  if (options.system) p.messages.push_back({{"role", "system"}, {"content", *options.system}});
  if (messages.is_array()) {
    for (const auto& m : messages) p.messages.push_back(m);
  }

  ProviderRequest& r = p.request;
  r.model = route_model(s.model, s.base_url);
  r.messages = normalize_messages(p.messages);
  std::int64_t input = hooks_.count_tokens(r.messages);
  // The reply limit is derived from the token count of the normalized messages, so it depends on
  // what is actually sent.
  r.max_tokens = compute_reply_limit(s.max_tokens, s.context_window, input);
  r.temperature = s.temperature;
  r.timeout = s.timeout;
  r.drop_params = true;
  r.stream = stream;
  if (s.api_key && !s.api_key->empty()) r.api_key = s.api_key;
  if (s.base_url && !s.base_url->empty()) r.base_url = s.base_url;
  r.extra_headers = s.extra_headers;
  r.extra_body = s.extra_body;
  if (options.tools.is_array()) r.tools = options.tools;

  // timeout, api_key, base_url and extra_headers replace request settings; every other key becomes
  // a body override, merged last by build_chat_request, where a null value removes that field.
  if (options.extra.is_object()) {
    for (const auto& [key, value] : options.extra.items()) {
      if (key == "timeout" && value.is_number()) {
        r.timeout = value.get<double>();
      } else if (key == "api_key" && value.is_string()) {
        r.api_key = value.get<std::string>();
      } else if (key == "base_url" && value.is_string()) {
        r.base_url = value.get<std::string>();
      } else if (key == "extra_headers" && value.is_object()) {
        for (const auto& [name, header] : value.items()) r.extra_headers[name] = header;
      } else {
        r.overrides[key] = value;
      }
    }
  }
  return p;
}

ordered_json LLMClient::complete_with_retry(const ProviderRequest& request,
                                            const std::string& model, const CancelToken& cancel) {
  const int attempts = retry_.max_retries + 1;
  // With max_retries of 2, attempts 0 and 1 wait and retry, and a retryable failure on attempt 2
  // is raised.
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<LLMException> error;
    try {
      return complete_chat(request, cancel);
    } catch (const Cancelled&) {
      // Cancellation is passed through unmapped, so it is neither retried nor turned into an
      // LLMException.
      throw;
    } catch (const std::exception&) {
      error = map_current_exception(model);
    }
    if (!error->retryable() || attempt >= retry_.max_retries) error->raise();
    std::optional<double> retry_after;
    if (auto* limited = dynamic_cast<const LLMRateLimitError*>(error.get())) {
      retry_after = limited->retry_after();
    }
    double wait = retry_wait(retry_, attempt, retry_after);
    get_logger()->warn("LLM call failed (attempt {}/{}), retrying in {:.1f}s: {}", attempt + 1,
                       attempts, wait, error->message());
    // The sleep receives the cancel token, so a cancel can cut the wait short.
    hooks_.sleep(wait, cancel);
  }
}

LLMResponse LLMClient::async_chat(const ordered_json& messages, const ChatOptions& options,
                                  const CancelToken& cancel) {
  Prepared p = prepare(messages, options, /*stream=*/false);
  trace_llm_request(p.messages, p.request.tools, p.settings.model);

  ordered_json raw;
  try {
    // The breaker wraps the whole retry sequence, so a sequence that fails after all its retries
    // counts as one failure.
    raw = breaker_.call([&] { return complete_with_retry(p.request, p.settings.model, cancel); });
  } catch (const LLMException&) {
    throw;
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception&) {
    // Anything else that escapes the breaker is mapped to an LLMException and raised.
    map_current_exception(p.settings.model)->raise();
  }

  LLMResponse response;
  response.model = p.settings.model;
  response.raw_response = raw;
  response.usage = object_field(raw, "usage");
  auto choices = raw.find("choices");
  if (choices != raw.end() && choices->is_array() && !choices->empty()) {
    const auto& first = (*choices)[0];
    ordered_json message = object_field(first, "message");
    // A content that is null or missing, as when only tool calls are returned, stays empty rather
    // than becoming "".
    response.content = string_field(message, "content");
    if (message.contains("tool_calls"))
      response.tool_calls = parse_tool_calls(message["tool_calls"]);
    response.finish_reason = string_field(first, "finish_reason");
  }

  get_logger()->info("LLM async_chat: finish_reason={}, tool_calls={}, content_len={}",
                     response.finish_reason.value_or("None"), response.tool_calls.size(),
                     response.content ? utf8_length(*response.content) : 0);
  // Skips building the dump when info logging is off.
  if (get_logger()->should_log(spdlog::level::info))  // the dump is as long as the reply
    get_logger()->info("LLM raw response: {}", dump_compact(raw));
  trace_llm_response(response);
  return response;
}

void LLMClient::async_stream_chat(const ordered_json& messages, const StreamCallback& on_chunk,
                                  const ChatOptions& options, const CancelToken& cancel) {
  Prepared p = prepare(messages, options, /*stream=*/true);
  trace_llm_request(p.messages, p.request.tools, p.settings.model);

  struct PendingToolCall {
    std::string id;
    std::string name;
    std::string arguments;
  };
  std::size_t pieces = 0;
  std::size_t total_chars = 0;
  std::string accumulated;
  ordered_json last_usage = ordered_json::object();
  // Used when no chunk ever carries a finish_reason.
  std::string last_finish_reason = "stop";
  std::map<std::int64_t, PendingToolCall> pending;

  // Any exception from the caller's callback is wrapped, so that the catch chain below rethrows it
  // unchanged instead of mapping it.
  auto emit = [&](const LLMStreamChunk& chunk) {
    try {
      on_chunk(chunk);
    } catch (...) {
      throw CallbackFailure{std::current_exception()};
    }
  };

  auto handle_chunk = [&](const ordered_json& chunk) {
    // A chunk without usage reuses the last usage seen, so the finish chunk carries usage that
    // arrived earlier.
    ordered_json usage = last_usage;
    if (auto u = chunk.find("usage"); u != chunk.end() && u->is_object()) {
      usage = *u;
      last_usage = *u;
    }
    auto choices = chunk.find("choices");
    if (choices == chunk.end() || !choices->is_array() || choices->empty()) return;
    const auto& first = (*choices)[0];
    ordered_json delta = object_field(first, "delta");
    std::optional<std::string> finish = string_field(first, "finish_reason");
    if (finish && finish->empty()) finish.reset();
    if (finish) last_finish_reason = *finish;

    if (auto frags = delta.find("tool_calls"); frags != delta.end() && frags->is_array()) {
      for (const auto& frag : *frags) {
        if (!frag.is_object()) continue;
        std::int64_t index = 0;
        // Fragments without an integer index all go to index 0; within one index, a later
        // non-empty id or name replaces the earlier one, and the argument pieces are joined in
        // order, so '{"a":' then '1}' gives '{"a":1}'.
        if (auto i = frag.find("index"); i != frag.end() && i->is_number_integer()) {
          index = i->get<std::int64_t>();
        }
        PendingToolCall& entry = pending[index];
        if (auto id = string_field(frag, "id"); id && !id->empty()) entry.id = *id;
        if (auto fn = frag.find("function"); fn != frag.end() && fn->is_object()) {
          if (auto name = string_field(*fn, "name"); name && !name->empty()) entry.name = *name;
          if (auto args = fn->find("arguments"); args != fn->end() && !args->is_null()) {
            entry.arguments += args->is_string() ? args->get<std::string>() : dump_compact(*args);
          }
        }
      }
    }

    std::optional<std::string> text = string_field(delta, "content");
    if (text && text->empty()) text.reset();
    if (text) {
      ++pieces;
      total_chars += utf8_length(*text);
      accumulated += *text;
    }

    // Before the finish, only text is emitted; tool calls are emitted only once, with the finish
    // chunk.
    if (!finish) {
      if (text) emit(LLMStreamChunk{text, std::nullopt, std::nullopt, std::nullopt});
      return;
    }
    std::optional<ordered_json> chunk_usage;
    if (!usage.empty()) chunk_usage = usage;

    std::vector<ToolCall> calls;
    if (!pending.empty()) {
      // If any call's arguments fail to parse, all are dropped and the request is repeated without
      // streaming through async_chat, with the original messages and options; only its tool calls
      // are used.
      try {
        for (const auto& [index, entry] : pending) {
          calls.push_back(
              ToolCall{entry.id, entry.name, parse_streamed_arguments(entry.arguments)});
        }
      } catch (const std::exception&) {
        get_logger()->warn(
            "[LLM Stream] Failed to parse tool call args, retrying via non-stream completion");
        calls.clear();
        try {
          calls = async_chat(messages, options, cancel).tool_calls;
        } catch (const Cancelled&) {
          throw;
        } catch (const std::exception& e) {
          get_logger()->warn("[LLM Stream] Non-stream fallback failed: {}", e.what());
          // When that request fails too, the finish chunk goes out without tool calls.
          calls.clear();
        }
      }
    }
    if (calls.empty()) {
      emit(LLMStreamChunk{text, std::nullopt, finish, chunk_usage});
      return;
    }
    // The first call carries the chunk's text and usage; the others carry only the call and the
    // finish reason.
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (i == 0) {
        emit(LLMStreamChunk{text, calls[i], finish, chunk_usage});
      } else {
        emit(LLMStreamChunk{std::nullopt, calls[i], finish, std::nullopt});
      }
    }
  };

  try {
    stream_chat(p.request, handle_chunk, cancel);
  } catch (const CallbackFailure& failure) {
    std::rethrow_exception(failure.error);
  } catch (const LLMException&) {
    throw;
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    std::string text = lower(e.what());
    // Provider errors with these phrases at the end of a stream are ignored, and the stream counts
    // as completed; every other error is mapped and raised.
    if (text.find("building chunks") != std::string::npos ||
        text.find("usage calculation") != std::string::npos) {
      get_logger()->warn("[LLM Stream] Ignoring provider error at stream end: {}", e.what());
    } else {
      map_current_exception(p.settings.model)->raise();
    }
  }

  get_logger()->info("[LLM Stream] Completed: {} chunks, {} total chars", pieces, total_chars);
  // A summary is traced only when text arrived, so a stream of tool calls only leaves no trace.
  if (!accumulated.empty()) {
    LLMResponse summary;
    summary.content = accumulated;
    summary.usage = last_usage;
    summary.model = p.settings.model;
    summary.finish_reason = last_finish_reason;
    trace_llm_response(summary);
  }
}

}  // namespace quorvan::llm
