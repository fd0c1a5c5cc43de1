// One manager shared by two threads: a run appending while the desktop asks
// for the system prompt, the running total and scratchpad sections.
#include <gtest/gtest.h>

#include <thread>

#include "context/context_manager.hpp"
#include "context_fixture.hpp"
#include "util/token_counter.hpp"

namespace quorvan::context {
namespace {

using testing::ContextTest;
using testing::ListGateway;
using testing::msg;

TEST_F(ContextTest, OneManagerUsedFromTwoThreads) {
  ListGateway gateway;
  gateway.add("pdf", "make PDFs");
  auto manager = make_manager("s", {}, &gateway);
  ordered_json list = manager->assemble_messages(std::nullopt, "task");
  const std::int64_t start = manager->total_tokens();
  const ordered_json step = ordered_json::array({msg("assistant", "step")});
  constexpr int kAppends = 200;
  constexpr int kWrites = 50;

  std::thread run([&] {
    for (int i = 0; i < kAppends; ++i) list = manager->append(std::move(list), step);
  });
  std::thread other([&] {
    for (int i = 0; i < kWrites; ++i) {
      manager->write_to_scratchpad("note", "entry " + std::to_string(i));
      manager->invalidate_skills_cache();
      EXPECT_NE(manager->assemble_system_prompt().find("- **pdf**"), std::string::npos);
      EXPECT_GE(manager->total_tokens(), start);
    }
  });
  run.join();
  other.join();

  EXPECT_EQ(list.size(), 2u + kAppends);
  EXPECT_EQ(manager->total_tokens(),
            start + kAppends * static_cast<std::int64_t>(count_tokens_messages(step)));
  EXPECT_EQ(manager->scratchpad().section_count(), kWrites);
  EXPECT_EQ(Scratchpad("s", manager->scratchpad_path().parent_path()).section_count(), kWrites);
}

}  // namespace
}  // namespace quorvan::context
