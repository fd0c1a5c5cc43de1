/*
 * Converts the gateway's enumerations to and from their text names, and moves manifests and
 * execution responses to and from JSON. The writers emit every field, turning absent optionals
 * into null. Outputs or diagnostics that are not objects are written as empty objects. The readers
 * check each field's type and give nullopt at the first mismatch, so a writer's output reads back.
 * Both directions share the name tables and the field lookup below.
 */
#include "skill/gateway.hpp"

#include <array>
#include <utility>

namespace quorvan::skill {

// Used for skills that declare no schema: a JSON Schema object whose only property, "request", is
// a required string.
const ordered_json DEFAULT_SKILL_PARAMS = {
    {"type", "object"},
    {"properties",
     {{"request",
       {{"type", "string"}, {"description", "Describe clearly what you need this skill to do."}}}}},
    {"required", {"request"}},
};

namespace {

// to_string and the parse functions both read these tables. Adding an enumerator needs a new row
// here and a larger array size.
constexpr std::array<std::pair<SkillStatus, std::string_view>, 5> kStatusNames{{
    {SkillStatus::SUCCESS, "success"},
    {SkillStatus::PARTIAL, "partial"},
    {SkillStatus::FAILED, "failed"},
    {SkillStatus::BLOCKED, "blocked"},
    {SkillStatus::TIMEOUT, "timeout"},
}};

constexpr std::array<std::pair<SkillErrorCode, std::string_view>, 8> kCodeNames{{
    {SkillErrorCode::SKILL_NOT_FOUND, "SKILL_NOT_FOUND"},
    {SkillErrorCode::INVALID_INPUT, "INVALID_INPUT"},
    {SkillErrorCode::POLICY_DENIED, "POLICY_DENIED"},
    {SkillErrorCode::DEPENDENCY_MISSING, "DEPENDENCY_MISSING"},
    {SkillErrorCode::KEY_MISSING, "KEY_MISSING"},
    {SkillErrorCode::RUNTIME_ERROR, "RUNTIME_ERROR"},
    {SkillErrorCode::TIMEOUT, "TIMEOUT"},
    {SkillErrorCode::INTERNAL_ERROR, "INTERNAL_ERROR"},
}};

// Linear search over the table. A value with no row falls back to the first row's name, "success"
// or "SKILL_NOT_FOUND".
template <class E, std::size_t N>
std::string_view name_of(const std::array<std::pair<E, std::string_view>, N>& table, E value) {
  for (const auto& [member, name] : table) {
    if (member == value) return name;
  }
  return table.front().second;
}

// Exact, case-sensitive match, so "Success" or " success" gives nullopt.
template <class E, std::size_t N>
std::optional<E> parse_name(const std::array<std::pair<E, std::string_view>, N>& table,
                            std::string_view text) {
  for (const auto& [member, name] : table) {
    if (name == text) return member;
  }
  return std::nullopt;
}

// Appends the strings of a JSON array to `out`. A null (absent) value counts as an empty list and
// succeeds. A non-array, or any non-string item, fails, possibly after some items were appended;
// the callers then return nullopt anyway.
bool read_strings(const ordered_json& value, std::vector<std::string>& out) {
  if (value.is_null()) return true;
  if (!value.is_array()) return false;
  for (const auto& item : value) {
    if (!item.is_string()) return false;
    out.push_back(item.get<std::string>());
  }
  return true;
}

// Looks up `key` without inserting it. A missing key returns a function-local static null, so the
// reference stays valid after the call and missing fields read as null.
const ordered_json& field(const ordered_json& object, const char* key) {
  static const ordered_json null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

}  // namespace

std::string_view to_string(SkillStatus status) {
  return name_of(kStatusNames, status);
}

std::optional<SkillStatus> parse_skill_status(std::string_view text) {
  return parse_name(kStatusNames, text);
}

std::string_view to_string(SkillErrorCode code) {
  return name_of(kCodeNames, code);
}

std::optional<SkillErrorCode> parse_skill_error_code(std::string_view text) {
  return parse_name(kCodeNames, text);
}

ordered_json to_json(const SkillGovernanceMeta& meta) {
  return {{"source", meta.source}};
}

// env is always written as an object, even when empty, while a missing workdir or timeout becomes
// null.
ordered_json to_json(const SkillExecOptions& options) {
  ordered_json out;
  out["workdir"] = options.workdir ? ordered_json(*options.workdir) : ordered_json();
  out["timeout"] = options.timeout ? ordered_json(*options.timeout) : ordered_json();
  out["env"] = ordered_json::object();
  for (const auto& [name, value] : options.env) out["env"][name] = value;
  return out;
}

ordered_json to_json(const SkillManifest& manifest) {
  ordered_json out;
  out["name"] = manifest.name;
  out["description"] = manifest.description;
  out["execution_mode"] = to_string(manifest.execution_mode);
  // A manifest without its own schema writes null here, not DEFAULT_SKILL_PARAMS.
  out["parameters"] = manifest.parameters ? *manifest.parameters : ordered_json();
  out["dependencies"] = manifest.dependencies;
  out["governance"] = to_json(manifest.governance);
  return out;
}

ordered_json to_json(const SkillExecutionResponse& response) {
  ordered_json out;
  out["ok"] = response.ok;
  out["status"] = to_string(response.status);
  out["error_code"] =
      response.error_code ? ordered_json(to_string(*response.error_code)) : ordered_json();
  out["summary"] = response.summary;
  out["output"] = response.output;
  // If the member holds another JSON type it is written as {}, so readers always find an object
  // here.
  out["outputs"] = response.outputs.is_object() ? response.outputs : ordered_json::object();
  out["artifacts"] = response.artifacts;
  out["diagnostics"] =
      response.diagnostics.is_object() ? response.diagnostics : ordered_json::object();
  out["skill_name"] = response.skill_name;
  return out;
}

// name, description and execution_mode are required strings, and the mode must parse. parameters,
// dependencies and governance may be absent or null, leaving the struct defaults in place.
std::optional<SkillManifest> manifest_from_json(const ordered_json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto& name = field(value, "name");
  const auto& description = field(value, "description");
  const auto& mode_text = field(value, "execution_mode");
  if (!name.is_string() || !description.is_string() || !mode_text.is_string()) return std::nullopt;
  auto mode = parse_execution_mode(mode_text.get<std::string>());
  if (!mode) return std::nullopt;
  SkillManifest manifest;
  manifest.name = name.get<std::string>();
  manifest.description = description.get<std::string>();
  manifest.execution_mode = *mode;
  const auto& parameters = field(value, "parameters");
  if (!parameters.is_null()) {
    if (!parameters.is_object()) return std::nullopt;
    manifest.parameters = parameters;
  }
  if (!read_strings(field(value, "dependencies"), manifest.dependencies)) return std::nullopt;
  const auto& governance = field(value, "governance");
  if (!governance.is_null()) {
    // Looked up before the object test: field on a non-object finds nothing and returns null, and
    // the combined check below rejects both cases.
    const auto& source = field(governance, "source");
    // A governance object without a string "source" is refused rather than falling back to
    // "local".
    if (!governance.is_object() || !source.is_string()) return std::nullopt;
    manifest.governance.source = source.get<std::string>();
  }
  return manifest;
}

// Only "ok" (a boolean) and "status" (a known name) are required. Every other field may be missing
// or null, but is refused when present with the wrong type; for example, "artifacts": [1] or
// "outputs": [] gives nullopt.
std::optional<SkillExecutionResponse> response_from_json(const ordered_json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto& ok = field(value, "ok");
  const auto& status_text = field(value, "status");
  if (!ok.is_boolean() || !status_text.is_string()) return std::nullopt;
  auto status = parse_skill_status(status_text.get<std::string>());
  if (!status) return std::nullopt;
  SkillExecutionResponse response;
  response.ok = ok.get<bool>();
  response.status = *status;
  const auto& code = field(value, "error_code");
  if (!code.is_null()) {
    if (!code.is_string()) return std::nullopt;
    // An unknown code name makes the whole response invalid rather than being dropped, so
    // "error_code": "OOPS" gives nullopt.
    response.error_code = parse_skill_error_code(code.get<std::string>());
    if (!response.error_code) return std::nullopt;
  }
  const auto& summary = field(value, "summary");
  if (!summary.is_null() && !summary.is_string()) return std::nullopt;
  if (summary.is_string()) response.summary = summary.get<std::string>();
  // Whatever JSON the field holds is taken as is; an absent field gives null.
  response.output = field(value, "output");
  const auto& outputs = field(value, "outputs");
  const auto& diagnostics = field(value, "diagnostics");
  if (!outputs.is_null() && !outputs.is_object()) return std::nullopt;
  if (!diagnostics.is_null() && !diagnostics.is_object()) return std::nullopt;
  if (outputs.is_object()) response.outputs = outputs;
  if (diagnostics.is_object()) response.diagnostics = diagnostics;
  if (!read_strings(field(value, "artifacts"), response.artifacts)) return std::nullopt;
  const auto& skill_name = field(value, "skill_name");
  if (!skill_name.is_null() && !skill_name.is_string()) return std::nullopt;
  if (skill_name.is_string()) response.skill_name = skill_name.get<std::string>();
  return response;
}

}  // namespace quorvan::skill
