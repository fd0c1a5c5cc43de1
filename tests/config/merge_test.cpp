#include "config/merge.hpp"

#include <gtest/gtest.h>

namespace quorvan::config {
namespace {

ordered_json j(const char* text) {
  return ordered_json::parse(text);
}

TEST(MergeConfigs, OverlayWinsAndKeepsBaseOrderThenOverlayOnlyKeys) {
  auto merged = merge_configs(j(R"({"a":1,"b":{"x":1,"y":2},"c":3})"),
                              j(R"({"z":9,"b":{"y":20,"w":5},"a":null})"));
  EXPECT_EQ(merged.dump(), R"({"a":null,"b":{"x":1,"y":20,"w":5},"c":3,"z":9})");
}

TEST(MergeTemplateDefaults, AddsMissingKeysAndNeverOverwrites) {
  auto merged = merge_template_defaults(
      j(R"({"version":"2","ota":{"url":null,"auto_check":true},"app":{"theme":"system"}})"),
      j(R"({"app":{"theme":"dark","extra":1},"version":"1","mine":true})"));
  EXPECT_EQ(
      merged.dump(),
      R"({"version":"1","ota":{"url":null,"auto_check":true},"app":{"theme":"dark","extra":1},"mine":true})");
}

TEST(MergeRules, NonObjectArguments) {
  const struct {
    const char* base;
    const char* overlay;
    const char* expected;
  } cases[] = {
      {"1", "2", "2"},
      {R"({"a":1})", "null", R"({"a":1})"},
      {"[1]", R"({"a":1})", R"({"a":1})"},
      {R"({"a":{"b":1}})", R"({"a":[1]})", R"({"a":[1]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(merge_configs(j(c.base), j(c.overlay)).dump(), c.expected);
    EXPECT_EQ(merge_template_defaults(j(c.base), j(c.overlay)).dump(), c.expected);
  }
}

}  // namespace
}  // namespace quorvan::config
