// Real windows on the offscreen platform over a temporary HOME, a real
// database and the fake model server.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/config_manager.hpp"
#include "gui/app/quorvan_gui.hpp"
#include "storage/database_manager.hpp"
#include "support/fake_llm_server.hpp"
#include "support/temp_dir.hpp"

namespace quorvan::testing {

// The one QApplication of the test program (offscreen unless a platform is
// set).
QApplication& gui_app();

// Processes events until `done` or `timeout_ms` passed; whether `done` held.
bool wait_until(const std::function<bool()>& done, int timeout_ms = 10000);

class GuiTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes two profiles, "default" (active) and "second", both on the fake server.
  void write_profiles(int profiles = 2);
  gui::CoreFactories factories();
  // Builds the window and waits for its start-up; returns whether it ended
  // usable.
  bool start(std::optional<gui::CoreFactories> custom = std::nullopt);
  // Processes events until `done` or `timeout_ms` passed.
  bool wait_for(const std::function<bool()>& done, int timeout_ms = 5000);

  // Applied to the window's options by start().
  std::function<void(gui::GuiOptions&)> adjust_options;

  TempHome home_;
  FakeLlmServer server_;
  std::unique_ptr<config::ConfigManager> config_;
  storage::DatabaseManager db_;
  std::unique_ptr<gui::QuorvanGUIImproved> gui_;
  std::optional<int> exit_status_;
};

}  // namespace quorvan::testing
