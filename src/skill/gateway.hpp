// The skill room owns skills: manifests, the library store and built-in sync, the gateway contract,
// the provider, the executor, the sandbox, the built-in tools, retrieval and importers. It may use
// util, storage, config, prompts, llm and policy.
//
// The skill gateway: the one skill contract the agent depends on, and the
// records that cross it. Calls block; implementations never throw: failures
// become empty lists or a response with `ok` false and an error code.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "skill/skill.hpp"
#include "util/cancel.hpp"
#include "util/json_util.hpp"

namespace quorvan::skill {

// The parameter schema of a skill that declares none: one required string
// property "request".
extern const ordered_json DEFAULT_SKILL_PARAMS;

enum class SkillStatus { SUCCESS, PARTIAL, FAILED, BLOCKED, TIMEOUT };

enum class SkillErrorCode {
  SKILL_NOT_FOUND,
  INVALID_INPUT,
  POLICY_DENIED,
  DEPENDENCY_MISSING,
  KEY_MISSING,
  RUNTIME_ERROR,
  TIMEOUT,
  INTERNAL_ERROR,
};

// "success", "partial", "failed", "blocked", "timeout".
std::string_view to_string(SkillStatus status);
std::optional<SkillStatus> parse_skill_status(std::string_view text);
// The member names ("SKILL_NOT_FOUND", ...).
std::string_view to_string(SkillErrorCode code);
std::optional<SkillErrorCode> parse_skill_error_code(std::string_view text);

struct SkillGovernanceMeta {
  std::string source = "local";  // "local", "cloud" or "builtin"
};

struct SkillExecOptions {
  std::optional<std::string> workdir;
  std::optional<int> timeout;  // seconds
  std::map<std::string, std::string> env;
};

// How a skill is presented to the agent.
struct SkillManifest {
  std::string name;
  std::string description;
  ExecutionMode execution_mode = ExecutionMode::KNOWLEDGE;
  std::optional<ordered_json> parameters;
  std::vector<std::string> dependencies;
  SkillGovernanceMeta governance;
};

// The envelope `execute` returns.
struct SkillExecutionResponse {
  bool ok = false;
  SkillStatus status = SkillStatus::FAILED;
  std::optional<SkillErrorCode> error_code;
  std::string summary;
  ordered_json output;                            // null when absent
  ordered_json outputs = ordered_json::object();  // "generated_code", "operation_results"
  std::vector<std::string> artifacts;
  ordered_json diagnostics = ordered_json::object();  // "track", "error_type", ...
  std::string skill_name;
};

// JSON forms: every field in declaration order, enumerations as their text
// values, absent optionals as null. The readers return nullopt for a value
// that is not an object or whose required fields are missing or mistyped.
ordered_json to_json(const SkillGovernanceMeta& meta);
ordered_json to_json(const SkillExecOptions& options);
ordered_json to_json(const SkillManifest& manifest);
ordered_json to_json(const SkillExecutionResponse& response);
std::optional<SkillManifest> manifest_from_json(const ordered_json& value);
std::optional<SkillExecutionResponse> response_from_json(const ordered_json& value);

class SkillGateway {
 public:
  virtual ~SkillGateway() = default;

  // Manifests of all local skills.
  virtual std::vector<SkillManifest> discover() = 0;

  // Skills for a request, locally and in the cloud catalog (cloud only when
  // `cloud_only`).
  virtual std::vector<SkillManifest> search(const std::string& query, int k, bool cloud_only,
                                            const CancelToken& cancel) = 0;

  // Runs one skill; `params` is an object whose "request" is the request text.
  virtual SkillExecutionResponse execute(const std::string& skill_name, const ordered_json& params,
                                         const std::optional<SkillExecOptions>& options,
                                         const CancelToken& cancel) = 0;

  std::vector<SkillManifest> search(const std::string& query, int k = 5) {
    return search(query, k, false, CancelToken{});
  }
  SkillExecutionResponse execute(const Skill& skill, const ordered_json& params,
                                 const std::optional<SkillExecOptions>& options,
                                 const CancelToken& cancel) {
    return execute(skill.name, params, options, cancel);
  }
};

}  // namespace quorvan::skill
