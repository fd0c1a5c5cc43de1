// The settings panel's rules without widgets: categories, titles, value
// conversion, size texts, the add-profile checks and the cache folders.
#include <gtest/gtest.h>

#include "gui/i18n/i18n.hpp"
#include "gui/settings/folder_tools.hpp"
#include "gui/settings/profile_form.hpp"
#include "gui/settings/settings_model.hpp"
#include "support/temp_dir.hpp"

namespace quorvan::gui {
namespace {

namespace fs = std::filesystem;
using quorvan::testing::TempDir;
using quorvan::testing::write_file;

TEST(SettingsModel, FlattensScalarsAndSkipsProfilesAndLists) {
  const auto data = ordered_json::parse(R"({
    "app": {"name": "Q", "language": "en-US"},
    "llm": {"active_profile": "a", "profiles": {"a": {"model": "p/m"}}},
    "skills": {"retrieval": {"top_k": 5, "reranker_enabled": false}, "list": [1, 2]},
    "ota": {"url": null}
  })");
  std::vector<std::string> keys;
  // Only scalars are kept, as dotted paths in document order; the profiles object, the list and
  // the null ota.url are all absent.
  for (const auto& setting : flatten_settings(data)) keys.push_back(setting.key_path);
  EXPECT_EQ(keys, (std::vector<std::string>{"app.name", "app.language", "llm.active_profile",
                                            "skills.retrieval.top_k",
                                            "skills.retrieval.reranker_enabled"}));
}

TEST(SettingsModel, SortsKeyPathsIntoCategories) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"llm.active_profile", "llm"},
      {"skills.retrieval.embedding_api_key", "llm"},
      {"skills.retrieval.embedding_model", "llm"},
      {"skills.catalog_path", "skills"},
      {"paths.db_dir", "storage"},
      {"Storage.Size", "storage"},
      {"logging.level", "advanced"},
      {"debug.trace", "advanced"},
      {"app.theme", "general"},
      {"env.TAVILY_API_KEY", "llm"},
  };
  // Embedding keys under skills and API keys under env count as llm settings, and the capitalised
  // Storage.Size still maps to storage.
  for (const auto& [key, category] : cases) EXPECT_EQ(category_for_key(key), category) << key;

  std::vector<FlatSetting> only_skills{{"skills.top", 1}};
  // A lone skills setting yields only the raw category, which comes last in both results.
  EXPECT_EQ(shown_categories(only_skills), std::vector<std::string>{"raw"});
  std::vector<FlatSetting> both{{"app.name", "Q"}, {"llm.active_profile", "a"}};
  EXPECT_EQ(shown_categories(both), (std::vector<std::string>{"general", "llm", "raw"}));
}

TEST(SettingsModel, FieldTitles) {
  // A known field takes its translated title; others are title-cased word by word, with known
  // words such as GitHub, E2B and API spelled as such and other words lowercased after the first.
  EXPECT_EQ(field_title("max_tokens"), t("settings_panel.fields.max_tokens"));
  EXPECT_EQ(field_title("github_token"), "GitHub Token");
  EXPECT_EQ(field_title("e2b_api_key"), "E2B API Key");
  EXPECT_EQ(field_title("uv_python_version"), "Uv python version");
  // The last path segment decides: token as a whole word, in any case, marks a secret, while
  // tokenizer, max_tokens and a middle segment named token do not.
  for (const char* secret : {"llm.profiles.a.api_key", "env.TAVILY_API_KEY", "skills.GitHub_Token",
                             "x.token", "x.token_value"})
    EXPECT_TRUE(is_secret_setting(secret)) << secret;
  for (const char* plain : {"llm.profiles.a.max_tokens", "llm.profiles.token.model", "x.tokenizer"})
    EXPECT_FALSE(is_secret_setting(plain)) << plain;
}

TEST(SettingsModel, ConvertsEditedTextByTheValueItReplaces) {
  struct Case {
    ordered_json current;
    std::string text;
    ordered_json expected;  // null with `error` set: refused
    std::string error;
  };
  // Integers accept spaces and one sign but refuse fractions, letters, empty text and double
  // signs; a float field accepts integer text and exponents but refuses nan and inf; strings take
  // the text as is, and a null value stays null on empty text or takes the text.
  const std::vector<Case> cases{
      {1000, "2048", 2048, ""},
      {1000, " +16 ", 16, ""},
      {1000, "-3", -3, ""},
      {1000, "12ab", nullptr, "Invalid integer for k: 12ab"},
      {1000, "1.5", nullptr, "Invalid integer for k: 1.5"},
      {1000, "", nullptr, "Invalid integer for k: "},
      {1000, "+-1", nullptr, "Invalid integer for k: +-1"},
      {0.7, "0.9", 0.9, ""},
      {0.7, "1", 1.0, ""},
      {0.7, "1e-1", 0.1, ""},
      {0.7, "warm", nullptr, "Invalid float for k: warm"},
      {0.7, "nan", nullptr, "Invalid float for k: nan"},
      {0.7, "inf", nullptr, "Invalid float for k: inf"},
      {"text", "new", "new", ""},
      {"text", "", "", ""},
      {nullptr, "", nullptr, ""},
      {nullptr, "https://x", "https://x", ""},
  };
  for (const auto& c : cases) {
    const auto result = convert_setting_text("k", c.current, c.text);
    // A non-empty expected error means the result must hold the message string instead of a value.
    if (!c.error.empty()) {
      ASSERT_TRUE(std::holds_alternative<std::string>(result)) << c.text;
      EXPECT_EQ(std::get<std::string>(result), c.error);
    } else {
      ASSERT_TRUE(std::holds_alternative<ordered_json>(result)) << c.text;
      EXPECT_EQ(std::get<ordered_json>(result), c.expected) << c.text;
    }
  }
}

TEST(SettingsModel, AssignsKeyPaths) {
  ordered_json root =
      ordered_json::parse(R"({"llm": {"profiles": {"a": {"model": "p/m"}}}, "env": null})");
  // Missing objects are created along the path, a null env is replaced by an object, and new keys
  // go after existing ones.
  assign_key_path(root, "llm.profiles.a.max_tokens", 5);
  assign_key_path(root, "env.TAVILY_API_KEY", "k");
  assign_key_path(root, "llm.profiles.b", ordered_json{{"model", "x/y"}});
  EXPECT_EQ(root.dump(),
            R"({"llm":{"profiles":{"a":{"model":"p/m","max_tokens":5},"b":{"model":"x/y"}}},)"
            R"("env":{"TAVILY_API_KEY":"k"}})");
}

TEST(SettingsModel, SizeTextsAndRedaction) {
  // Sizes step by 1024 with one decimal and stop at TB, so 2048 TB is not carried into a larger
  // unit.
  EXPECT_EQ(format_size(0), "0.0 B");
  EXPECT_EQ(format_size(1023), "1023.0 B");
  EXPECT_EQ(format_size(1024), "1.0 KB");
  EXPECT_EQ(format_size(1536), "1.5 KB");
  EXPECT_EQ(format_size(5ull << 30), "5.0 GB");
  EXPECT_EQ(format_size(3ull << 40), "3.0 TB");
  EXPECT_EQ(format_size(2048ull << 40), "2048.0 TB");
  // Every occurrence becomes eight asterisks whatever the secret's length; an empty secret changes
  // nothing.
  EXPECT_EQ(redact("bad value sk-123 in sk-123", "sk-123"), "bad value ******** in ********");
  EXPECT_EQ(redact("nothing", ""), "nothing");
  const auto data = ordered_json::parse(
      R"({"llm": {"profiles": {"a": {"api_key": "sk-1", "model": "m"}}},
          "im": {"feishu": {"app_secret": "fs-2"}}, "env": {"GITHUB_TOKEN": "gh-3"}})");
  // Secrets are taken from the data by key name, api_key, app_secret and GITHUB_TOKEN here, while
  // the model value m stays visible.
  EXPECT_EQ(redact_secrets("sk-1 fs-2 gh-3 m", data), "******** ******** ******** m");
}

TEST(ProfileForm, ChecksInOrder) {
  const std::vector<std::string> existing{"default", "second"};
  struct Case {
    ProfileForm form;
    std::optional<std::string> key;
  };
  const std::string v = "settings_panel.validation.";
  const std::vector<Case> cases{
      {{"", "", "", ""}, v + "service_name_required"},
      {{"   ", "m", "k", "https://x"}, v + "service_name_required"},
      {{"second", "", "", ""}, v + "service_name_exists"},
      {{" second ", "", "", ""}, v + "service_name_exists"},
      {{"a.b", "m", "k", "https://x"}, v + "service_name_invalid_chars"},
      {{"new", " ", "k", "https://x"}, v + "model_required"},
      {{"new", "m", "", "https://x"}, v + "api_key_required"},
      {{"new", "m", "k", ""}, v + "base_url_required"},
      {{"new", "m", "k", "api.example.com/v1"}, v + "base_url_invalid"},
      {{"new", "m", "k", "HTTPS://api.example.com"}, v + "base_url_invalid"},
      {{"new", "m", "k", "ftp://x"}, v + "base_url_invalid"},
      {{"new", "m", "k", "http://127.0.0.1:8000/v1"}, std::nullopt},
      // A local server needs no key; a look-alike host name does.
      {{"new", "m", "", "http://127.0.0.1:8000/v1"}, std::nullopt},
      {{"new", "m", " ", "http://localhost:11434/v1"}, std::nullopt},
      {{"new", "m", "", "http://localhost.example.com/v1"}, v + "api_key_required"},
      {{"服务 一-x_1", "m", "k", "https://x"}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_profile_form(c.form, existing), c.key)
        << c.form.name << "|" << c.form.model << "|" << c.form.base_url;
  }
}

TEST(ProfileForm, CleansNamesAndBuildsTheProfile) {
  // Dots and slashes are removed; spaces, hyphens, underscores and CJK letters stay.
  EXPECT_EQ(clean_service_name("my.svc/x"), "mysvcx");
  EXPECT_EQ(clean_service_name("a b-c_d"), "a b-c_d");
  EXPECT_EQ(clean_service_name(QString::fromUtf8("模型.一")), QString::fromUtf8("模型一"));
  const ordered_json profile =
      build_profile({" acme ", " gpt-4o ", " sk-1 ", " https://api.acme.test/v1 "});
  EXPECT_EQ(profile.dump(),
            R"({"model":"acme/gpt-4o","api_key":"sk-1","base_url":"https://api.acme.test/v1",)"
            R"("extra_headers":{},"extra_body":{},"context_window":128000,"max_tokens":8192,)"
            R"("temperature":0.5,"timeout":120})");
}

TEST(FolderTools, MeasuresAndClears) {
  TempDir dir;
  const fs::path folder = dir.path() / "workspace";
  // A missing folder measures as "0 B" and cannot be cleared.
  EXPECT_EQ(measure_folder(folder)->text, "0 B");
  EXPECT_EQ(clear_folder(folder).outcome, ClearOutcome::missing);

  write_file(folder / "a.txt", std::string(1000, 'a'));
  write_file(folder / "sub" / "b.bin", std::string(1048, 'b'));
  write_file(dir.path() / "outside.bin", std::string(5000, 'c'));
  fs::create_symlink(dir.path() / "outside.bin", folder / "link.bin");
  fs::create_directory_symlink(dir.path(), folder / "loop");
  // 1000 plus 1048 bytes is 2048, that is 2.0 KB: neither the link to the 5000-byte outside file
  // nor the looping folder link is counted.
  EXPECT_EQ(measure_folder(folder)->text, "2.0 KB");

  std::atomic<bool> stop{true};
  // A stop flag already set makes measuring give up with an empty optional.
  EXPECT_FALSE(measure_folder(folder, &stop).has_value());

  EXPECT_EQ(clear_folder(folder).outcome, ClearOutcome::cleared);
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::is_empty(folder));
  // Clearing empties the folder but keeps it, and removes links without touching their targets.
  EXPECT_TRUE(fs::exists(dir.path() / "outside.bin"));
  // An existing empty folder reads "0.0 B", unlike the missing one above.
  EXPECT_EQ(measure_folder(folder)->text, "0.0 B");
}

}  // namespace
}  // namespace quorvan::gui
