/*
 * Checks the JSON text forms of the skill gateway types: the default parameter schema, the
 * execution response, the manifest, the enum names and the exec options. to_json output is
 * compared as exact dumps, so key order is pinned too. response_from_json and manifest_from_json
 * must read back what to_json writes, and they must refuse values of the wrong type and unknown
 * enum text.
 */
#include "skill/gateway.hpp"

#include <gtest/gtest.h>

namespace quorvan::skill {
namespace {

TEST(Gateway, DefaultParamsRequireOnlyRequest) {
  // ordered_json keeps insertion order, so this exact string fixes the key order as well as the
  // content.
  EXPECT_EQ(DEFAULT_SKILL_PARAMS.dump(),
            R"({"type":"object","properties":{"request":{"type":"string","description":)"
            R"("Describe clearly what you need this skill to do."}},"required":["request"]})");
}

TEST(Gateway, SuccessfulResponseSerialisesTextValues) {
  SkillExecutionResponse response;
  response.ok = true;
  response.status = SkillStatus::SUCCESS;
  response.summary = "skill executed";
  response.output = "42";
  response.outputs = {{"generated_code", ""}, {"operation_results", ordered_json::array()}};
  response.diagnostics = {{"track", "knowledge"}};
  response.skill_name = "calc";
  // Fields left unset still appear: error_code as null and artifacts as an empty array.
  const ordered_json json = to_json(response);
  EXPECT_EQ(json.dump(),
            R"({"ok":true,"status":"success","error_code":null,"summary":"skill executed",)"
            R"("output":"42","outputs":{"generated_code":"","operation_results":[]},)"
            R"("artifacts":[],"diagnostics":{"track":"knowledge"},"skill_name":"calc"})");
  // Reading the JSON back and writing it again must give the identical value.
  auto back = response_from_json(json);
  ASSERT_TRUE(back);
  EXPECT_EQ(to_json(*back), json);
}

TEST(Gateway, FailedResponseCarriesItsErrorCode) {
  SkillExecutionResponse response{.ok = false,
                                  .status = SkillStatus::BLOCKED,
                                  .error_code = SkillErrorCode::KEY_MISSING,
                                  .summary = "Missing API keys: A, B"};
  const ordered_json json = to_json(response);
  EXPECT_EQ(json["status"], "blocked");
  EXPECT_EQ(json["error_code"], "KEY_MISSING");
  // An unset output is written as null, not omitted.
  EXPECT_TRUE(json["output"].is_null());
  auto back = response_from_json(json);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->error_code, SkillErrorCode::KEY_MISSING);
}

TEST(Gateway, ManifestJsonRoundTripsAndRejectsBadValues) {
  SkillManifest manifest{.name = "get_weather",
                         .description = "Weather",
                         .execution_mode = ExecutionMode::PLAYBOOK,
                         .parameters = DEFAULT_SKILL_PARAMS,
                         .dependencies = {"requests"},
                         .governance = {"cloud"}};
  const ordered_json json = to_json(manifest);
  EXPECT_EQ(json["execution_mode"], "playbook");
  // The governance member, set from {"cloud"}, is written as an object under the key "source".
  EXPECT_EQ(json["governance"]["source"], "cloud");
  auto back = manifest_from_json(json);
  ASSERT_TRUE(back);
  EXPECT_EQ(to_json(*back), json);

  // These are rejected: an unknown execution_mode, a non-string name, dependencies given as a
  // string instead of an array, and a top-level array.
  for (const char* bad : {R"({"name":"x","description":"d","execution_mode":"fast"})",
                          R"({"name":1,"description":"d","execution_mode":"knowledge"})",
                          R"({"name":"x","description":"d","execution_mode":"knowledge",)"
                          R"("dependencies":"requests"})",
                          R"([])"}) {
    EXPECT_FALSE(manifest_from_json(ordered_json::parse(bad))) << bad;
  }
  // Responses are also refused when the status text ("done") or the error_code text ("X") is not a
  // known value.
  EXPECT_FALSE(response_from_json(ordered_json::parse(R"({"ok":true,"status":"done"})")));
  EXPECT_FALSE(response_from_json(
      ordered_json::parse(R"({"ok":false,"status":"failed","error_code":"X"})")));
}

TEST(Gateway, EnumerationTextValues) {
  // Status and ErrorType text is lower case (snake case for ErrorType), while error codes keep
  // their upper-case names.
  EXPECT_EQ(to_string(SkillStatus::PARTIAL), "partial");
  EXPECT_EQ(to_string(SkillErrorCode::DEPENDENCY_MISSING), "DEPENDENCY_MISSING");
  EXPECT_EQ(parse_skill_error_code("SKILL_NOT_FOUND"), SkillErrorCode::SKILL_NOT_FOUND);
  EXPECT_EQ(to_string(ErrorType::ENVIRONMENT_ERROR), "environment_error");
  EXPECT_EQ(parse_error_type("unavailable"), ErrorType::UNAVAILABLE);
  // Parsing is case-sensitive: "Playbook" is refused although the mode is written as "playbook".
  EXPECT_EQ(parse_execution_mode("Playbook"), std::nullopt);
  SkillExecOptions options{.workdir = "/w", .timeout = 30, .env = {{"A", "1"}}};
  EXPECT_EQ(to_json(options).dump(), R"({"workdir":"/w","timeout":30,"env":{"A":"1"}})");
}

}  // namespace
}  // namespace quorvan::skill
