// A temporary home whose configuration is loaded and whose sandbox venv is a
// link to one venv shared by every test of this executable (made once, on
// first use, with the program's own uv). Tests that need a fresh venv
// remove the link first.
#pragma once

#include <filesystem>
#include <string>

#include "config/config_manager.hpp"
#include "support/temp_dir.hpp"
#include "util/json_util.hpp"

namespace quorvan::skill::testing {

class SandboxHome {
 public:
  // `link_venv` false leaves the data folder without a venv.
  explicit SandboxHome(bool link_venv = true);

  const std::filesystem::path& path() const { return home_.path(); }
  std::filesystem::path workspace() const { return g_config.get_workspace_dir(); }
  std::filesystem::path data_dir() const { return g_config.get_data_dir(); }

  // Sets a configuration key for this process only (the file is not written).
  void set(const std::string& key, const ordered_json& value) { g_config.set(key, value, false); }

 private:
  quorvan::testing::TempHome home_;
};

// The shared venv folder (created on first call).
const std::filesystem::path& shared_venv();

}  // namespace quorvan::skill::testing
