// A model switch reaches every live client, including the skill executor's.
#include <gtest/gtest.h>

#include "gui/app/core_factories.hpp"
#include "gui_fixture.hpp"
#include "llm/llm_client.hpp"
#include "skill/provider/skill_provider.hpp"
#include "skill/store/skill_store.hpp"

namespace quorvan::testing {
namespace {

// Uses the GUI fixture only for its home directory and configuration; the window is never started.
class LiveClientsTest : public GuiTest {};

TEST_F(LiveClientsTest, ASwitchReachesTheSkillGatewaysClient) {
  skill::SkillProvider::Parts parts;
  parts.store = std::make_shared<skill::SkillStore>(home_.path() / "skills");
  parts.llm = std::make_shared<llm::LLMClient>(config_.get());
  auto provider = std::make_shared<skill::SkillProvider>(parts);
  auto own = std::make_shared<llm::LLMClient>(config_.get());

  gui::LiveClients live;
  live.add(own);
  live.add_gateway(provider);
  live.add_gateway(gui::make_empty_gateway());  // has no client: nothing to add
  // A null gateway is accepted and ignored.
  live.add_gateway(nullptr);
  ASSERT_EQ(provider->llm_client()->settings().model, "openai/gpt-test");

  ordered_json data = config_->get_raw_config();
  data["llm"]["active_profile"] = "second";
  ASSERT_FALSE(config_->save_raw_config(data).has_value());
  // After the active profile changes on disk, reload_all reports 2 reloaded clients: the directly
  // added one and the provider's. The empty and null gateways add none, and both clients now use
  // the second profile's model.
  EXPECT_EQ(live.reload_all(), 2);
  EXPECT_EQ(provider->llm_client()->settings().model, "openai/gpt-second");
  EXPECT_EQ(own->settings().model, "openai/gpt-second");
}

}  // namespace
}  // namespace quorvan::testing
