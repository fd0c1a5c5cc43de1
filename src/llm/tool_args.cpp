/*
 * Turns a model's tool-call argument text into a JSON object. check_bounds runs first, then a
 * strict parse, then the repair passes, with each parse going through parse_object.
 * parse_tool_calls applies this to each call of a reply, and parse_streamed_arguments skips repair
 * entirely.
 */
#include "llm/tool_args.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "util/json_bounds.hpp"
#include "util/logger.hpp"

namespace quorvan::llm {
namespace {

// Refuses argument text that is too long or nested too deeply before any
// parser sees it.
void check_bounds(const std::string& text) {
  // The size test runs before the nesting scan, so overlong text is refused without being scanned.
  if (text.size() > MAX_TOOL_ARGUMENT_BYTES) {
    throw std::runtime_error("tool arguments are longer than " +
                             std::to_string(MAX_TOOL_ARGUMENT_BYTES) + " bytes");
  }
  if (find_nesting_over(text, MAX_TOOL_ARGUMENT_DEPTH)) {
    throw std::runtime_error("tool arguments are nested more than " +
                             std::to_string(MAX_TOOL_ARGUMENT_DEPTH) + " levels deep");
  }
}

// `text` without every comma that is followed only by white space and a "}".
std::string drop_commas_before_brace(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  // Example: `{"a":1, \n}` becomes `{"a":1}`. A comma followed by anything other than blanks and
  // "}", as in `[1, ]`, is kept.
  while (i < text.size()) {
    if (text[i] == ',') {
      std::size_t j = i + 1;
      while (j < text.size() && std::isspace(static_cast<unsigned char>(text[j]))) ++j;
      if (j < text.size() && text[j] == '}') {
        // The blanks go with the comma, as "}" replaces the whole run.
        i = j;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

bool parse_object(const std::string& text, ordered_json& out) {
  // With exceptions off, a syntax error yields a discarded value and false, so the caller can try
  // a repair. Valid JSON that is not an object throws instead, so an array is never repaired.
  ordered_json value = ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return false;
  if (!value.is_object()) throw std::runtime_error("tool arguments are not a JSON object");
  out = std::move(value);
  return true;
}

std::string trim(const std::string& text) {
  return trim_ascii(text);
}

bool is_blank(const std::string& text) {
  return trim(text).empty();
}

}  // namespace

ordered_json repair_tool_arguments(const std::string& text) {
  check_bounds(text);
  ordered_json out;
  if (parse_object(text, out)) return out;

  // Example: `Sure: {"a": 1` loses its prose and gains a brace, giving `{"a": 1}`.
  std::string fixed = trim(text);
  if (fixed.rfind('{', 0) != 0) {
    auto brace = fixed.find('{');
    if (brace != std::string::npos) fixed = fixed.substr(brace);
  }
  std::erase(fixed, '\r');
  while (!fixed.empty() && std::isspace(static_cast<unsigned char>(fixed.back()))) fixed.pop_back();
  // Blank text becomes "}". That fails both parses and ends in the "invalid tool arguments" error.
  if (fixed.empty() || fixed.back() != '}') fixed += '}';
  if (parse_object(fixed, out)) return out;

  std::replace(fixed.begin(), fixed.end(), '\'', '"');
  fixed = drop_commas_before_brace(fixed);
  // Unlike parse_object, this parse throws, so the parser's own message reaches the error text.
  try {
    out = ordered_json::parse(fixed);
  } catch (const ordered_json::exception& e) {
    throw std::runtime_error(std::string("invalid tool arguments: ") + e.what());
  }
  if (!out.is_object()) throw std::runtime_error("tool arguments are not a JSON object");
  return out;
}

std::vector<ToolCall> parse_tool_calls(const ordered_json& raw_tool_calls) {
  std::vector<ToolCall> calls;
  if (!raw_tool_calls.is_array()) return calls;
  for (const auto& raw : raw_tool_calls) {
    try {
      if (!raw.is_object()) throw std::runtime_error("tool call is not an object");
      auto fn = raw.find("function");
      // A missing or null function skips the call silently; a function of any other non-object
      // kind is logged below.
      if (fn == raw.end() || fn->is_null()) continue;
      if (!fn->is_object()) throw std::runtime_error("tool call function is not an object");
      ToolCall call;
      auto args = fn->find("arguments");
      if (args != fn->end() && args->is_object()) {
        // Object arguments never went through check_bounds, so their depth is measured on the
        // parsed value.
        if (json_depth(*args) > MAX_TOOL_ARGUMENT_DEPTH) {
          throw std::runtime_error("tool arguments are nested more than " +
                                   std::to_string(MAX_TOOL_ARGUMENT_DEPTH) + " levels deep");
        }
        call.arguments = *args;
      } else if (args != fn->end() && args->is_string() && !is_blank(args->get<std::string>())) {
        call.arguments = repair_tool_arguments(args->get<std::string>());
      }
      auto id = raw.find("id");
      if (id != raw.end() && id->is_string()) call.id = id->get<std::string>();
      auto name = fn->find("name");
      if (name != fn->end() && name->is_string()) call.name = name->get<std::string>();
      calls.push_back(std::move(call));
    } catch (const std::exception& e) {
      get_logger()->warn("Failed to parse tool_call: {}", e.what());
    }
  }
  return calls;
}

ordered_json parse_streamed_arguments(const std::string& text) {
  // Empty text returns before check_bounds. Text of white space only goes on and fails to parse.
  if (text.empty()) return ordered_json::object();
  check_bounds(text);
  ordered_json value;
  try {
    value = ordered_json::parse(text);
  } catch (const ordered_json::exception& e) {
    throw std::runtime_error(e.what());
  }
  if (!value.is_object()) throw std::runtime_error("tool arguments are not a JSON object");
  return value;
}

}  // namespace quorvan::llm
