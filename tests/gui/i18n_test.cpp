/*
 * Checks the shipped locale files and the I18n lookup layer. A recursive walk collects every leaf
 * key path of a locale JSON, and a regex pulls the {name} placeholders out of each value, so the
 * English and Chinese files can be compared key by key. A fixture writes small locale files into a
 * temporary directory, one of them not valid JSON. The tests cover lookup with fallback, brace and
 * printf-style formatting, plural selection, language switching with observers, and a missing
 * locale folder.
 */
#include "gui/i18n/i18n.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>

#include "config/config_manager.hpp"
#include "support/temp_dir.hpp"
#include "test_paths.hpp"

namespace quorvan::gui {
namespace {

namespace fs = std::filesystem;
using quorvan::testing::TempDir;
using quorvan::testing::write_file;

// Built from the source-directory macro, so the test reads the locale files that ship with the
// program rather than copies.
fs::path shipped_locales() {
  return fs::path(QUORVAN_TEST_SOURCE_DIR) / "resources" / "locales";
}

// Every key path with a text (or plural object) value.
void collect(const ordered_json& node, const std::string& prefix, std::set<std::string>& out) {
  // An object holding both "one" and "other" is one plural entry and is recorded at its own path
  // instead of being walked; any other object is descended into. For {"a": {"b": "x"}, "c":
  // {"one": "1", "other": "n"}} the set gets "a.b" and "c".
  for (const auto& [key, value] : node.items()) {
    // Top-level keys get no leading dot, so a path turns into a JSON pointer by replacing each dot
    // with a slash.
    const std::string path = prefix.empty() ? key : prefix + "." + key;
    if (value.is_object() && !(value.contains("one") && value.contains("other"))) {
      collect(value, path, out);
    } else {
      out.insert(path);
    }
  }
}

std::set<std::string> placeholders(const ordered_json& value) {
  std::set<std::string> out;
  // A plural object is dumped to its JSON text, so the placeholders of both forms are gathered
  // from one string.
  const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
  // Only lowercase letters and underscores count as a placeholder name. The regex is static, so it
  // is compiled once for all calls.
  static const std::regex brace(R"(\{([a-z_]+)\})");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), brace);
       it != std::sregex_iterator(); ++it)
    out.insert((*it)[1]);
  return out;
}

TEST(LocaleFiles, BothShipEveryKeyWithTheSamePlaceholders) {
  const auto en = read_json_file(shipped_locales() / "en_US.json");
  const auto zh = read_json_file(shipped_locales() / "zh_CN.json");
  std::set<std::string> en_keys, zh_keys;
  collect(en, "", en_keys);
  collect(zh, "", zh_keys);
  // Both files must carry the same key paths; a key present on one side only fails here.
  EXPECT_EQ(en_keys, zh_keys);
  for (const auto& key : en_keys) {
    // "sidebar.time.today" becomes "/sidebar/time/today". The placeholder sets must then match for
    // each key, so a translation cannot drop or rename an argument.
    std::string pointer = "/" + std::regex_replace(key, std::regex("\\."), "/");
    EXPECT_EQ(placeholders(en.at(ordered_json::json_pointer(pointer))),
              placeholders(zh.at(ordered_json::json_pointer(pointer))))
        << key;
  }
  // Spot checks for keys the application uses, so the test fails even if both files lose the same
  // key.
  for (const char* key : {"sidebar.time.today", "error.init_failed", "meta.language_name",
                          "settings_panel.languages.en-US", "update.restart_and_install"})
    EXPECT_TRUE(en_keys.count(key)) << key;
  EXPECT_NE(en["commands"]["shortcuts"]["enter_send"].get<std::string>().find("Ctrl+Enter"),
            std::string::npos);
}

class I18nTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The English file covers the lookup cases: brace and printf-style templates, an unclosed
    // brace, a one/other plural object, and a plain string later used with a count.
    write_file(dir_.path() / "en_US.json",
               R"({"meta": {"language_name": "English"}, "greet": "Hello {name}",
                   "legacy": "Hi %(name)s, 100%%", "bad": "Hi {name",
                   "sidebar": {"msg_count": {"one": "{count} message", "other": "{count} messages"}},
                   "plain_count": "{count} items"})");
    // The Chinese file has a key that English lacks, so the lookup is shown falling through to the
    // other loaded locale.
    write_file(
        dir_.path() / "zh_CN.json",
        R"({"meta": {"language_name": "简体中文"}, "greet": "你好 {name}", "only_zh": "仅中文"})");
    // Not valid JSON; the language listing below must skip it.
    write_file(dir_.path() / "broken.json", "{not json");
  }
  TempDir dir_;
};

TEST_F(I18nTest, LookupFallbackAndFormatting) {
  // With no configuration the language is "en-US", whose locale file stem is "en_US".
  I18n i18n(dir_.path(), nullptr);  // no configuration: "en-US"
  EXPECT_EQ(i18n.get_current_locale(), "en_US");
  struct Case {
    std::string key;
    std::optional<std::string> fallback;
    I18nArgs args;
    std::string expected;
  } cases[] = {
      {"greet", std::nullopt, {{"name", "Ada"}}, "Hello Ada"},
      {"greet", std::nullopt, {{"name", "Ada"}, {"unused", "x"}}, "Hello Ada"},
      {"greet", std::nullopt, {}, "Hello {name}"},
      {"greet", std::nullopt, {{"other", "x"}}, "Hello {name}"},  // missing value: unfilled
      {"legacy", std::nullopt, {{"name", "Bo"}}, "Hi Bo, 100%"},
      {"legacy", std::nullopt, {{"x", "y"}}, "Hi %(name)s, 100%%"},
      {"bad", std::nullopt, {{"name", "x"}}, "Hi {name"},
      {"only_zh", std::nullopt, {}, "仅中文"},
      {"nowhere.at.all", std::nullopt, {}, "nowhere.at.all"},
      {"nowhere", "Default", {}, "Default"},
      {"greet.deeper", std::nullopt, {}, "greet.deeper"},
  };
  // Extra arguments are ignored. A missing argument or an unclosed brace returns the text as
  // written instead of throwing, and %(name)s is filled printf-style with %% becoming %. A key
  // found nowhere returns the fallback if one is given and otherwise the key itself.
  // "greet.deeper" also returns the key, because "greet" is a string and has no children.
  for (const auto& c : cases) EXPECT_EQ(i18n.t(c.key, c.fallback, c.args), c.expected) << c.key;
}

TEST_F(I18nTest, PluralForms) {
  I18n i18n(dir_.path(), nullptr);
  // With a one/other object, a count of 1 picks "one", while 0 and 5 pick "other".
  EXPECT_EQ(i18n.tp("sidebar.msg_count", 1), "1 message");
  EXPECT_EQ(i18n.tp("sidebar.msg_count", 0), "0 messages");
  EXPECT_EQ(i18n.tp("sidebar.msg_count", 5), "5 messages");
  // A plain string is formatted with {count} whatever the count, so 1 still gives "items".
  EXPECT_EQ(i18n.tp("plain_count", 1), "1 items");
  EXPECT_EQ(i18n.tp("plain_count", 3), "3 items");
  // Unlike t, which leaves a missing placeholder unfilled, tp throws on "greet", whose text needs
  // {name} rather than {count}.
  EXPECT_THROW(i18n.tp("greet", 2), std::invalid_argument);
}

TEST_F(I18nTest, SwitchingLanguagesNotifiesOnChangeOnly) {
  // A temporary HOME keeps the configuration write away from the real user's files.
  quorvan::testing::TempHome home;
  config::ConfigManager config(home.path() / "quorvan" / "config.json");
  config.load();
  config.set("app.language", "en-US", true);
  I18n i18n(dir_.path(), &config);
  std::vector<std::string> seen;
  auto id = i18n.add_observer([&](const std::string& code) { seen.push_back(code); });
  // This observer throws; the switch must still succeed and the first observer must still get its
  // call.
  i18n.add_observer([](const std::string&) { throw std::runtime_error("observer broke"); });

  // An unknown code and a known code with no locale file both return false and leave the language
  // at en-US.
  EXPECT_FALSE(i18n.set_language("xx-XX"));
  EXPECT_FALSE(i18n.set_language("ja-JP"));  // no Japanese file
  EXPECT_EQ(i18n.get_current_language(), "en-US");
  EXPECT_TRUE(i18n.set_language("zh-CN"));
  EXPECT_EQ(i18n.t("greet", std::nullopt, {{"name", "Ada"}}), "你好 Ada");
  // A successful switch is saved to app.language in the configuration.
  EXPECT_EQ(config.app()->language, "zh-CN");
  // Choosing the current language again returns true, but observers hear only of real changes, so
  // seen keeps one entry.
  EXPECT_TRUE(i18n.set_language("zh-CN"));  // same language: saved, not announced
  EXPECT_EQ(seen, std::vector<std::string>{"zh-CN"});
  i18n.remove_observer(id);
  // After removal the first observer gets nothing for the switch back to English.
  EXPECT_TRUE(i18n.set_language("en-US"));
  EXPECT_EQ(seen.size(), 1u);

  const auto languages = i18n.get_available_languages();
  // Languages are listed from readable files in order en_US, zh_CN. The display name comes from
  // meta.language_name, and config_code uses a hyphen.
  ASSERT_EQ(languages.size(), 2u);  // the broken file is skipped
  EXPECT_EQ(languages[0].locale, "en_US");
  EXPECT_EQ(languages[0].name, "English");
  EXPECT_EQ(languages[1].config_code, "zh-CN");
}

TEST(I18nMissingFolder, StillAnswersWithKeys) {
  // With no locale folder, lookups answer with the key and set_language fails.
  I18n i18n("/nonexistent/locales", nullptr);
  EXPECT_EQ(i18n.t("a.b"), "a.b");
  EXPECT_FALSE(i18n.set_language("en-US"));
}

TEST(BraceAndPrintfFormatting, Table) {
  // Doubled braces are escapes that come out as single braces, so "{{x}} {a}" gives "{x} 1". An
  // unclosed brace throws here, unlike in t.
  EXPECT_EQ(format_braces("{{x}} {a}", {{"a", "1"}}), "{x} 1");
  EXPECT_THROW(format_braces("{a", {{"a", "1"}}), std::invalid_argument);
  // %(a)d takes a's value as given and %% gives one %. A positional %s with no arguments, or a
  // named spec with no conversion letter, throws.
  EXPECT_EQ(format_printf("%(a)d%%", {{"a", "5"}}), "5%");
  EXPECT_THROW(format_printf("%s", {}), std::invalid_argument);
  EXPECT_THROW(format_printf("%(a)", {{"a", "1"}}), std::invalid_argument);
}

}  // namespace
}  // namespace quorvan::gui
