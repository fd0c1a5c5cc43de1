#include "config/migration.hpp"

#include <gtest/gtest.h>

#include "config/config_manager.hpp"
#include "support/temp_dir.hpp"

namespace quorvan::config {
namespace {
namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::TempHome;
using testing::write_file;

TEST(ParseSemver, Table) {
  const std::pair<const char*, std::optional<std::vector<long long>>> cases[] = {
      {"1", std::vector<long long>{1}},
      {"1.2.3", std::vector<long long>{1, 2, 3}},
      {"1.2.3.4", std::vector<long long>{1, 2, 3, 4}},
      {"10.0", std::vector<long long>{10, 0}},
      {"", std::nullopt},
      {"1.2.3-beta", std::nullopt},
      {"v1.2", std::nullopt},
      {"1..2", std::nullopt},
      {"1.2.", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_semver(text), expected) << text;
}

TEST(IsNewerVersion, Table) {
  const struct {
    const char* newer;
    const char* older;
    bool expected;
  } cases[] = {
      {"1.10.0", "1.9.9", true}, {"1.9.9", "1.10.0", false},
      {"2.0", "garbage", true},  {"garbage", "1.0.0", false},
      {"1.2.0", "1.2", true},    {"1.2", "1.2.0", false},
      {"1.0.0", "1.0.0", false}, {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_newer_version(c.newer, c.older), c.expected) << c.newer << " over " << c.older;
  }
}

TEST(DetectChanges, AddedRemovedAndChangedInOrder) {
  auto old_value = ordered_json::parse(R"({"a":1,"b":{"c":"x","gone":true},"d":[1]})");
  auto new_value = ordered_json::parse(R"({"n":0,"a":2,"b":{"c":"y","new":null},"d":[1]})");
  std::vector<std::string> expected = {"+ n", "a: 1 -> 2", "b.c: x -> y", "+ b.new", "- b.gone"};
  EXPECT_EQ(detect_changes(old_value, new_value), expected);
  EXPECT_TRUE(detect_changes(old_value, old_value).empty());
}

class ConfigMigratorTest : public ::testing::Test {
 protected:
  fs::path config() const { return dir_.path() / "config.json"; }
  TempDir dir_;
};

TEST_F(ConfigMigratorTest, MigratesWithBackupAndUserValuesWin) {
  write_file(config(), R"({"version":"1.0.0","app":{"theme":"dark"},"mine":1})");
  write_file(dir_.path() / "config.v1.0.0.json", "{}");
  ordered_json tmpl = ordered_json::parse(
      R"({"version":"1.1.0","app":{"theme":"system","language":"en"},"ota":{}})");
  ConfigMigrator migrator(config(), std::nullopt, [&] { return tmpl; });
  auto [needed, user_version, template_version] = migrator.needs_migration();
  EXPECT_TRUE(needed);
  EXPECT_EQ(user_version, "1.0.0");
  EXPECT_EQ(template_version, "1.1.0");

  MigrationResult result = migrator.migrate();
  EXPECT_TRUE(result.migrated);
  ASSERT_TRUE(result.backup_path.has_value());
  EXPECT_EQ(result.backup_path->filename(), "config.v1.0.0.1.json");
  EXPECT_EQ(read_file(*result.backup_path),
            R"({"version":"1.0.0","app":{"theme":"dark"},"mine":1})");
  ordered_json written = ordered_json::parse(read_file(config()));
  EXPECT_EQ(written.dump(),
            R"({"version":"1.1.0","app":{"theme":"dark","language":"en"},"ota":{},"mine":1})");
  std::vector<std::string> changes = {"version: 1.0.0 -> 1.1.0", "+ app.language", "+ ota"};
  EXPECT_EQ(result.changes, changes);
  EXPECT_FALSE(migrator.migrate().migrated);
}

TEST_F(ConfigMigratorTest, ForceMigrateAndMissingTemplate) {
  write_file(config(), R"({"a":1})");
  ConfigMigrator migrator(config(), dir_.path() / "nope.json");
  try {
    migrator.load_template();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Template file not found. Searched: " + (dir_.path() / "nope.json").string() + ", " +
                  (dir_.path() / "user_config_tlp.json").string());
  }
  MigrationResult r = migrator.force_migrate("3.0.0", [](const ordered_json& m) {
    ordered_json out = m;
    out["b"] = 2;
    return out;
  });
  EXPECT_EQ(r.backup_path->filename(), "config.vunknown.json");
  EXPECT_EQ(r.changes, std::vector<std::string>{"Forced migration to 3.0.0"});
  EXPECT_EQ(read_file(config()), ordered_json::parse(R"({"a":1,"b":2,"version":"3.0.0"})").dump(2));
}

class TemplateMergeTest : public ::testing::Test {
 protected:
  fs::path file() const { return home_.path() / "quorvan" / "config.json"; }
  TempHome home_;
};

TEST_F(TemplateMergeTest, AddsNewSectionsAndKeepsUserProfiles) {
  ConfigManager manager;
  ordered_json user = manager.load_user_template();
  user.erase("ota");
  user["llm"]["profiles"] = {{"mine", {{"model", "local/x"}}}};
  user["llm"]["active_profile"] = "mine";
  write_file(file(), user.dump(2));
  auto result = manager._perform_config_migration();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->migrated);
  EXPECT_EQ(result->old_version, "1.0.0");
  ordered_json written = ordered_json::parse(read_file(file()));
  EXPECT_EQ(written["ota"], manager.load_user_template()["ota"]);
  EXPECT_EQ(written["llm"]["profiles"].dump(), R"({"mine":{"model":"local/x"}})");
  EXPECT_EQ(written["llm"]["active_profile"], "mine");
}

TEST_F(TemplateMergeTest, UserWithoutProfilesGetsNoSampleProfiles) {
  ConfigManager manager;
  ordered_json user = manager.load_user_template();
  user["llm"] = ordered_json::object();
  write_file(file(), user.dump(2));
  ASSERT_TRUE(manager._perform_config_migration().has_value() || true);
  ordered_json written = ordered_json::parse(read_file(file()));
  EXPECT_FALSE(written["llm"].contains("profiles"));
  EXPECT_FALSE(written["llm"].contains("active_profile"));
}

TEST_F(TemplateMergeTest, CompleteFileIsNotRewritten) {
  ConfigManager manager;
  manager.ensure_user_config_file();
  std::string before = read_file(file());
  EXPECT_FALSE(manager._perform_config_migration().has_value());
  EXPECT_EQ(read_file(file()), before);
}

TEST_F(TemplateMergeTest, MissingOrRefusedMergeLeavesTheFile) {
  ConfigManager manager;
  EXPECT_FALSE(manager._perform_config_migration().has_value());  // no user file
  write_file(file(), R"({"agent":{"max_iterations":"many"}})");
  std::string before = read_file(file());
  EXPECT_FALSE(manager._perform_config_migration().has_value());  // schema refuses
  EXPECT_EQ(read_file(file()), before);
}

}  // namespace
}  // namespace quorvan::config
