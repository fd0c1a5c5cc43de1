/*
 * Serves the two skill tools the model may call, search and execute, over a skill gateway that can
 * be swapped at run time. execute_for logs each call, routes it by name, and rethrows failures
 * after logging them. Both tools otherwise return compact JSON text whose `ok` and `status` fields
 * report expected failures instead of throwing. One mutex guards the gateway, the current session
 * and a per-session flag recording that a search ran; execute refuses skills that are not locally
 * discovered until that flag is set. Both tools first refresh a refreshable gateway from disk, at
 * most once per interval.
 */
#include "agent/tool_dispatcher.hpp"

#include <cmath>
#include <exception>
#include <set>
#include <stdexcept>
#include <vector>

#include "agent/tool_schemas.hpp"
#include "skill/refreshable_gateway.hpp"
#include "util/debug_trace.hpp"
#include "util/logger.hpp"
#include "util/text.hpp"

namespace quorvan::agent {
namespace {

constexpr int kDefaultSearchK = 5;

std::string result_text(const ordered_json& result) {
  return dump_compact(result);
}

ordered_json invalid_input(std::string_view summary) {
  return {
      {"ok", false}, {"status", "failed"}, {"error_code", "INVALID_INPUT"}, {"summary", summary}};
}

// Falsy values count as empty: null, false, zero, an empty text, an empty array or an empty
// object. For "k", this turns 0, false or "" into the default.
bool is_empty_value(const ordered_json& value) {
  if (value.is_null()) return true;
  if (value.is_boolean()) return !value.get<bool>();
  if (value.is_number()) return value.get<double>() == 0.0;
  if (value.is_string()) return value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return value.empty();
  return false;
}

// The integer value of "k" (whole numbers, truncated reals, integer texts);
// kDefaultSearchK when it is absent or empty. Anything else throws.
int search_k(const ordered_json& arguments) {
  // Examples: 3 gives 3, 3.9 gives 3, and " 7 " gives 7. "7x" throws because not all of the text
  // is used, and an array throws.
  auto it = arguments.find("k");
  if (it == arguments.end() || is_empty_value(*it)) return kDefaultSearchK;
  const ordered_json& k = *it;
  if (k.is_boolean()) return k.get<bool>() ? 1 : 0;
  if (k.is_number_integer()) return k.get<int>();
  if (k.is_number_float()) {
    double value = k.get<double>();
    if (!std::isfinite(value)) throw std::invalid_argument("cannot convert float k to integer");
    return static_cast<int>(std::trunc(value));
  }
  if (k.is_string()) {
    const std::string text = trim_ascii(k.get<std::string>());
    std::size_t used = 0;
    int value = 0;
    try {
      value = std::stoi(text, &used, 10);
    } catch (const std::exception&) {
      used = 0;
    }
    // `used` must cover the whole trimmed text, so trailing characters and an out-of-range number
    // both end in the same invalid_argument.
    if (used == 0 || used != text.size()) {
      throw std::invalid_argument("invalid literal for int() with base 10: '" +
                                  k.get<std::string>() + "'");
    }
    return value;
  }
  throw std::invalid_argument("k must be an integer, not " + std::string(k.type_name()));
}

// The skill name trimmed, trailing ">" removed, trimmed again. Absent or
// null gives ""; a value that is not a text throws.
std::string clean_skill_name(const ordered_json& value) {
  if (value.is_null()) return "";
  if (!value.is_string()) {
    throw std::invalid_argument("skill_name must be a text, not " + std::string(value.type_name()));
  }
  // Only trailing ">" characters are removed, so "pdf_tools >>" gives "pdf_tools" while a leading
  // "<" stays.
  std::string name = strip_whitespace(value.get<std::string>());
  while (!name.empty() && name.back() == '>') name.pop_back();
  return strip_whitespace(name);
}

ordered_json manifest_entry(const skill::SkillManifest& manifest) {
  return {{"name", manifest.name},
          {"description", manifest.description},
          {"source", manifest.governance.source},
          {"parameters", manifest.parameters ? *manifest.parameters : ordered_json(nullptr)},
          {"execution_mode", skill::to_string(manifest.execution_mode)}};
}

ordered_json execute_result(const skill::SkillExecutionResponse& response) {
  ordered_json result = {{"ok", response.ok},
                         {"status", skill::to_string(response.status)},
                         {"summary", response.summary},
                         {"skill_name", response.skill_name},
                         {"output", response.output}};
  // Optional fields are added only when present and non-empty, which keeps the result text short.
  if (response.error_code) result["error_code"] = skill::to_string(*response.error_code);
  if (!response.outputs.is_null() && !response.outputs.empty()) {
    result["outputs"] = response.outputs;
  }
  if (!response.artifacts.empty()) result["artifacts"] = response.artifacts;
  if (!response.diagnostics.is_null() && !response.diagnostics.empty()) {
    result["diagnostics"] = response.diagnostics;
  }
  return result;
}

}  // namespace

ToolDispatcher::ToolDispatcher(std::shared_ptr<skill::SkillGateway> gateway, std::string session_id,
                               MonotonicClock clock)
    : clock_(std::move(clock)), gateway_(std::move(gateway)), session_id_(std::move(session_id)) {}

void ToolDispatcher::set_session_id(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  session_id_ = session_id;
  // try_emplace keeps an existing searched flag, so switching back to a session does not force a
  // new search.
  session_searched_.try_emplace(session_id, false);
}

std::string ToolDispatcher::session_id() const {
  std::lock_guard lock(mutex_);
  return session_id_;
}

void ToolDispatcher::set_skill_gateway(std::shared_ptr<skill::SkillGateway> gateway) {
  std::lock_guard lock(mutex_);
  gateway_ = std::move(gateway);
}

void ToolDispatcher::mark_session_searched(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  session_searched_[session_id] = true;
}

bool ToolDispatcher::session_searched(const std::string& session_id) const {
  std::lock_guard lock(mutex_);
  auto it = session_searched_.find(session_id);
  return it != session_searched_.end() && it->second;
}

std::shared_ptr<skill::SkillGateway> ToolDispatcher::gateway() const {
  std::lock_guard lock(mutex_);
  // Throws instead of returning null, so when no gateway is set both tools fail through
  // execute_for's error path.
  if (!gateway_) throw std::runtime_error("No skill gateway configured");
  return gateway_;
}

SessionToolDispatcher ToolDispatcher::for_session(std::string session_id) {
  return SessionToolDispatcher(*this, std::move(session_id));
}

std::string ToolDispatcher::execute(const std::string& tool_name, const ordered_json& arguments,
                                    const CancelToken& cancel) {
  return execute_for(session_id(), tool_name, arguments, cancel);
}

std::string ToolDispatcher::execute_for(const std::string& session_id, const std::string& tool_name,
                                        const ordered_json& arguments, const CancelToken& cancel) {
  const double start = clock_();
  // The call id is the tool name followed by the clock reading in whole milliseconds; e.g. a start
  // of 12.3456 s gives "<tool>_12345".
  const std::string call_id =
      tool_name + "_" + std::to_string(static_cast<long long>(std::floor(start * 1000.0)));
  log_tool_start(tool_name, arguments, call_id);
  // A non-object argument value is treated as no arguments at all, so each tool then reports its
  // own missing-field INVALID_INPUT result.
  const ordered_json args = arguments.is_object() ? arguments : ordered_json::object();
  try {
    std::string result;
    if (tool_name == TOOL_SEARCH_SKILL) {
      result = run_search(session_id, args, cancel);
    } else if (tool_name == TOOL_EXECUTE_SKILL) {
      result = run_execute(session_id, args, cancel);
    } else {
      throw std::invalid_argument("Unknown tool: " + tool_name);
    }
    log_tool_end(tool_name, result, clock_() - start, true);
    return result;
  } catch (const std::exception& e) {
    // Every exception is logged as a failed call and rethrown unchanged, so the caller decides how
    // a failure reaches the model.
    log_tool_end(tool_name, result_text({{"ok", false}, {"error", e.what()}}), clock_() - start,
                 false);
    throw;
  }
}

void ToolDispatcher::refresh_skills() {
  std::shared_ptr<skill::SkillGateway> current;
  {
    std::lock_guard lock(mutex_);
    const double now = clock_();
    // The time is recorded before refreshing, so a failing refresh is not retried until the
    // interval has passed. The refresh itself runs outside the lock.
    if (last_refresh_ && now - *last_refresh_ < kRefreshIntervalSecs) return;
    last_refresh_ = now;
    current = gateway_;
  }
  // Gateways that are not refreshable are used as they are.
  auto* refreshable = dynamic_cast<skill::RefreshableGateway*>(current.get());
  if (refreshable == nullptr) return;
  try {
    refreshable->refresh_from_disk();
  } catch (const std::exception& e) {
    QLOG_DEBUG("Skill refresh failed: {}", e.what());
  }
}

std::string ToolDispatcher::run_search(const std::string& session_id, const ordered_json& arguments,
                                       const CancelToken& cancel) {
  refresh_skills();
  std::string query;
  if (auto it = arguments.find("query"); it != arguments.end() && !it->is_null()) {
    query = strip_whitespace(it->is_string() ? it->get<std::string>() : dump_compact(*it));
  }
  // k is read before the query is checked, so an invalid k throws even when the query is missing.
  const int k = search_k(arguments);
  if (query.empty()) return result_text(invalid_input("query is required for search_skill"));

  auto current = gateway();
  const std::size_t local_count = current->discover().size();
  ordered_json found = ordered_json::array();
  std::size_t mcp_count = 0;
  try {
    // Only cloud and MCP results are listed; local skills appear only as a count in the summary.
    for (const auto& manifest : current->search(query, k, true, cancel)) {
      if (manifest.governance.source == "cloud") found.push_back(manifest_entry(manifest));
      if (manifest.governance.source == "mcp") {
        found.push_back(manifest_entry(manifest));
        ++mcp_count;
      }
    }
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    // Any other search failure is logged, and the tool still succeeds with the results gathered so
    // far, possibly none. The session is still marked as searched.
    QLOG_DEBUG("Cloud skill search failed: {}", e.what());
  }
  mark_session_searched(session_id);
  // Example: 10 discovered skills and a search giving 2 cloud and 1 MCP results yield "10 local
  // skills already in context, 2 additional cloud skills found, 1 MCP server tools found".
  const std::size_t cloud_count = found.size() - mcp_count;
  std::string summary = std::to_string(local_count) + " local skills already in context, " +
                        std::to_string(cloud_count) + " additional cloud skills found";
  if (mcp_count > 0) summary += ", " + std::to_string(mcp_count) + " MCP server tools found";
  ordered_json result = {{"ok", true},
                         {"status", "success"},
                         {"summary", summary},
                         {"output", std::move(found)},
                         {"diagnostics", {{"query", query}, {"local_in_context", local_count}}}};
  return result_text(result);
}

std::string ToolDispatcher::run_execute(const std::string& session_id,
                                        const ordered_json& arguments, const CancelToken& cancel) {
  refresh_skills();
  ordered_json call = arguments;
  ordered_json raw_name = nullptr;
  if (auto it = call.find("skill_name"); it != call.end()) {
    raw_name = *it;
    call.erase(it);
  }
  const std::string skill_name = clean_skill_name(raw_name);
  if (skill_name.empty())
    return result_text(invalid_input("skill_name is required for execute_skill"));

  auto current = gateway();
  // Before any search in this session, only skills the gateway discovers locally may run. Others
  // get SEARCH_REQUIRED with a hint instead of an exception.
  if (!session_searched(session_id)) {
    bool local = false;
    for (const auto& manifest : current->discover()) local = local || manifest.name == skill_name;
    if (!local) {
      return result_text({{"ok", false},
                          {"status", "failed"},
                          {"error_code", "SEARCH_REQUIRED"},
                          {"summary", "Call search_skill first, then execute_skill."},
                          {"skill_name", skill_name},
                          {"diagnostics",
                           {{"hint",
                             "search_skill(query=...) -> execute_skill(skill_name=..., "
                             "request=...)"}}}});
    }
  }

  ordered_json params = ordered_json::object();
  // An `args` object becomes the parameters as given. A top-level non-empty `request` text is
  // added only when `args` lacks one; e.g. {"request": " sum it "} gives parameters {"request":
  // "sum it"}.
  if (auto it = call.find("args"); it != call.end() && it->is_object()) params = *it;
  if (!params.contains("request")) {
    if (auto it = call.find("request"); it != call.end() && it->is_string()) {
      std::string request = strip_whitespace(it->get<std::string>());
      if (!request.empty()) params["request"] = request;
    }
  }
  const skill::SkillExecutionResponse response =
      current->execute(skill_name, params, std::nullopt, cancel);
  return result_text(execute_result(response));
}

}  // namespace quorvan::agent
