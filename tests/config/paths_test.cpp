#include "util/paths.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace quorvan {
namespace {
namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempHome;

TEST(PathManager, PackagedEnvironmentValues) {
  TempHome home;
  const std::pair<const char*, bool> cases[] = {
      {"1", true},  {"on", true},       {"Yes", true}, {"TRUE", true}, {"true", true},
      {"2", false}, {"enabled", false}, {"", false},   {"no", false},
  };
  for (const auto& [value, expected] : cases) {
    ScopedEnv env("QUORVAN_PACKAGED", value);
    EXPECT_EQ(PathManager::is_packaged_runtime(), expected) << "value '" << value << "'";
  }
  EXPECT_FALSE(PathManager::is_packaged_runtime());
}

TEST(PathManager, ExplicitModeWinsOverDetection) {
  TempHome home;
  ScopedEnv env("QUORVAN_PACKAGED", "1");
  EXPECT_EQ(PathManager::get_config_file(false), home.path() / "quorvan" / "config.json");
  EXPECT_EQ(PathManager::get_config_file(), home.path() / ".config" / "quorvan" / "config.json");
}

TEST(PathManager, DevelopmentLayoutSharesOneFolder) {
  TempHome home;
  fs::path root = home.path() / "quorvan";
  EXPECT_EQ(PathManager::get_data_dir(), root);
  EXPECT_EQ(PathManager::get_project_root_dir(), root);
  EXPECT_EQ(PathManager::get_logs_dir(), root / "logs");
  EXPECT_EQ(PathManager::get_workspace_dir(), root / "workspace");
  EXPECT_EQ(PathManager::get_skills_dir(), root / "skills");
  EXPECT_EQ(PathManager::get_db_dir(), root / "db");
  EXPECT_EQ(PathManager::get_venv_dir(), root / ".venv");
  EXPECT_EQ(PathManager::get_context_dir(), root / "context");
}

TEST(PathManager, PackagedLayoutFollowsXdgVariables) {
  TempHome home;
  ScopedEnv data("XDG_DATA_HOME", (home.path() / "data").string());
  ScopedEnv relative("XDG_CONFIG_HOME", "relative/ignored");
  EXPECT_EQ(PathManager::get_data_dir(true), home.path() / "data" / "quorvan");
  EXPECT_EQ(PathManager::get_project_root_dir(true), home.path() / ".config" / "quorvan");
  EXPECT_EQ(PathManager::get_logs_dir(true), home.path() / ".local/state/quorvan/log");
}

TEST(PathManager, NoAccessorTouchesTheDisk) {
  TempHome home;
  (void)PathManager::self_test_report();
  EXPECT_TRUE(fs::is_empty(home.path()));
}

TEST(PathManager, SelfTestReportFormat) {
  TempHome home;
  std::string report = PathManager::self_test_report();
  std::string h = home.path().string();
  EXPECT_EQ(
      report.rfind("[PathManager] self-test\n  detected_packaged_runtime: False\n\n[dev]\n", 0),
      0u);
  EXPECT_NE(report.find("  db_dir:           " + h + "/quorvan/db\n"), std::string::npos);
  EXPECT_NE(report.find("  project_root_dir: " + h + "/quorvan\n"), std::string::npos);
  EXPECT_NE(report.find("\n\n[packaged]\n  home_dir:         " + h + "\n"), std::string::npos);
  EXPECT_EQ(report.find("context"), std::string::npos);
}

}  // namespace
}  // namespace quorvan
