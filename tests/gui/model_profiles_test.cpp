// Model data, shortened texts, and switching and deleting profiles with
// their saves, including saves that fail.
#include "gui/controllers/model_profiles.hpp"

#include <gtest/gtest.h>

#include "config/config_manager.hpp"
#include "support/temp_dir.hpp"

namespace quorvan::gui {
namespace {

namespace fs = std::filesystem;

// Fixture that writes a configuration with exactly three profiles into a temporary home, with beta
// active, and loads it, so each test starts from the same saved file and the same in-memory state.
class ModelProfilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The configuration path lies under home_, so every save in these tests writes only inside the
    // temporary folder.
    config_ = std::make_unique<config::ConfigManager>(home_.path() / "quorvan" / "config.json");
    ordered_json data = config_->load_user_template();
    // Replacing the profiles with an empty object drops any profiles the user template brings, so
    // only the three below exist, in the insertion order that ReadsProfilesInOrder checks.
    data["llm"]["profiles"] = ordered_json::object();
    for (const char* name : {"default", "beta", "gamma"}) {
      // Each model is "provider/" plus the profile name, for example "provider/beta", so a test
      // can tell from current_model which profile supplied it.
      data["llm"]["profiles"][name] = {{"model", std::string("provider/") + name},
                                       {"api_key", "k"}};
    }
    data["llm"]["active_profile"] = "beta";
    // save_raw_config returns an optional error: empty means the write succeeded, and ASSERT ends
    // SetUp at once otherwise.
    ASSERT_FALSE(config_->save_raw_config(data).has_value());
    // Loading after the save makes llm() reflect the file just written.
    config_->load();
  }

  // Makes every later write of the configuration file fail.
  void break_the_file() {
    // Removing the file and then creating config_path()/blocked leaves a non-empty directory at
    // the configuration path, where a regular file is expected.
    fs::remove(config_->config_path());
    fs::create_directories(config_->config_path() / "blocked");
  }

  // home_ is declared before config_, so it is built first and destroyed last, and the folder
  // outlives the manager that writes into it.
  quorvan::testing::TempHome home_;
  std::unique_ptr<config::ConfigManager> config_;
};

TEST_F(ModelProfilesTest, ReadsProfilesInOrder) {
  const ModelData data = load_model_data(config_.get());
  EXPECT_EQ(data.active_profile, "beta");
  EXPECT_EQ(data.profile_names, (std::vector<std::string>{"default", "beta", "gamma"}));
  EXPECT_EQ(data.current_model, "provider/beta");
  // Matching ignores case: "AM" occurs only in "gamma", and the result holds indices into
  // profile_names, so 2 is gamma's position.
  EXPECT_EQ(filter_profiles(data, "AM"), (std::vector<std::size_t>{2}));
  // An empty filter keeps every profile.
  EXPECT_EQ(filter_profiles(data, "").size(), 3u);
}

TEST_F(ModelProfilesTest, UnreadableConfigurationGivesTheDefaults) {
  // A manager for a folder that does not exist, never loaded.
  config::ConfigManager unloaded(home_.path() / "nowhere" / "config.json");
  // The cast gives the braced list a single element type, ConfigManager*, since nullptr alone has
  // type std::nullptr_t and the list could not be deduced; a null pointer and an unloaded manager
  // must give the same result.
  for (config::ConfigManager* source : {static_cast<config::ConfigManager*>(nullptr), &unloaded}) {
    ::testing::internal::CaptureStdout();
    const ModelData data = load_model_data(source);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // On failure the data falls back to a single "default" profile, active, with a built-in model
    // name.
    EXPECT_EQ(data.active_profile, "default");
    EXPECT_EQ(data.profile_names, std::vector<std::string>{"default"});
    EXPECT_EQ(data.current_model, "Kimi-K2.5");
    // Only the prefix is checked, so the error text after it may vary.
    EXPECT_NE(out.find("[Layout] Failed to load model config: "), std::string::npos);
  }
}

TEST(ModelText, Shortening) {
  // The selector keeps 20 characters; 21 become 17 plus "...", which is 20 again.
  EXPECT_EQ(selector_model_text(std::string(20, 'm')), std::string(20, 'm'));
  EXPECT_EQ(selector_model_text(std::string(21, 'm')), std::string(17, 'm') + "...");
  // The menu limit is 30: 31 characters become 27 plus "...".
  EXPECT_EQ(menu_model_text(std::string(30, 'm')), std::string(30, 'm'));
  EXPECT_EQ(menu_model_text(std::string(31, 'm')), std::string(27, 'm') + "...");
  // Twenty-one CJK characters shorten to 17 plus "...", so the limit counts characters, not UTF-8
  // bytes, of which each of these characters takes three.
  EXPECT_EQ(selector_model_text("模型模型模型模型模型模型模型模型模型模型模"),
            "模型模型模型模型模型模型模型模型模...");
}

TEST_F(ModelProfilesTest, SwitchSavesTheActiveProfile) {
  ASSERT_FALSE(switch_active_profile(*config_, "gamma").has_value());
  // A second manager reading the same file proves the switch reached the disk, not only memory.
  config::ConfigManager reread(config_->config_path());
  reread.load();
  EXPECT_EQ(reread.llm()->active_profile, "gamma");
  // An unknown name returns an error and leaves gamma active.
  EXPECT_TRUE(switch_active_profile(*config_, "missing").has_value());
  EXPECT_EQ(config_->llm()->active_profile, "gamma");
}

TEST_F(ModelProfilesTest, FailedSaveKeepsTheProfileInForce) {
  break_the_file();
  const auto error = switch_active_profile(*config_, "gamma");
  ASSERT_TRUE(error.has_value());
  // After the failed save the in-memory active profile is still beta, so memory does not run ahead
  // of the file.
  EXPECT_EQ(config_->llm()->active_profile, "beta");

  const DeleteResult deleted = delete_profile(*config_, "beta");
  // Deleting also reports failed with a non-empty message, and neither the active profile nor the
  // count of three changes.
  EXPECT_EQ(deleted.outcome, DeleteOutcome::failed);
  EXPECT_FALSE(deleted.error.empty());
  EXPECT_EQ(config_->llm()->active_profile, "beta");
  EXPECT_EQ(config_->llm()->profiles.size(), 3u);
}

TEST_F(ModelProfilesTest, DeleteKeepsAnActiveProfileAndRefusesTheLast) {
  DeleteResult result = delete_profile(*config_, "beta");
  // Deleting the active profile succeeds, sets was_active, and hands the active role to the first
  // remaining profile in order.
  EXPECT_EQ(result.outcome, DeleteOutcome::deleted);
  EXPECT_TRUE(result.was_active);
  EXPECT_EQ(config_->llm()->active_profile, "default");  // the first remaining
  // Deleting the same name again reports missing.
  EXPECT_EQ(delete_profile(*config_, "beta").outcome, DeleteOutcome::missing);
  result = delete_profile(*config_, "gamma");
  EXPECT_EQ(result.outcome, DeleteOutcome::deleted);
  EXPECT_FALSE(result.was_active);
  // With only one profile left, deleting it is refused.
  EXPECT_EQ(delete_profile(*config_, "default").outcome, DeleteOutcome::refused_last);

  // Rereading the file confirms both deletions and the new active profile were saved.
  config::ConfigManager reread(config_->config_path());
  reread.load();
  EXPECT_EQ(reread.llm()->profiles.size(), 1u);
  EXPECT_EQ(reread.llm()->active_profile, "default");
}

}  // namespace
}  // namespace quorvan::gui
