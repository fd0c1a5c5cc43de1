/*
 * These tests drive ConfigManager against a temporary home, where the user file is
 * home/quorvan/config.json and is read and written through the fixture's helpers. Loading creates
 * that file from the user template and merges system defaults beneath it. The tests then cover how
 * set, save and save_raw_config validate values, keep the file unchanged on refusal, and report
 * failed writes as optional messages. Further tests check that accessors throw before load, that
 * session sandbox and output folders stay inside the workspace, and that mask_secrets hides
 * credentials.
 */
#include "config/config_manager.hpp"
#include "config/masking.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "util/paths.hpp"

namespace quorvan::config {
namespace {
namespace fs = std::filesystem;
using testing::read_file;
using testing::TempHome;
using testing::write_file;

class ConfigManagerTest : public ::testing::Test {
 protected:
  fs::path file() const { return home_.path() / "quorvan" / "config.json"; }
  // Parses the file as it is on disk, independently of the manager's in-memory state.
  ordered_json file_json() const { return ordered_json::parse(read_file(file())); }
  void write_user(const ordered_json& data) { write_file(file(), data.dump(2)); }
  // A minimal user file with the given profiles and active profile.
  ordered_json user_with_profiles(const ordered_json& profiles, const std::string& active) {
    // Starts from the user template, so every other section is valid. The profiles are then
    // replaced whole by the given map.
    ordered_json data = ConfigManager().load_user_template();
    data["llm"]["profiles"] = profiles;
    data["llm"]["active_profile"] = active;
    return data;
  }

  TempHome home_;
};

TEST_F(ConfigManagerTest, FirstStartWritesTheTemplateAndLoadsDefaults) {
  ConfigManager manager;
  ASSERT_FALSE(manager.user_config_exists());
  // On a missing file, load writes the template exactly as dump(2) renders it.
  auto config = manager.load();
  ASSERT_TRUE(fs::exists(file()));
  EXPECT_EQ(read_file(file()), manager.load_user_template().dump(2));
  EXPECT_EQ(config->app.name, "Quorvan");
  EXPECT_EQ(config->llm.active_profile, "default");
  EXPECT_EQ(config->skills.execution.timeout_sec, 30);
  EXPECT_EQ(config->agent.max_iterations, 100);
  EXPECT_FALSE(config->llm.current().vision);  // images are described unless switched on
  // The input budget is what remains of the context window after room for max_tokens.
  EXPECT_EQ(config->llm.current().input_budget(),
            config->llm.current().context_window - config->llm.current().max_tokens);
}

TEST_F(ConfigManagerTest, ActiveProfileIsRepairedAtLoad) {
  // System defaults without profiles, so that only the user's names count.
  testing::TempDir resources;
  // A resources folder holding the real template and schema, but a system config without profiles
  // or an active profile. This way the repair can choose only from the user's names.
  fs::create_directories(resources.path() / "config");
  for (const char* name : {"user_config_tlp.json", "user_config_schema.json"}) {
    fs::copy_file(config_resources_dir() / name, resources.path() / "config" / name);
  }
  ordered_json system =
      ordered_json::parse(read_file(config_resources_dir() / "system_config.json"));
  system["llm"].erase("profiles");
  system["llm"].erase("active_profile");
  write_file(resources.path() / "config" / "system_config.json", system.dump(2));
  testing::ScopedEnv env("QUORVAN_RESOURCES_DIR", resources.path().string());

  // The expected values show the repair order when the active name is unknown or empty: "default",
  // then "kimi", then "openai", then "mini-sglang", otherwise the first name in the file. A name
  // that exists, such as "yota", is kept.
  const struct {
    std::vector<std::string> names;
    std::string active;
    std::string expected;
  } cases[] = {
      {{"zeta", "kimi", "default"}, "deleted", "default"},
      {{"zeta", "openai", "kimi"}, "deleted", "kimi"},
      {{"zeta", "mini-sglang", "openai"}, "", "openai"},
      {{"zeta", "mini-sglang"}, "deleted", "mini-sglang"},
      {{"zeta", "yota"}, "deleted", "zeta"},
      {{"zeta", "yota"}, "yota", "yota"},
  };
  for (const auto& c : cases) {
    ordered_json profiles = ordered_json::object();
    for (const auto& n : c.names) profiles[n] = {{"model", "openai/x"}};
    write_user(user_with_profiles(profiles, c.active));
    ConfigManager manager;
    EXPECT_EQ(manager.load()->llm.active_profile, c.expected) << c.names.front();
    // Saving writes the repaired name back, so the file agrees with what was loaded.
    manager.save();
    EXPECT_EQ(file_json()["llm"]["active_profile"], c.expected);
  }
}

TEST_F(ConfigManagerTest, ProfileRemovedFromFileReturnsFromSystemDefaults) {
  write_user(user_with_profiles({{"mine", {{"model", "local/m"}}}}, "mine"));
  auto config = ConfigManager().load();
  // The user file names only "mine", yet "default" is still found: profiles are merged with the
  // system defaults.
  ASSERT_NE(config->llm.find("default"), nullptr);
  ASSERT_NE(config->llm.find("mine"), nullptr);
  EXPECT_EQ(config->llm.active_profile, "mine");
  // The model text "local/m" is split at the slash into the provider and the model name.
  EXPECT_EQ(config->llm.current().provider(), "local");
  EXPECT_EQ(config->llm.current().model_name(), "m");
}

TEST_F(ConfigManagerTest, PathsInTheFileAreIgnored) {
  ordered_json data = ConfigManager().load_user_template();
  data["paths"] = {{"workspace_dir", "/elsewhere"}, {"path_validation_enabled", true}};
  write_user(data);
  ConfigManager manager;
  auto config = manager.load();
  // The workspace stays under the home, even though the file names another folder.
  EXPECT_EQ(*config->paths.workspace_dir, (home_.path() / "quorvan" / "workspace").string());
  EXPECT_TRUE(config->paths.path_validation_enabled);
  EXPECT_EQ(manager.get_db_path(), home_.path() / "quorvan" / "db" / "quorvan.db");
}

TEST_F(ConfigManagerTest, BrokenJsonIsReportedWithPositionAndLeftUntouched) {
  // A doubled comma on the third line. The error must name both the file and that line.
  write_file(file(), "{\n  \"app\": {\n    \"name\": \"x\",,\n  }\n}");
  std::string before = read_file(file());
  ConfigManager manager;
  try {
    manager.load();
    FAIL() << "load accepted broken JSON";
  } catch (const std::runtime_error& e) {
    std::string what = e.what();
    EXPECT_NE(what.find(file().string()), std::string::npos) << what;
    EXPECT_NE(what.find("line 3"), std::string::npos) << what;
  }
  // A manager whose load failed still refuses to set, so the broken file is never overwritten.
  EXPECT_THROW(manager.set("app.theme", "dark"), std::runtime_error);
  EXPECT_EQ(read_file(file()), before);
}

TEST_F(ConfigManagerTest, RefusedSetKeepsConfigurationAndFile) {
  ConfigManager manager;
  manager.load();
  std::string before = read_file(file());
  EXPECT_THROW(manager.set("llm.active_profile", "no-such"), ConfigError);
  EXPECT_THROW(manager.set("logging.level", "LOUD"), ConfigError);
  // An empty profile map is refused, like an unknown active profile or an invalid level name.
  EXPECT_THROW(manager.set("llm.profiles", ordered_json::object()), ConfigError);
  EXPECT_EQ(read_file(file()), before);
  EXPECT_EQ(manager.llm()->active_profile, "default");
  // A later save writes the values of the typed configuration, which still hold the defaults.
  manager.save();  // the rejected values are not written by a later save
  EXPECT_EQ(file_json()["llm"]["active_profile"], "default");
  EXPECT_EQ(file_json()["logging"]["level"], "INFO");
}

TEST_F(ConfigManagerTest, NumbersThatDoNotFitTheirFieldAreRefusedByKey) {
  ConfigManager manager;
  manager.load();
  std::string before = read_file(file());
  const std::int64_t window = manager.llm()->current().context_window;
  // Each value is outside what its field can hold. 1e300 and 2^64-1 are too large;
  // 9223372036854775808 is one past INT64_MAX; -1e19 is below INT64_MIN (about -9.22e18); 9.3e18
  // is above INT64_MAX; and 2.5 is not a whole number for top_k.
  const std::pair<const char*, const char*> refused[] = {
      {"llm.profiles.default.context_window", "1e300"},
      {"llm.profiles.default.max_tokens", "18446744073709551615"},
      {"llm.profiles.default.timeout", "9223372036854775808"},
      {"agent.max_iterations", "-1e19"},
      {"skills.execution.timeout_sec", "9.3e18"},
      {"skills.retrieval.top_k", "2.5"},
  };
  for (const auto& [key, text] : refused) {
    try {
      manager.set(key, ordered_json::parse(text));
      ADD_FAILURE() << key << " = " << text << " accepted";
    } catch (const ConfigError& e) {
      EXPECT_NE(std::string(e.what()).find(key), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(read_file(file()), before);
  EXPECT_EQ(manager.llm()->current().context_window, window);

  // The extremes that do fit are kept exactly.
  manager.set("agent.max_iterations", ordered_json::parse("9223372036854775807"), false);
  EXPECT_EQ(manager.agent()->max_iterations, INT64_MAX);
  manager.set("agent.max_iterations", ordered_json::parse("-9223372036854775808"), false);
  EXPECT_EQ(manager.agent()->max_iterations, INT64_MIN);
  manager.set("agent.max_iterations", ordered_json::parse("1e15"), false);
  EXPECT_EQ(manager.agent()->max_iterations, 1000000000000000);
}

TEST_F(ConfigManagerTest, SetSavesAndKeepsUndeclaredSections) {
  ordered_json data = ConfigManager().load_user_template();
  data["im"] = {{"feishu", {{"app_id", "cli_1"}, {"app_secret", "s3cret"}}}};
  write_user(data);
  ConfigManager manager;
  // The manager was never loaded explicitly, yet set works and writes the file at once. The
  // undeclared "im" section survives the rewrite.
  manager.set("app.theme", "dark");
  ordered_json saved = file_json();
  EXPECT_EQ(saved["app"]["theme"], "dark");
  EXPECT_EQ(saved["im"]["feishu"]["app_secret"], "s3cret");
  EXPECT_EQ(ConfigManager().load()->app.theme, "dark");

  // Keys of such sections are set in the file, not dropped; unsaved ones are
  // written by the next save and discarded by a load.
  manager.set("im.feishu.app_secret", "rotated");
  EXPECT_EQ(file_json()["im"]["feishu"],
            (ordered_json{{"app_id", "cli_1"}, {"app_secret", "rotated"}}));
  // Unsaved sets wait for save, which then writes both the declared section and the undeclared
  // one.
  manager.set("im.feishu.allowed_senders", {"ou_1"}, false);
  manager.set("app.theme", "light", false);
  manager.save();
  EXPECT_EQ(file_json()["im"]["feishu"]["allowed_senders"], ordered_json({"ou_1"}));
  EXPECT_EQ(file_json()["app"]["theme"], "light");
  // A load between an unsaved set and save discards that set, and "im" no longer has anything
  // pending.
  manager.set("im.feishu.app_id", "unsaved", false);
  manager.load();
  manager.save();
  EXPECT_EQ(file_json()["im"]["feishu"]["app_id"], "cli_1");
  EXPECT_FALSE(manager.pending().contains("im"));
}

TEST_F(ConfigManagerTest, FailedWriteIsReported) {
  write_user(ConfigManager().load_user_template());
  ConfigManager manager;
  manager.load();
  // save returns no value on success and a message on failure.
  EXPECT_FALSE(manager.save().has_value());
  // A folder where the file should be: the write fails and says so.
  fs::remove(file());
  // A folder in place of the file makes the write fail.
  fs::create_directories(file() / "blocked");
  manager.set("app.theme", "light", false);
  const auto error = manager.save();
  ASSERT_TRUE(error.has_value());
  EXPECT_FALSE(error->empty());
  EXPECT_EQ(manager.app()->theme, "light");  // the typed configuration keeps the value
}

TEST_F(ConfigManagerTest, ReadOnlyFileIsNeverReplaced) {
  write_user(ConfigManager().load_user_template());
  ConfigManager manager;
  manager.load();
  const std::string before = read_file(file());
  // With write permission removed, save names "read-only". The raw save fails with its own fixed
  // prefix, and the file stays as it was.
  fs::permissions(file(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  manager.set("app.theme", "light", false);
  const auto error = manager.save();
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find("read-only"), std::string::npos) << *error;
  const auto raw_error = manager.save_raw_config(file_json());
  ASSERT_TRUE(raw_error.has_value());
  EXPECT_EQ(raw_error->rfind("保存配置文件失败: ", 0), 0u) << *raw_error;
  EXPECT_EQ(read_file(file()), before);
  // Giving back owner write is enough for the same manager to save successfully.
  fs::permissions(file(), fs::perms::owner_write, fs::perm_options::add);
  EXPECT_FALSE(manager.save().has_value());
}

TEST_F(ConfigManagerTest, SetCreatesNestedObjects) {
  ConfigManager manager;
  manager.load();
  // A declared section gains nested objects under pending(). An undeclared top-level section is
  // not recorded there. A new profile set this way is found through llm().
  manager.set("ota.extra.deep", 5, false);
  EXPECT_EQ(manager.pending().contains("ota"), true);
  manager.set("brand_new.level.key", "v", false);
  EXPECT_FALSE(manager.pending().contains("brand_new"));  // not a declared section
  manager.set("llm.profiles.extra", {{"model", "deepseek/deepseek-chat"}}, false);
  EXPECT_NE(manager.llm()->find("extra"), nullptr);
}

TEST_F(ConfigManagerTest, SaveReplacesProfilesWholesale) {
  write_user(user_with_profiles({{"default", {{"model", "openai/gpt-4o"}}}}, "default"));
  ConfigManager manager;
  manager.load();
  manager.save();
  ordered_json saved = file_json();
  // Profiles are written as a whole map, so the template's sample profile does not return next to
  // the user's one.
  EXPECT_FALSE(saved["llm"]["profiles"].contains("kimi"));  // template sample profile
  EXPECT_EQ(saved["llm"]["profiles"]["default"]["model"], "openai/gpt-4o");
}

TEST_F(ConfigManagerTest, RawSaveRefusesSchemaViolationsButLoadOnlyWarns) {
  ConfigManager manager;
  manager.load();
  std::string before = read_file(file());
  ordered_json bad = manager.get_raw_config();
  bad["agent"]["max_iterations"] = "many";
  // The raw save checks against the schema first. The error starts with the schema prefix, names
  // the failing path, and leaves the file unchanged.
  auto error = manager.save_raw_config(bad);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->rfind("Schema 验证失败: ", 0), 0u) << *error;
  EXPECT_NE(error->find("(路径: ['agent', 'max_iterations'])"), std::string::npos) << *error;
  EXPECT_EQ(read_file(file()), before);

  ordered_json odd = manager.get_raw_config();
  // load accepts a value the schema refuses, as long as the typed model takes it.
  odd["app"]["theme"] = "purple";  // schema enum violation, valid for the typed model
  write_user(odd);
  EXPECT_EQ(manager.load()->app.theme, "purple");
}

TEST_F(ConfigManagerTest, RawSaveRowsRefuseWhatTheLoadWouldRefuseAndKeepABackup) {
  ConfigManager manager;
  manager.load();
  const ordered_json stored = manager.get_raw_config();
  // A copy of the stored file with only the active profile name changed.
  auto with = [&](const char* active) {
    ordered_json data = stored;
    data["llm"]["active_profile"] = active;
    return data;
  };
  const struct {
    const char* name;
    ordered_json data;
    const char* error_prefix;  // "" when the save is accepted
  } rows[] = {
      {"unknown active profile alone", {{"llm", {{"active_profile", "nope"}}}}, "验证过程出错: "},
      {"unknown active profile in the full file", with("nope"), "验证过程出错: "},
      {"empty profiles map",
       [&] {
         ordered_json data = stored;
         data["llm"]["profiles"] = ordered_json::object();
         data["llm"]["active_profile"] = "x";
         return data;
       }(),
       "验证过程出错: "},
      {"schema type error",
       [&] {
         ordered_json data = stored;
         data["agent"]["max_iterations"] = "many";
         return data;
       }(),
       "Schema 验证失败: "},
      // Look-alikes that must pass: a profile of the system defaults, and the
      // active profile named by an object holding nothing else.
      {"active profile from the system defaults", with("default"), ""},
      {"only a known active profile", {{"llm", {{"active_profile", "default"}}}}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    write_user(stored);
    // The backup is removed before each row, so the backup checks see only what this row's save
    // did.
    fs::remove(manager.backup_path());
    const std::string before = read_file(file());
    auto error = manager.save_raw_config(row.data);
    // An empty prefix marks a row whose save must be accepted.
    if (*row.error_prefix != '\0') {
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->rfind(row.error_prefix, 0), 0u) << *error;
      EXPECT_EQ(read_file(file()), before);
      EXPECT_FALSE(fs::exists(manager.backup_path()));
    } else {
      ASSERT_FALSE(error.has_value()) << *error;
      EXPECT_EQ(file_json(), row.data);
      // The replaced file is kept; an unchanged file needs no copy.
      if (read_file(file()) != before) {
        EXPECT_EQ(read_file(manager.backup_path()), before);
      } else {
        EXPECT_FALSE(fs::exists(manager.backup_path()));
      }
      // Every accepted file must load again, so the raw save never accepts what load would refuse.
      EXPECT_NO_THROW(manager.load());
    }
  }
  // The message names the cause.
  auto error = manager.save_raw_config({{"llm", {{"active_profile", "nope"}}}});
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find("Active profile 'nope' not found in llm.profiles"), std::string::npos)
      << *error;
}

TEST_F(ConfigManagerTest, AccessBeforeLoadFails) {
  ConfigManager manager;
  try {
    // Every accessor before load throws runtime_error naming the section. save and the path
    // getters throw in the same way.
    manager.llm();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "配置尚未加载，无法访问 'llm'。请先调用 load()");
  }
  EXPECT_THROW(manager.save(), std::runtime_error);
  EXPECT_THROW(manager.get_workspace_dir(), std::runtime_error);
  EXPECT_THROW(manager.get_raw_config(), std::runtime_error);
}

TEST_F(ConfigManagerTest, ResetRestoresDefaultsAndKeepsCredentials) {
  ordered_json data = user_with_profiles({{"mine", {{"model", "x/y"}}}}, "mine");
  data["im"] = {{"feishu", {{"app_id", "a"}, {"app_secret", "b"}}}};
  write_user(data);
  ConfigManager manager;
  manager.load();
  // The reset returns the active profile to "default" but keeps the messaging credentials in the
  // file.
  manager.reset_to_default();
  EXPECT_EQ(manager.llm()->active_profile, "default");
  EXPECT_EQ(file_json()["im"]["feishu"]["app_id"], "a");
}

TEST_F(ConfigManagerTest, SandboxAndOutputFoldersStayInTheWorkspace) {
  ConfigManager manager;
  manager.load();
  fs::path a = manager.get_session_sandbox_dir("pdf", "s1");
  fs::path b = manager.get_session_sandbox_dir("pdf", "s1");
  // Two calls with the same skill and session give different folders, so runs do not share a
  // sandbox.
  EXPECT_NE(a, b);
  EXPECT_TRUE(fs::is_directory(a));
  EXPECT_EQ(a.parent_path(), manager.get_workspace_dir() / "sessions" / "s1" / "sandbox");
  // An empty session id uses "default": the sandbox folder sits in sessions/default/sandbox, so
  // its grandparent is named "default".
  EXPECT_EQ(manager.get_session_sandbox_dir("x", "").parent_path().parent_path().filename(),
            "default");
  // Skill names or session ids that climb out of the workspace are refused with runtime_error.
  EXPECT_THROW(manager.get_session_sandbox_dir("../../../../escape", "s1"), std::runtime_error);
  EXPECT_THROW(manager.get_session_output_dir("x", "../../../.."), std::runtime_error);
  // Without a session, outputs go to the workspace's outputs folder; with one, they go under that
  // session.
  fs::path out = manager.get_session_output_dir("pdf");
  EXPECT_EQ(out.parent_path(), manager.get_workspace_dir() / "outputs");
  EXPECT_EQ(manager.get_session_output_dir("pdf", "s2").parent_path(),
            manager.get_workspace_dir() / "sessions" / "s2" / "outputs");
}

TEST_F(ConfigManagerTest, MaskingHidesEverySecret) {
  ordered_json data = {{"llm",
                        {{"profiles",
                          {{"p",
                            {{"api_key", "sk-1"},
                             {"max_tokens", 5},
                             {"extra_headers", {{"Authorization", "Bearer t"}}}}}}}}},
                       {"env", {{"TAVILY_API_KEY", "tv"}}},
                       {"im", {{"feishu", {{"app_id", "id"}, {"app_secret", "fs-s3cr3t"}}}}}};
  // Secrets nested at every level must be hidden: the profile key, an Authorization header, an
  // environment key and the messaging secret. Plain values such as app_id and max_tokens stay
  // visible.
  std::string shown = mask_secrets(data).dump();
  for (const char* secret : {"sk-1", "Bearer t", "tv", "fs-s3cr3t"}) {
    EXPECT_EQ(shown.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(shown.find("\"app_id\":\"id\""), std::string::npos);
  EXPECT_NE(shown.find("\"max_tokens\":5"), std::string::npos);
}

}  // namespace
}  // namespace quorvan::config
