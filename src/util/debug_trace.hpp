// The debug trace: framed, marker-led blocks at debug level for the stages of
// an agent run (run start and end, phases, model requests and responses, tool
// calls, skill execution, sandbox commands). Long texts are cut so that the
// trace of a run stays readable; lengths are in characters (code points).
//
// The trace writes messages, roles, tool names and arguments only; callers
// never pass request headers or profile keys.
//
// Nothing is built for a level that is off: every function returns at once
// when its level is not written, before cutting, formatting or counting
// anything. Callers whose arguments cost something to build (lengths of long
// texts, joined lists) wrap the call in QTRACE so that the arguments are not
// evaluated either.
#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/demangle.hpp"
#include "util/json_util.hpp"

namespace quorvan {

// Whether debug-level lines reach any output (the trace's level).
bool debug_trace_enabled();

inline constexpr std::string_view MARKER_AGENT = "🤖";
inline constexpr std::string_view MARKER_LLM = "🧠";
inline constexpr std::string_view MARKER_TOOL = "🔧";
inline constexpr std::string_view MARKER_SKILL = "⚡";
inline constexpr std::string_view MARKER_SANDBOX = "📦";
inline constexpr std::string_view MARKER_PIP = "📥";
inline constexpr std::string_view MARKER_PYTHON = "🐍";
inline constexpr std::string_view MARKER_SUCCESS = "✅";
inline constexpr std::string_view MARKER_ERROR = "❌";
inline constexpr std::string_view MARKER_WARNING = "\u26a0\ufe0f";
inline constexpr std::string_view MARKER_INFO = "\u2139\ufe0f";
extern const std::string SEPARATOR_THICK;   // 80 × "="
extern const std::string SEPARATOR_THIN;    // 80 × "-"
extern const std::string SEPARATOR_DOTTED;  // 80 × "·"

// Empty text stays empty; text of at most `max_length` characters is returned
// unchanged; longer text is cut to `max_length` and `suffix` appended.
std::string truncate_text(std::string_view text, std::size_t max_length = 500,
                          std::string_view suffix = "...");
// A copy of a mapping in which every text value longer than `max_length` is
// cut by truncate_text; other values (nested ones included) are unchanged.
// Anything but a mapping is returned as it is.
ordered_json truncate_dict(const ordered_json& mapping, std::size_t max_length = 200);
// JSON text with the given indentation, non-ASCII characters unescaped; a
// mapping passes through truncate_dict first.
std::string format_json(const ordered_json& value, int indent = 2);

void log_agent_start(std::string_view session_id, std::string_view model, std::string_view message);
void log_agent_end(std::string_view session_id, double duration_seconds, bool success = true);
void log_agent_phase(std::string_view phase, std::string_view step_id = {},
                     std::string_view details = {});

// `messages`: chat messages; `tools`: tool definitions ({"function": {"name"}})
// or null.
void log_llm_request(const ordered_json& messages, const ordered_json& tools = nullptr,
                     std::string_view model = "gpt-4");
// `response`: {"content", "tool_calls" (each {"name", "arguments"} or
// {"function": {"name", "arguments"}}), "usage", "finish_reason"}.
void log_llm_response(const ordered_json& response, std::size_t max_content = 1000);
void log_llm_stream_chunk(std::string_view text, long long chunk_number);

void log_tool_start(std::string_view tool_name, const ordered_json& arguments,
                    std::string_view call_id = {});
void log_tool_end(std::string_view tool_name, std::string_view result, double duration_seconds,
                  bool success = true);

// `phase` "start" or "end"; any other phase writes nothing.
void log_skill_exec(std::string_view skill_name, std::string_view query,
                    std::string_view phase = "start");
// `env`: the child's environment (a mapping) or null; only its names are shown.
void log_sandbox_exec(std::string_view command, std::string_view working_dir = {},
                      const ordered_json& env = nullptr);
void log_pip_install(const std::vector<std::string>& packages, std::string_view python_path);
void log_python_exec(std::string_view code,
                     const std::optional<std::string>& script_path = std::nullopt);

// At the named level ("debug", "info", "warning", "error", "critical"; info
// when unknown).
void log_debug_marker(std::string_view title, const ordered_json& data = nullptr,
                      std::string_view level = "info");

// At error level.
void log_error_context(const std::exception& error, std::string_view context = {});
void log_error_context(std::string_view type_name, std::string_view message,
                       std::string_view context = {});

}  // namespace quorvan

// Runs a trace call, its arguments included, only when the trace is written:
//   QTRACE(log_agent_phase("PLAN_START", id, "goal=" + utf8_truncate(goal, 60)));
#define QTRACE(call)                            \
  do {                                          \
    if (::quorvan::debug_trace_enabled()) call; \
  } while (0)
