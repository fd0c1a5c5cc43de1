/*
 * Writes the agent's debug trace. Each log_* function first checks whether its level reaches the
 * logger, and if it does, writes a block of lines framed by separators and markers. Values arrive
 * as ordered JSON and are shown through text_of, which gives strings raw and everything else as
 * compact JSON. Long text is cut by truncate_text or utf8_truncate, both counting code points.
 * Every line goes through TRACE_AT, which records the calling trace function's own source
 * location. Most functions log at debug; log_debug_marker takes its level from a name, and
 * log_error_context uses error.
 */
#include "util/debug_trace.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "util/logger.hpp"
#include "util/token_counter.hpp"
#include "util/utf8.hpp"

namespace quorvan {

namespace {

// Zero or a negative `times` yields an empty string.
std::string repeat(std::string_view unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

// Every trace line carries the location of the trace function that wrote it.
#define TRACE_AT(level, text) \
  get_logger()->log(spdlog::source_loc{__FILE__, __LINE__, __func__}, level, "{}", text)
// Debug is the level that debug_trace_enabled tests, so the early returns and these lines agree.
#define TRACE(text) TRACE_AT(spdlog::level::debug, text)

// For example, 2.5 becomes "2.50".
std::string fixed2(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", value);
  return buf;
}

// Splits on '\n' only, so a '\r' stays at the end of its line. A trailing newline gives a final
// empty piece: "a\nb\n" gives {"a", "b", ""}, and an empty text gives one empty line. The views
// point into `text`, which must outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// The text form of a value: strings as they are, anything else as JSON.
std::string text_of(const ordered_json& value) {
  if (value.is_string()) return value.get<std::string>();
  // An indent of -1 gives the compact one-line form. The replace handler substitutes invalid UTF-8
  // instead of throwing, and non-ASCII is written as is.
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// Python-style truthiness of a JSON value.
bool truthy(const ordered_json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<long long>() != 0;
  if (value.is_number_unsigned()) return value.get<unsigned long long>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0.0;
  // Empty strings, arrays and objects are false, as in Python; any other type, such as binary,
  // counts as true.
  if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
  return true;
}

// A message that is not an object is shown whole. An object without content, or with null content,
// yields an empty string.
std::string content_text(const ordered_json& message) {
  if (!message.is_object()) return text_of(message);
  auto it = message.find("content");
  if (it == message.end() || it->is_null()) return {};
  return text_of(*it);
}

}  // namespace

// Lets the debug-level functions return before building any strings when debug output is off.
bool debug_trace_enabled() {
  return get_logger()->should_log(spdlog::level::debug);
}

const std::string SEPARATOR_THICK = repeat("=", 80);
const std::string SEPARATOR_THIN = repeat("-", 80);
// The middle dot takes two bytes in UTF-8, so this line is 160 bytes but 80 characters wide.
const std::string SEPARATOR_DOTTED = repeat("\u00b7", 80);

// When the offset for `max_length` code points reaches the end of the text, the text is returned
// whole and without the suffix. The suffix is added only when something was actually cut.
std::string truncate_text(std::string_view text, std::size_t max_length, std::string_view suffix) {
  if (text.empty()) return {};
  std::size_t cut = utf8_offset(text, max_length);
  if (cut >= text.size()) return std::string(text);
  return std::string(text.substr(0, cut)) + std::string(suffix);
}

// Only top-level string values are shortened. Nested objects, arrays and numbers are copied
// unchanged, and key order is kept.
ordered_json truncate_dict(const ordered_json& mapping, std::size_t max_length) {
  if (!mapping.is_object()) return mapping;
  ordered_json out = ordered_json::object();
  for (const auto& [key, value] : mapping.items()) {
    if (value.is_string())
      out[key] = truncate_text(value.get_ref<const std::string&>(), max_length);
    else
      out[key] = value;
  }
  return out;
}

std::string format_json(const ordered_json& value, int indent) {
  try {
    // Objects have their top-level strings shortened. When dumping throws, the compact text form
    // is returned instead.
    const ordered_json& shown = value.is_object() ? truncate_dict(value) : value;
    return shown.dump(indent, ' ', false, ordered_json::error_handler_t::replace);
  } catch (const std::exception&) {
    return text_of(value);
  }
}

// Opens the thick-framed block that log_agent_end closes. Only the message is shortened, to 300
// code points.
void log_agent_start(std::string_view session_id, std::string_view model,
                     std::string_view message) {
  if (!debug_trace_enabled()) return;
  TRACE("");
  TRACE(SEPARATOR_THICK);
  TRACE(std::string(MARKER_AGENT) + " AGENT START");
  TRACE(SEPARATOR_THICK);
  TRACE("  Session ID: " + std::string(session_id));
  TRACE("  Model: " + std::string(model));
  TRACE("  Message: " + truncate_text(message, 300));
  TRACE(SEPARATOR_THIN);
}

void log_agent_end(std::string_view session_id, double duration_seconds, bool success) {
  if (!debug_trace_enabled()) return;
  TRACE(SEPARATOR_THIN);
  TRACE(std::string(success ? MARKER_SUCCESS : MARKER_ERROR) + " AGENT END");
  TRACE("  Session ID: " + std::string(session_id));
  TRACE("  Duration: " + fixed2(duration_seconds) + "s");
  TRACE(SEPARATOR_THICK);
  TRACE("");
}

// The step and details lines appear only when non-empty, and details are cut to 200 code points.
void log_agent_phase(std::string_view phase, std::string_view step_id, std::string_view details) {
  if (!debug_trace_enabled()) return;
  TRACE("");
  TRACE(std::string(MARKER_AGENT) + " PHASE: " + std::string(phase));
  if (!step_id.empty()) TRACE("  Step: " + std::string(step_id));
  if (!details.empty()) TRACE("  Details: " + truncate_text(details, 200));
  TRACE(SEPARATOR_DOTTED);
}

void log_llm_request(const ordered_json& messages, const ordered_json& tools,
                     std::string_view model) {
  if (!debug_trace_enabled()) return;
  TRACE("");
  TRACE(std::string(MARKER_LLM) + " LLM REQUEST");
  TRACE(SEPARATOR_THIN);
  const bool has_messages = messages.is_array() && !messages.empty();
  if (has_messages) {
    // The token count covers all messages for `model`. It is printed only when there is at least
    // one message.
    TRACE("  Input Tokens: " + std::to_string(count_tokens_messages(messages, model)));
    TRACE(SEPARATOR_DOTTED);
    std::size_t i = 0;
    for (const auto& message : messages) {
      // The role shows as "unknown" when the message is not an object or its role is missing or
      // null.
      std::string role = "unknown";
      if (message.is_object()) {
        auto it = message.find("role");
        if (it != message.end() && !it->is_null()) role = text_of(*it);
      }
      TRACE("  [" + std::to_string(i++) + "] " + role + ":");
      // Content is cut to 800 code points before splitting, so each line break in the kept part
      // starts a new trace line.
      std::string content = truncate_text(content_text(message), 800);
      for (std::string_view line : split_lines(content)) TRACE("      " + std::string(line));
    }
  } else {
    TRACE("  (no messages)");
  }
  if (tools.is_array() && !tools.empty()) {
    TRACE("  Tools: " + std::to_string(tools.size()) + " available");
    for (const auto& tool : tools) {
      std::string name = "unknown";
      if (tool.is_object()) {
        // The name is read from tool.function.name; any other shape shows "unknown".
        auto fn = tool.find("function");
        if (fn != tool.end() && fn->is_object()) {
          auto n = fn->find("name");
          if (n != fn->end() && !n->is_null()) name = text_of(*n);
        }
      }
      TRACE("    - " + name);
    }
  }
  TRACE(SEPARATOR_DOTTED);
}

void log_llm_response(const ordered_json& response, std::size_t max_content) {
  if (!debug_trace_enabled()) return;
  TRACE("");
  TRACE(std::string(MARKER_LLM) + " LLM RESPONSE");
  TRACE(SEPARATOR_THIN);

  const ordered_json empty = nullptr;
  // Missing keys, or a response that is not an object, yield a reference to the local null
  // `empty`. That null then counts as absent in every check below.
  auto field = [&](const char* key) -> const ordered_json& {
    if (!response.is_object()) return empty;
    auto it = response.find(key);
    return it == response.end() ? empty : *it;
  };
  const ordered_json& usage = field("usage");
  const std::string content =
      field("content").is_null() ? std::string() : text_of(field("content"));

  // Usage counts as real only when at least one of the three counts is truthy. For example,
  // {"prompt_tokens": 0, "completion_tokens": 0} falls to the estimate from the content.
  bool real_usage = false;
  if (usage.is_object()) {
    for (const char* key : {"prompt_tokens", "completion_tokens", "total_tokens"}) {
      auto it = usage.find(key);
      if (it != usage.end() && truthy(*it)) real_usage = true;
    }
  }
  if (real_usage) {
    auto count = [&](const char* key) {
      auto it = usage.find(key);
      // Missing or zero counts show as "N/A".
      return it != usage.end() && truthy(*it) ? text_of(*it) : std::string("N/A");
    };
    TRACE("  Output Tokens: " + count("completion_tokens") + " (Prompt: " + count("prompt_tokens") +
          ", Total: " + count("total_tokens") + ")");
  } else if (!usage.is_null() && !usage.is_object()) {
    TRACE("  Output Tokens: (error reading usage: usage is not a mapping: " + text_of(usage) + ")");
  } else {
    std::string n = std::to_string(count_tokens(content));
    // The "empty usage" note applies only to {}. An object whose counts are all zero or null gets
    // the plain "(estimated)".
    if (usage.is_object() && usage.empty())
      TRACE("  Output Tokens: " + n + " (estimated, API returned empty usage)");
    else
      TRACE("  Output Tokens: " + n + " (estimated)");
  }

  const ordered_json& reason = field("finish_reason");
  TRACE("  Finish Reason: " + (reason.is_null() ? std::string("None") : text_of(reason)));
  const ordered_json& calls = field("tool_calls");
  const std::size_t call_count = calls.is_array() ? calls.size() : 0;
  TRACE("  Tool Calls: " + std::to_string(call_count));
  for (std::size_t i = 0; i < call_count; ++i) {
    const ordered_json& call = calls[i];
    // Reads name and arguments from the call's "function" object when it has one, and otherwise
    // from the call itself.
    const ordered_json* holder = &call;
    if (call.is_object()) {
      auto fn = call.find("function");
      if (fn != call.end() && fn->is_object()) holder = &*fn;
    }
    std::string name = "unknown";
    ordered_json arguments = nullptr;
    if (holder->is_object()) {
      auto n = holder->find("name");
      if (n != holder->end() && !n->is_null()) name = text_of(*n);
      auto a = holder->find("arguments");
      if (a != holder->end()) arguments = *a;
    }
    TRACE("    [" + std::to_string(i) + "] " + name);
    ordered_json parsed = arguments;
    if (arguments.is_string()) {
      // Parsing without exceptions yields a discarded value on failure. That value is not an
      // object, so the raw text is shown instead. For example, "{\"q\": \"x\"}" lists "q: x",
      // while "oops" shows "args: oops".
      parsed = ordered_json::parse(arguments.get<std::string>(), nullptr, false);
    }
    if (parsed.is_object()) {
      const ordered_json shown = truncate_dict(parsed);
      // Values are shortened first by truncate_dict, then cut to 100 code points with no suffix.
      for (const auto& [key, value] : shown.items())
        TRACE("        " + key + ": " + utf8_truncate(text_of(value), 100));
    } else {
      TRACE("        args: " + truncate_text(text_of(arguments), 100));
    }
  }
  if (!content.empty()) {
    TRACE("  Content:");
    const std::string shown = truncate_text(content, max_content);
    for (std::string_view line : split_lines(shown)) TRACE("      " + std::string(line));
  }
  TRACE(SEPARATOR_DOTTED);
}

void log_llm_stream_chunk(std::string_view text, long long chunk_number) {
  if (!debug_trace_enabled()) return;
  // Logs chunks 1 to 3 and every twentieth chunk (20, 40, ...); zero and negative numbers also
  // pass the first test.
  if (chunk_number <= 3 || chunk_number % 20 == 0)
    TRACE(std::string(MARKER_LLM) + " STREAM CHUNK #" + std::to_string(chunk_number) + ": " +
          truncate_text(text, 200));
}

void log_tool_start(std::string_view tool_name, const ordered_json& arguments,
                    std::string_view call_id) {
  if (!debug_trace_enabled()) return;
  TRACE("");
  TRACE(std::string(MARKER_TOOL) + " TOOL CALL START: " + std::string(tool_name));
  TRACE(SEPARATOR_THIN);
  if (!call_id.empty()) TRACE("  Call ID: " + std::string(call_id));
  if (arguments.is_object()) {
    const ordered_json shown = truncate_dict(arguments);
    for (const auto& [key, value] : shown.items()) {
      std::string text = text_of(value);
      // Values longer than 150 code points keep 150 and gain "...".
      if (utf8_length(text) > 150) text = utf8_truncate(text, 150) + "...";
      TRACE("  " + key + ": " + text);
    }
  }
  TRACE(SEPARATOR_DOTTED);
}

void log_tool_end(std::string_view tool_name, std::string_view result, double duration_seconds,
                  bool success) {
  if (!debug_trace_enabled()) return;
  TRACE(SEPARATOR_DOTTED);
  TRACE(std::string(success ? MARKER_SUCCESS : MARKER_ERROR) +
        " TOOL CALL END: " + std::string(tool_name));
  TRACE("  Duration: " + fixed2(duration_seconds) + "s");
  TRACE("  Result Preview:");
  std::string preview = truncate_text(result, 800);
  auto lines = split_lines(preview);
  // At most 20 lines of the first 800 code points are shown. The notice below depends only on the
  // 800 limit, not on the line cap.
  for (std::size_t i = 0; i < lines.size() && i < 20; ++i) TRACE("    " + std::string(lines[i]));
  if (utf8_length(result) > 800) TRACE("    ... (truncated)");
  TRACE(SEPARATOR_THIN);
}

void log_skill_exec(std::string_view skill_name, std::string_view query, std::string_view phase) {
  if (!debug_trace_enabled()) return;
  // Any phase other than "start" or "end" writes nothing.
  if (phase == "start") {
    TRACE("");
    TRACE(std::string(MARKER_SKILL) + " SKILL EXEC START: " + std::string(skill_name));
    TRACE(SEPARATOR_THIN);
    TRACE("  Query: " + truncate_text(query, 300));
    TRACE(SEPARATOR_DOTTED);
  } else if (phase == "end") {
    TRACE(SEPARATOR_DOTTED);
    TRACE(std::string(MARKER_SKILL) + " SKILL EXEC END: " + std::string(skill_name));
    TRACE(SEPARATOR_THIN);
  }
}

void log_sandbox_exec(std::string_view command, std::string_view working_dir,
                      const ordered_json& env) {
  if (!debug_trace_enabled()) return;
  TRACE("");
  TRACE(std::string(MARKER_SANDBOX) + " SANDBOX EXEC");
  TRACE(SEPARATOR_THIN);
  // The command is cut to 200 code points with no suffix.
  TRACE("  Command: " + utf8_truncate(command, 200));
  if (!working_dir.empty()) TRACE("  Working Dir: " + std::string(working_dir));
  if (env.is_object() && !env.empty()) {
    std::string keys = "[";
    std::size_t n = 0;
    for (const auto& [key, value] : env.items()) {
      // Lists at most the first five keys, in the form ['A', 'B']; values are never shown.
      if (n == 5) break;
      keys += (n++ ? ", '" : "'") + key + "'";
    }
    TRACE("  Env Keys: " + keys + "]");
  }
  TRACE(SEPARATOR_DOTTED);
}

void log_pip_install(const std::vector<std::string>& packages, std::string_view python_path) {
  if (!debug_trace_enabled()) return;
  TRACE("");
  TRACE(std::string(MARKER_PIP) + " PIP INSTALL");
  TRACE(SEPARATOR_THIN);
  TRACE("  Python: " + std::string(python_path));
  if (packages.empty()) {
    TRACE("  Packages: (none)");
  } else {
    TRACE("  Packages (" + std::to_string(packages.size()) + "):");
    // Shows up to ten packages; for 13, it writes ten lines and then "... and 3 more".
    for (std::size_t i = 0; i < packages.size() && i < 10; ++i) TRACE("    - " + packages[i]);
    if (packages.size() > 10)
      TRACE("    ... and " + std::to_string(packages.size() - 10) + " more");
  }
  TRACE(SEPARATOR_DOTTED);
}

void log_python_exec(std::string_view code, const std::optional<std::string>& script_path) {
  if (!debug_trace_enabled()) return;
  TRACE("");
  TRACE(std::string(MARKER_PYTHON) + " PYTHON EXEC");
  TRACE(SEPARATOR_THIN);
  // A script path takes precedence over the code, which is then not shown.
  if (script_path) {
    TRACE("  Script: " + *script_path);
  } else if (!code.empty()) {
    TRACE("  Code:");
    auto lines = split_lines(code);
    for (std::size_t i = 0; i < lines.size() && i < 30; ++i) {
      char number[16];
      // Line numbers count from 1, right-aligned to three columns, for the first 30 lines.
      std::snprintf(number, sizeof number, "%3zu", i + 1);
      TRACE("    " + std::string(number) + ": " + std::string(lines[i]));
    }
    if (lines.size() > 30) TRACE("    ... (" + std::to_string(lines.size() - 30) + " more lines)");
  } else {
    TRACE("  Code: (none)");
  }
  TRACE(SEPARATOR_DOTTED);
}

void log_debug_marker(std::string_view title, const ordered_json& data, std::string_view level) {
  auto parsed = parse_log_level(level);
  // A name that does not parse, or that names trace, falls back to info.
  const auto at = parsed && *parsed != spdlog::level::trace ? *parsed : spdlog::level::info;
  if (!get_logger()->should_log(at)) return;
  TRACE_AT(at, "");
  TRACE_AT(at, SEPARATOR_THIN);
  TRACE_AT(at, std::string(MARKER_INFO) + " " + std::string(title));
  if (!data.is_null()) {
    const std::string text = format_json(data);
    auto lines = split_lines(text);
    // Shows at most the first 50 lines of the formatted data, with no note of the rest.
    for (std::size_t i = 0; i < lines.size() && i < 50; ++i)
      TRACE_AT(at, "  " + std::string(lines[i]));
  }
  TRACE_AT(at, SEPARATOR_THIN);
}

void log_error_context(std::string_view type_name, std::string_view message,
                       std::string_view context) {
  const auto at = spdlog::level::err;
  // Logs at error, so it writes even when debug output is off.
  if (!get_logger()->should_log(at)) return;
  TRACE_AT(at, "");
  TRACE_AT(at, SEPARATOR_THICK);
  TRACE_AT(at, std::string(MARKER_ERROR) + " ERROR OCCURRED");
  TRACE_AT(at, SEPARATOR_THICK);
  if (!context.empty()) TRACE_AT(at, "Context: " + std::string(context));
  TRACE_AT(at, "Exception: " + std::string(type_name) + ": " + std::string(message));
  TRACE_AT(at, SEPARATOR_THICK);
}

void log_error_context(const std::exception& error, std::string_view context) {
  // typeid on the polymorphic reference names the dynamic exception type, which is then demangled.
  log_error_context(demangle(typeid(error).name()), error.what(), context);
}

}  // namespace quorvan
