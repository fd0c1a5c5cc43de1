// `quorvan config set` as one transaction and `quorvan config reset`, run as
// a user would: exit status, message and the bytes of config.json.
#include <functional>

#include "cli_fixture.hpp"

namespace quorvan::testing {
namespace {
namespace fs = std::filesystem;

// Helpers that read config.json again on every call, so each check sees the bytes currently on
// disk.
class ConfigSetTest : public CliTest {
 protected:
  fs::path config_file() const { return data_dir() / "config.json"; }
  ordered_json config_json() const { return ordered_json::parse(read_file(config_file())); }
};

// Each row runs against a freshly rebuilt file. A rejected set must leave the file byte-for-byte
// unchanged, and an accepted one must produce a file that config show loads.
TEST_F(ConfigSetTest, EachRowIsOneTransaction) {
  using Check = std::function<void(const ordered_json&)>;
  // One `config set` call with its key, its value as typed on the command line, and the expected
  // status.
  struct Row {
    const char* what;
    std::string key;
    std::string value;
    int status;
    std::string message;  // part of standard error
    Check check;          // accepted rows: the file afterwards
  };
  // Accepted object values merge into what is already there instead of replacing it. For example,
  // setting llm.profiles.default to {"model":...} keeps the api_key set in the loop. JSON null
  // clears only the key it is attached to.
  const Row rows[] = {
      {"object merge keeps the key", "llm.profiles.default", R"({"model":"openai/gpt-4o"})", 0, "",
       [](const ordered_json& f) {
         const auto& p = f["llm"]["profiles"]["default"];
         EXPECT_EQ(p["model"], "openai/gpt-4o");
         EXPECT_EQ(p["api_key"], "sk-keep-me");
         EXPECT_EQ(p["context_window"], 128000);
       }},
      {"new profile", "llm.profiles.work", R"({"model":"openai/gpt-4o","temperature":0.2})", 0, "",
       [](const ordered_json& f) {
         EXPECT_EQ(f["llm"]["profiles"]["work"],
                   (ordered_json{{"model", "openai/gpt-4o"}, {"temperature", 0.2}}));
         EXPECT_EQ(f["llm"]["profiles"]["default"]["api_key"], "sk-keep-me");
       }},
      {"section objects merge too", "skills.retrieval", R"({"top_k":8})", 0, "",
       [](const ordered_json& f) {
         EXPECT_EQ(f["skills"]["retrieval"]["top_k"], 8);
         EXPECT_EQ(f["skills"]["retrieval"]["embedding_model"], "auto");
       }},
      {"ota object", "ota", R"({"auto_check":false})", 0, "",
       [](const ordered_json& f) {
         EXPECT_EQ(f["ota"]["auto_check"], false);
         EXPECT_EQ(f["ota"]["auto_download"], true);
       }},
      {"null clears", "llm.profiles.default.api_key", "null", 0, "",
       [](const ordered_json& f) {
         EXPECT_TRUE(f["llm"]["profiles"]["default"]["api_key"].is_null());
       }},
      {"null inside an object clears only that key", "llm.profiles.default",
       R"({"api_key":null,"timeout":60})", 0, "",
       [](const ordered_json& f) {
         const auto& p = f["llm"]["profiles"]["default"];
         EXPECT_TRUE(p["api_key"].is_null());
         EXPECT_EQ(p["timeout"], 60);
         EXPECT_EQ(p["model"], "openai/gpt-4o-mini");
       }},
      {"typo in the first key", "lllm.active_profile", "kimi", 1,
       "unknown key 'lllm' (did you mean 'llm'?)", nullptr},
      {"typo inside a section", "llm.activ_profile", "kimi", 1,
       "unknown key 'llm.activ_profile' (did you mean 'active_profile'?)", nullptr},
      {"typo inside an object value", "llm.profiles.default", R"({"modle":"x"})", 1,
       "unknown key 'llm.profiles.default.modle' (did you mean 'model'?)", nullptr},
      {"wrong type", "agent.max_iterations", R"("many")", 1, "agent.max_iterations", nullptr},
      {"schema rule", "llm.profiles.default.temperature", "5", 1,
       "llm.profiles.default.temperature", nullptr},
      {"model rule", "llm.active_profile", "no-such", 1, "no-such", nullptr},
      {"a switch takes a boolean", "llm.profiles.default.vision", "yes", 1,
       "llm.profiles.default.vision", nullptr},
      {"recomputed setting", "paths.workspace_dir", "/tmp", 1, "cannot be set", nullptr},
      {"invalid im value", "im.feishu.allowed_senders", R"("ou_1")", 1, "im.feishu.allowed_senders",
       nullptr},
      {"typo in an im key", "im.feishu.app_secert", "x", 1, "did you mean 'app_secret'", nullptr},
      // Harmless look-alikes: names that only free-form maps hold.
      {"free env entry", "env.MY_TOKEN", "abc", 0, "",
       [](const ordered_json& f) { EXPECT_EQ(f["env"]["MY_TOKEN"], "abc"); }},
      {"extra header merged", "llm.profiles.default.extra_headers", R"({"X-Trace":"1"})", 0, "",
       [](const ordered_json& f) {
         EXPECT_EQ(f["llm"]["profiles"]["default"]["extra_headers"]["X-Trace"], "1");
       }},
      {"im value", "im.feishu.allowed_senders", R"(["ou_1"])", 0, "",
       [](const ordered_json& f) {
         // Setting one im key leaves its sibling keys at their template values.
         EXPECT_EQ(f["im"]["feishu"]["allowed_senders"], (ordered_json{"ou_1"}));
         EXPECT_EQ(f["im"]["feishu"]["app_id"], "");
       }},
      {"a model that takes images", "llm.profiles.default.vision", "true", 0, "",
       [](const ordered_json& f) { EXPECT_EQ(f["llm"]["profiles"]["default"]["vision"], true); }},
      {"plain text value", "app.theme", "dark", 0, "",
       [](const ordered_json& f) { EXPECT_EQ(f["app"]["theme"], "dark"); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Deleting the file and setting the key again rebuilds the defaults plus a known API key.
    // Every row therefore starts from the same bytes.
    fs::remove(config_file());
    ASSERT_EQ(quorvan({"config", "set", "llm.profiles.default.api_key", "sk-keep-me"}).status, 0);
    const std::string before = read_file(config_file());

    CliRun r = quorvan({"config", "set", row.key, row.value});
    EXPECT_EQ(r.status, row.status) << r.err;
    // An empty message means the row checks no error text.
    if (!row.message.empty()) EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
    if (row.status != 0) {
      // The rejected set must leave the file unchanged, which shows that validation happens before
      // anything is written. continue skips check, which is nullptr for these rows; calling it
      // would throw std::bad_function_call.
      EXPECT_EQ(read_file(config_file()), before);
      continue;
    }
    // Accepted rows print nothing on standard error.
    EXPECT_EQ(r.err, "");
    row.check(config_json());
    // The loaded configuration accepts what was written.
    EXPECT_EQ(quorvan({"config", "show"}).status, 0);
  }
}

// A hand-edited value of the wrong type makes config show fail. Setting that same key is still
// accepted, and it leaves a file that loads again.
TEST_F(ConfigSetTest, AChangeCanRepairAFileTheModelRefuses) {
  ASSERT_EQ(quorvan({"config", "show"}).status, 0);
  ordered_json data = config_json();
  data["agent"]["max_iterations"] = "many";  // edited by hand
  write_file(config_file(), data.dump(2));
  ASSERT_NE(quorvan({"config", "show"}).status, 0);

  CliRun r = quorvan({"config", "set", "agent.max_iterations", "5"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(config_json()["agent"]["max_iterations"], 5);
  EXPECT_EQ(quorvan({"config", "show"}).status, 0);
}

// Reset removes unknown top-level sections and returns settings such as app.theme to their
// template values. It carries over the im credentials.
TEST_F(ConfigSetTest, ResetDropsUnknownSectionsAndKeepsMessagingCredentials) {
  ASSERT_EQ(quorvan({"config", "show"}).status, 0);
  ordered_json data = config_json();
  data["lllm"] = {{"active_profile", "kimi"}};
  data["im"]["feishu"]["app_id"] = "cli_a";
  data["im"]["feishu"]["app_secret"] = "keep-me";
  data["app"]["theme"] = "dark";
  write_file(config_file(), data.dump(2));

  CliRun r = quorvan({"config", "reset"});
  ASSERT_EQ(r.status, 0) << r.err;
  ordered_json after = config_json();
  EXPECT_FALSE(after.contains("lllm"));
  EXPECT_EQ(after["im"]["feishu"]["app_secret"], "keep-me");
  EXPECT_EQ(after["im"]["feishu"]["app_id"], "cli_a");
  EXPECT_EQ(after["app"]["theme"], "system");
}

}  // namespace
}  // namespace quorvan::testing
